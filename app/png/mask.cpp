#include "app/png/mask.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace png {

namespace {

// Every byte of `src` scaled by the byte of `mask` / 255 (truncated) into `dst`, sixteen a step in
// 16-bit lanes (x / 255 is (x + 1 + (x >> 8)) >> 8 for every product of two bytes), with alpha
// bytes (every fourth) put back when `keepAlpha`. Returns how many bytes it did: the rest are
// fewer than sixteen.
size_t scaleSixteens(const uint8_t* src, const uint8_t* mask, uint8_t* dst, size_t bytes,
                     bool keepAlpha) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
  const __m128i alpha = keepAlpha ? _mm_set1_epi32(int32_t(0xff000000u)) : zero;
  auto scale = [&](__m128i a, __m128i b) {
    const __m128i x = _mm_mullo_epi16(a, b);
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, one), _mm_srli_epi16(x, 8)), 8);
  };
  for (; i + 16 <= bytes; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + i));
    const __m128i lo = scale(_mm_unpacklo_epi8(v, zero), _mm_unpacklo_epi8(k, zero));
    const __m128i hi = scale(_mm_unpackhi_epi8(v, zero), _mm_unpackhi_epi8(k, zero));
    const __m128i scaled = _mm_packus_epi16(lo, hi);
    const __m128i out = _mm_or_si128(_mm_andnot_si128(alpha, scaled), _mm_and_si128(alpha, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), out);
  }
#endif
  return i;
}

}  // namespace

void ScaleByMask(const uint8_t* src, const uint8_t* mask, uint8_t* dst, size_t bytes) {
  size_t i = scaleSixteens(src, mask, dst, bytes, true);
  for (; i < bytes; ++i) dst[i] = i % 4 == 3 ? src[i] : uint8_t(unsigned(mask[i]) * src[i] / 255);
}

void ScaleBytes(const uint8_t* src, const uint8_t* mask, uint8_t* dst, size_t bytes) {
  size_t i = scaleSixteens(src, mask, dst, bytes, false);
  for (; i < bytes; ++i) dst[i] = uint8_t(unsigned(mask[i]) * src[i] / 255);
}

}  // namespace png
