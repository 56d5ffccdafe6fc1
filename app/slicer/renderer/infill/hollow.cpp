// The dimmable positions with reference 255 are the pixels whose (2w + 1)^2 square is all at 255
// in red, inside the search's sector grid. With reference 255 the sector test adds nothing (a
// passing pixel's square covers its whole h x h sector, h <= w), so the search is an erosion:
// along the rows, then down the columns, on one bit a pixel, 64 pixels a machine word.
#include "app/slicer/renderer/infill/hollow.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace infill {

Counter::Counter(int64_t width, int64_t height, int64_t cap)
    : width_(width), height_(height), cap_(uint8_t(cap)), plane_(size_t(width * height), 0) {}

void Counter::Update(const Layer& layer) {
  const Box& c = layer.Content;
  const size_t w = size_t(width_);
  // Outside the layer's box nothing is solid: clear what the last box left there.
  for (int64_t y = nonZero_.Y0; y < nonZero_.Y1; ++y) {
    uint8_t* row = &plane_[size_t(y) * w];
    if (c.Empty() || y < c.Y0 || y >= c.Y1) {
      std::memset(row + nonZero_.X0, 0, size_t(nonZero_.Width()));
      continue;
    }
    if (nonZero_.X0 < c.X0)
      std::memset(row + nonZero_.X0, 0, size_t(std::min(nonZero_.X1, c.X0) - nonZero_.X0));
    if (nonZero_.X1 > c.X1) {
      const int64_t from = std::max(nonZero_.X0, c.X1);
      std::memset(row + from, 0, size_t(nonZero_.X1 - from));
    }
  }
  nonZero_ = c;
  if (c.Empty()) return;
  const size_t bw = size_t(c.Width());
  const uint8_t cap = cap_;
  const RedPlane reds = layer.Reds();
  auto update = [&](size_t step) {
    for (int64_t y = c.Y0; y < c.Y1; ++y) {
      uint8_t* count = &plane_[size_t(y) * w + size_t(c.X0)];
      const uint8_t* red = reds.Data + size_t(y - c.Y0) * reds.Stride;
      for (size_t x = 0; x < bw; ++x) {
        const uint8_t n = count[x];
        count[x] = red[step * x] == 0 ? 0 : uint8_t(n + (n != cap));
      }
    }
  };
  // Each step size compiled on its own, so the loop vectorises.
  if (reds.Step == 1) {
    update(1);
  } else {
    update(4);
  }
}

std::vector<uint8_t> Hollowable(std::span<const uint8_t> below, std::span<const uint8_t> above,
                                int64_t width, Box box, uint8_t bottomCap, uint8_t topCap) {
  std::vector<uint8_t> flags(size_t(std::max<int64_t>(box.Width(), 0)) *
                             size_t(std::max<int64_t>(box.Height(), 0)));
  const size_t bw = size_t(std::max<int64_t>(box.Width(), 0));
  for (int64_t y = box.Y0; y < box.Y1; ++y) {
    const size_t at = size_t(y) * size_t(width) + size_t(box.X0);
    const uint8_t* b = &below[at];
    const uint8_t* a = &above[at];
    uint8_t* f = &flags[size_t(y - box.Y0) * bw];
    for (size_t x = 0; x < bw; ++x) f[x] = (b[x] == bottomCap) & (a[x] == topCap);
  }
  return flags;
}

namespace {

// Bit b set when byte b of `bytes` is 255; n <= 64 bytes.
uint64_t at255(const uint8_t* bytes, size_t n) {
  uint64_t m = 0;
  size_t b = 0;
#if defined(__SSE2__)
  const __m128i ff = _mm_set1_epi8(char(0xff));
  for (; b + 16 <= n; b += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + b));
    m |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, ff)))) << b;
  }
#endif
  for (; b < n; ++b) m |= uint64_t(bytes[b] == 255) << b;
  return m;
}

// Bit b set when pixel b of the RGBA pixels `px` has red 255; n <= 64 pixels.
uint64_t redAt255(const uint8_t* px, size_t n) {
  uint64_t m = 0;
  size_t b = 0;
#if defined(__SSE2__)
  // 16 pixels a step: compare, keep each pixel's red result, pack to one byte a pixel.
  const __m128i ff = _mm_set1_epi8(char(0xff)), red = _mm_set1_epi32(0xff);
  auto four = [&](size_t k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 4 * k));
    return _mm_and_si128(_mm_cmpeq_epi8(v, ff), red);
  };
  for (; b + 16 <= n; b += 16) {
    const __m128i lo = _mm_packs_epi32(four(b), four(b + 4));
    const __m128i hi = _mm_packs_epi32(four(b + 8), four(b + 12));
    m |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_packus_epi16(lo, hi)))) << b;
  }
#endif
  for (; b < n; ++b) m |= uint64_t(px[4 * b] == 255) << b;
  return m;
}

// Bit b set when byte b of `bytes` is not 0; n <= 64 bytes.
uint64_t nonZero(const uint8_t* bytes, size_t n) {
  uint64_t m = 0;
  size_t b = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; b + 16 <= n; b += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + b));
    m |= uint64_t(uint32_t(~_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) & 0xffff)) << b;
  }
#endif
  for (; b < n; ++b) m |= uint64_t(bytes[b] != 0) << b;
  return m;
}

// Bit i of a row of `words` words becomes bit i AND bit i + k (bits past the row count as 0).
// In place: each word reads only itself and later words.
void andShifted(uint64_t* row, size_t words, size_t k) {
  const size_t q = k / 64, r = k % 64;
  for (size_t j = 0; j < words; ++j) {
    const uint64_t lo = j + q < words ? row[j + q] : 0;
    const uint64_t hi = j + q + 1 < words ? row[j + q + 1] : 0;
    row[j] &= r == 0 ? lo : (lo >> r) | (hi << (64 - r));
  }
}

