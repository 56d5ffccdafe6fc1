#include "app/slicer/renderer/mask/mask.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/mlog/mlog.hpp"
#include "app/slicer/renderer/img/img.hpp"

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
  uint8_t* p = pixels.data();
  const uint8_t* m = mask.data();
  size_t i = 0;
#if defined(__SSE2__)
  // 16 bytes (4 pixels) a step in 16-bit lanes; x / 255 is (x + 1 + (x >> 8)) >> 8 for every
  // product of two bytes. Alpha bytes are put back.
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
  const __m128i alpha = _mm_set1_epi32(int32_t(0xff000000u));
  auto scale = [&](__m128i a, __m128i b) {
    const __m128i x = _mm_mullo_epi16(a, b);
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, one), _mm_srli_epi16(x, 8)), 8);
  };
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + i));
    const __m128i lo = scale(_mm_unpacklo_epi8(v, zero), _mm_unpacklo_epi8(k, zero));
    const __m128i hi = scale(_mm_unpackhi_epi8(v, zero), _mm_unpackhi_epi8(k, zero));
    const __m128i scaled = _mm_packus_epi16(lo, hi);
    const __m128i out = _mm_or_si128(_mm_andnot_si128(alpha, scaled), _mm_and_si128(alpha, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), out);
  }
#endif
  for (; i < n; i += 4) {
    for (size_t c = 0; c < 3; ++c) p[i + c] = uint8_t(unsigned(m[i + c]) * p[i + c] / 255);
  }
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

}  // namespace mask
