#include "app/slicer/renderer/mask/mask.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "app/mlog/mlog.hpp"
#include "app/slicer/renderer/img/img.hpp"
#include "app/slicer/renderer/img/png/png.hpp"

namespace mask {

namespace {
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
}  // namespace

std::vector<uint8_t> Load(const std::string& dir, float effect) {
  std::string path = "public/plates/mask.png";
  if (!dir.empty() && exists(dir + "/mask.png")) path = dir + "/mask.png";
  if (!exists(path)) return {};
  mlog::Add("Mask", mlog::Notice, "Applying mask file", path);
  auto img = img::LoadPix(path);
  if (!img) return {};
  const float e = std::trunc(255.0f * effect / 100.0f);
  const int lift = std::isfinite(e) ? int(std::clamp(e, -255.0f, 255.0f)) : 0;
  for (auto& b : img->Pix) b = uint8_t(std::clamp(int(b) + lift, 0, 255));
  return std::move(img->Pix);
}

void Offset(std::span<uint8_t> pixels, std::span<const uint8_t> mask) {
  const size_t n = std::min(pixels.size(), mask.size()) / 4 * 4;
  png::ScaleByMask(pixels.data(), mask.data(), pixels.data(), n);
}

void Offset(std::span<uint8_t> pixels, std::span<const uint8_t> mask, int width, int x0, int y0,
            int x1, int y1) {
  if (width <= 0) return;
  const size_t w = size_t(width);
  const size_t rows = std::min(pixels.size(), mask.size()) / 4 / w;
  const size_t cx0 = size_t(std::clamp(x0, 0, width)), cx1 = size_t(std::clamp(x1, 0, width));
  const size_t cy0 = size_t(std::max(y0, 0)), cy1 = std::min(size_t(std::max(y1, 0)), rows);
  if (cx0 >= cx1) return;
  for (size_t y = cy0; y < cy1; ++y) {
    const size_t at = 4 * (y * w + cx0), n = 4 * (cx1 - cx0);
    Offset(pixels.subspan(at, n), mask.subspan(at, n));
  }
}

std::optional<std::vector<uint8_t>> AsCoverage(std::span<const uint8_t> mask) {
  std::vector<uint8_t> plane(mask.size() / 4);
  for (size_t i = 0; i < plane.size(); ++i) {
    const uint8_t* p = &mask[4 * i];
    if (p[0] != p[1] || p[1] != p[2]) return std::nullopt;
    plane[i] = p[0];
  }
  return plane;
}

void OffsetCoverage(std::span<uint8_t> plane, std::span<const uint8_t> mask, int width, int x0,
                    int y0, int x1, int y1) {
  if (width <= 0) return;
  const size_t w = size_t(width);
  const size_t rows = std::min(plane.size(), mask.size()) / w;
  const size_t cx0 = size_t(std::clamp(x0, 0, width)), cx1 = size_t(std::clamp(x1, 0, width));
  const size_t cy0 = size_t(std::max(y0, 0)), cy1 = std::min(size_t(std::max(y1, 0)), rows);
  for (size_t y = cy0; y < cy1; ++y) {
    uint8_t* row = plane.data() + y * w;
    const uint8_t* m = mask.data() + y * w;
    size_t x = cx0;
#ifdef __SSE2__
    // Sixteen pixels a step in 16-bit lanes; x / 255 is (x + 1 + (x >> 8)) >> 8 for every
    // product of two bytes.
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
    auto scale = [&](__m128i v, __m128i k) {
      const __m128i p = _mm_mullo_epi16(v, k);
      return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(p, one), _mm_srli_epi16(p, 8)), 8);
    };
    for (; x + 16 <= cx1; x += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
      const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + x));
      const __m128i lo = scale(_mm_unpacklo_epi8(v, zero), _mm_unpacklo_epi8(k, zero));
      const __m128i hi = scale(_mm_unpackhi_epi8(v, zero), _mm_unpackhi_epi8(k, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), _mm_packus_epi16(lo, hi));
    }
#endif
    for (; x < cx1; ++x) row[x] = uint8_t(unsigned(m[x]) * row[x] / 255);
  }
}

}  // namespace mask