// Row r of `rows` (each `words` words) becomes row r AND row r + k (rows past the end count as
// 0). In place, like andShifted.
void andRows(uint64_t* rows, size_t count, size_t words, size_t k) {
  for (size_t r = 0; r < count; ++r) {
    uint64_t* a = rows + r * words;
    if (r + k >= count) {
      std::fill(a, a + words, uint64_t(0));
      continue;
    }
    const uint64_t* b = a + k * words;
    for (size_t j = 0; j < words; ++j) a[j] &= b[j];
  }
}

// Each bit (or row) becomes the AND of the `len` bits (rows) starting at it: windows doubled up to
// the largest power of two p <= len, then two overlapping windows of p cover len.
template <typename AndBy>
void erode(size_t len, const AndBy& andBy) {
  size_t p = 1;
  for (; p * 2 <= len; p *= 2) andBy(p);
  if (p < len) andBy(len - p);
}

}  // namespace

size_t hatchBox(uint8_t* pix, size_t stride, RedPlane red, Box box, int width, int height, int wall,
                std::span<const uint8_t> hollowable, std::span<const uint8_t> pattern) {
  const int64_t h = std::max(wall / 2, 1);
  const int64_t w = wall / 2 >= 1 ? wall : 1;
  const int64_t span = 2 * w + 1;
  const int64_t xEnd = h * (width / h - 2), yEnd = h * (height / h - 2);
  // Positions: inside the sector grid, with the whole square inside the box.
  const int64_t xa = std::max(3 * h, box.X0 + w), xb = std::min(xEnd, box.X1 - w);
  const int64_t ya = std::max(3 * h, box.Y0 + w), yb = std::min(yEnd, box.Y1 - w);
  if (xa >= xb || ya >= yb) return 0;
  const size_t W = size_t(width), cols = size_t(xb - xa), outRows = size_t(yb - ya);
  // One bit a pixel of [xa - w, xb + w) x [ya - w, yb + w): red at 255. Eroding each row by the
  // span leaves bit j set when pixels xa + j - w ... xa + j + w all are; eroding the rows then
  // leaves row r's bit j set when the square around (xa + j, ya + r) is.
  const size_t inCols = cols + size_t(2 * w), words = (inCols + 63) / 64;
  const size_t inRows = outRows + size_t(2 * w);
  thread_local std::vector<uint64_t> bits;  // per saver thread, reused from layer to layer
  bits.assign(inRows * words, 0);
  for (size_t r = 0; r < inRows; ++r) {
    const uint8_t* reds = red.Data + size_t(ya - w + int64_t(r) - box.Y0) * red.Stride +
                          size_t(xa - w - box.X0) * red.Step;
    uint64_t* row = &bits[r * words];
    for (size_t i0 = 0; i0 < inCols; i0 += 64) {
      const size_t n = std::min<size_t>(64, inCols - i0);
      row[i0 / 64] = red.Step == 1 ? at255(reds + i0, n) : redAt255(reds + 4 * i0, n);
    }
    erode(size_t(span), [&](size_t k) { andShifted(row, words, k); });
  }
  erode(size_t(span), [&](size_t k) { andRows(bits.data(), inRows, words, k); });

  // A taking pixel gets the pattern's R, G, B and keeps its alpha.
  static_assert(std::endian::native == std::endian::little);
  constexpr uint32_t kRGB = 0x00ffffffu;  // bytes R, G, B in memory order
  size_t taken = 0;
  for (size_t r = 0; r < outRows; ++r) {
    const int64_t cy = ya + int64_t(r);
    uint8_t* out = pix + size_t(cy - box.Y0) * stride + size_t(xa - box.X0) * 4;
    const uint8_t* f = &hollowable[size_t(cy - box.Y0) * size_t(box.Width()) + size_t(xa - box.X0)];
    const uint8_t* p = &pattern[(size_t(cy) * W + size_t(xa)) * 4];
    uint64_t* row = &bits[r * words];
    if (r + 1 < outRows) {
      // The next row's first taking pixels lie a screen row (pattern) or a box row (layer) away,
      // where the hardware does not look ahead: fetch their first cache lines now.
      const uint64_t* next = row + words;
      for (size_t k = 0; k < words; ++k) {
        if (next[k] == 0) continue;
        const size_t j = k * 64 + size_t(std::countr_zero(next[k]));
        for (size_t at = 4 * j; at < 4 * std::min(cols, j + 64); at += 64) {
          __builtin_prefetch(p + size_t(W) * 4 + at);
          __builtin_prefetch(out + stride + at, 1);
        }
        break;
      }
    }
    auto put = [&](size_t j) {
      uint32_t o, q;
      std::memcpy(&o, out + 4 * j, 4);
      std::memcpy(&q, p + 4 * j, 4);
      o = (o & ~kRGB) | (q & kRGB);
      std::memcpy(out + 4 * j, &o, 4);
    };
    for (size_t j0 = 0; j0 < cols; j0 += 64) {
      const size_t n = std::min<size_t>(64, cols - j0);
      uint64_t m = row[j0 / 64];
      if (m == 0) continue;
      m &= nonZero(f + j0, n);
      taken += size_t(std::popcount(m));
      if (m == ~uint64_t(0)) {
        for (size_t j = j0; j < j0 + 64; ++j) put(j);
        continue;
      }
      for (; m != 0; m &= m - 1) put(j0 + size_t(std::countr_zero(m)));
    }
  }
  return taken;
}

}  // namespace infill
