#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "app/mlog/mlog.hpp"
#include "app/threed/tri/tri.hpp"

namespace tri {
namespace {

// Lowest Z times 10 in single precision, truncated toward zero: 0.1 mm buckets, with the
// bucket around zero twice as wide. Out-of-range heights saturate; NaN gets kNaNKey, below
// every other key, so such triangles sort first.
constexpr int64_t kNaNKey = std::numeric_limits<int64_t>::min();

int64_t HeightKey(float z) {
  const float k = z * 10.0f;
  if (std::isnan(k)) return kNaNKey;
  if (k >= 9.2233720368547758e18f) return std::numeric_limits<int64_t>::max();
  if (k <= -9.2233720368547758e18f) return kNaNKey + 1;
  return static_cast<int64_t>(k);
}

// In-place counting sort (American flag): each misplaced triangle is swapped straight into
// the next free place of its bucket, so every triangle moves at most once.
void BucketSort(uint32_t* tris, std::vector<uint32_t>& bucket, size_t buckets) {
  const size_t n = bucket.size();
  std::vector<uint32_t> next(buckets + 1, 0);
  for (size_t i = 0; i < n; ++i) ++next[bucket[i] + 1];
  for (size_t b = 1; b <= buckets; ++b) next[b] += next[b - 1];
  std::vector<uint32_t> end(next.begin() + 1, next.end());
  for (size_t b = 0; b < buckets; ++b) {
    while (next[b] < end[b]) {
      const uint32_t i = next[b];
      const uint32_t kb = bucket[i];
      if (kb == b) {
        ++next[b];
        continue;
      }
      const uint32_t j = next[kb]++;
      std::swap_ranges(tris + 3 * size_t(i), tris + 3 * size_t(i) + 3, tris + 3 * size_t(j));
      std::swap(bucket[i], bucket[j]);
    }
  }
}

// For key ranges too wide for buckets (absurd coordinates): a comparison sort.
void WideSort(std::vector<uint32_t>& T, const std::vector<int64_t>& keys) {
  const size_t n = keys.size();
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  std::vector<uint32_t> sorted(T.size());
  for (size_t i = 0; i < n; ++i) {
    std::copy_n(&T[size_t(order[i]) * 3], 3, &sorted[i * 3]);
  }
  T.swap(sorted);
}

}  // namespace

void Tris::SortByZ() {
  mlog::Add("TRI", mlog::Notice, "Arranging triangles");
  const size_t n = T.size() / 3;
  if (n < 2) return;
  std::vector<int64_t> keys(n);
  int64_t lo = std::numeric_limits<int64_t>::max();
  int64_t hi = std::numeric_limits<int64_t>::min();
  for (size_t i = 0; i < n; ++i) {
    const int64_t k = HeightKey(V[T[3 * i]].Z);
    keys[i] = k;
    if (k == kNaNKey) continue;
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  }
  // NaN heights get a bucket of their own in front, so they do not stretch the key range.
  const uint64_t span = lo > hi ? 0 : static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  if (span >= std::max<uint64_t>(uint64_t(n) * 2, 1u << 16)) {
    WideSort(T, keys);
    return;
  }
  std::vector<uint32_t> bucket(n);
  for (size_t i = 0; i < n; ++i) {
    bucket[i] =
        keys[i] == kNaNKey
            ? 0
            : static_cast<uint32_t>(static_cast<uint64_t>(keys[i]) - static_cast<uint64_t>(lo) + 1);
  }
  keys = {};
  BucketSort(T.data(), bucket, span + 2);
}

}  // namespace tri
