// The rows of a coverage plane's gathering correction: AVX-512 or AVX2 where the processor has
// them, the plain code otherwise; the same bytes either way.

#include <algorithm>
#include <atomic>
#include <cstring>

#include "app/slicer/renderer/distortion/table.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LUMEN_X86 1
#endif

namespace distortion {

namespace {

// The widest vector unit the processor has, in bits (0: none used).
int processorBits() {
#if LUMEN_X86
  static const int bits = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                                  __builtin_cpu_supports("avx512vl")
                              ? 512
                          : __builtin_cpu_supports("avx2") ? 256
                                                           : 0;
  return bits;
#else
  return 0;
#endif
}

std::atomic<int> limit{512};

int vectorBits() { return std::min(processorBits(), limit.load(std::memory_order_relaxed)); }

}  // namespace

void LimitVectorWidth(int bits) { limit = bits; }

namespace internal {

namespace {

#if LUMEN_X86
// The steps of the AVX2 row, lane by lane.
#define LUMEN_AVX2 __attribute__((target("avx2"), always_inline)) inline

// 1 − |v − whole|, `whole` a whole number held as a double.
LUMEN_AVX2 __m256d weight(__m256d v, __m256d whole) {
  const __m256d diff = _mm256_sub_pd(v, whole);
  return _mm256_sub_pd(_mm256_set1_pd(1), _mm256_andnot_pd(_mm256_set1_pd(-0.0), diff));
}

// v rounded towards zero, as a double: the whole part a conversion to int would keep.
LUMEN_AVX2 __m256d whole(__m256d v) {
  return _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

// trunc(acc + weight × v). The scalar steps also take the minimum with 255, which never acts:
// the weights of a destination add up to 1 (to within rounding), so no partial sum reaches 256.
// Leaving it out shortens the chain of dependent steps.
LUMEN_AVX2 __m256d step(__m256d acc, __m256d weight, __m256d v) {
  return whole(_mm256_add_pd(acc, _mm256_mul_pd(weight, v)));
}

// The third and fourth bytes of each 32-bit lane, as doubles.
LUMEN_AVX2 __m256d thirdByte(__m128i words) {
  return _mm256_cvtepi32_pd(_mm_and_si128(_mm_srli_epi32(words, 16), _mm_set1_epi32(0xff)));
}
LUMEN_AVX2 __m256d fourthByte(__m128i words) {
  return _mm256_cvtepi32_pd(_mm_srli_epi32(words, 24));
}

// Destinations x0 … x1 − 1 of row y, four at a time in the double lanes of AVX2: the same
// operations as GatherPlane in the same order (the file is built without contraction into
// fused multiply-adds, so every product and sum is rounded as in the scalar code). Each row of
// samples is one 32-bit read whose last two bytes are the left and the right sample; a missing
// column or row of samples (the +0.99 neighbour being the same pixel) gets weight 0, and a step
// adding 0 × v changes no sum, so the neighbour read in its place does not matter. Groups with a
// destination whose samples reach the screen's last row or column (or leave the screen) go
// through GatherPlane. Returns the first destination not written.
__attribute__((target("avx2"))) int64_t gatherPlaneRowAvx2(const Table& t, const uint8_t* in,
                                                           size_t len, int64_t y, int64_t x0,
                                                           int64_t x1, uint8_t* out) {
  const int64_t w = t.width;
  const __m256d cx = _mm256_set1_pd(t.cx), dy = _mm256_set1_pd(double(y) - t.cy);
  const __m256d cy = _mm256_set1_pd(t.cy), zero = _mm256_setzero_pd();
  const __m256d almost = _mm256_set1_pd(0.99);
  // Left of these the first sample and both neighbours are on the screen, not in its last row
  // or column.
  const __m256d lastX = _mm256_set1_pd(double(w - 1)), lastY = _mm256_set1_pd(double(t.height - 1));
  const __m128i stride = _mm_set1_epi32(int32_t(w)), two = _mm_set1_epi32(2);
  // Reads start two bytes before the first sample (`at` ≥ 2 is checked).
  const int* base = reinterpret_cast<const int*>(in);
  const double* scales = t.Row(y);
  const int64_t c0 = t.fx.c0, c1 = t.fx.c1;
  __m256d xs = _mm256_setr_pd(double(x0), double(x0 + 1), double(x0 + 2), double(x0 + 3));
  const __m256d four = _mm256_set1_pd(4);
  int64_t x = x0;
  for (; x + 4 <= x1; x += 4, xs = _mm256_add_pd(xs, four)) {
    // Scales from c0 on are stored in order, those before it mirrored.
    __m256d s;
    if (x >= c0) {
      s = _mm256_loadu_pd(scales + (x - c0));
    } else if (x + 3 < c0) {
      s = _mm256_permute4x64_pd(_mm256_loadu_pd(scales + (c1 - x - 3)), 0x1b);
    } else {
      for (int k = 0; k < 4; ++k) out[x + k - x0] = GatherPlane(t, in, len, x + k, y);
      continue;
    }
    const __m256d sx = _mm256_add_pd(cx, _mm256_mul_pd(_mm256_sub_pd(xs, cx), s));
    const __m256d sy = _mm256_add_pd(cy, _mm256_mul_pd(dy, s));
    __m256d inside =
        _mm256_and_pd(_mm256_cmp_pd(sx, zero, _CMP_GE_OQ), _mm256_cmp_pd(sy, zero, _CMP_GE_OQ));
    inside = _mm256_and_pd(inside, _mm256_cmp_pd(sx, lastX, _CMP_LT_OQ));
    inside = _mm256_and_pd(inside, _mm256_cmp_pd(sy, lastY, _CMP_LT_OQ));
    const __m128i at =
        _mm_add_epi32(_mm_mullo_epi32(_mm256_cvttpd_epi32(sy), stride), _mm256_cvttpd_epi32(sx));
    if (_mm256_movemask_pd(inside) != 0xf || _mm_movemask_epi8(_mm_cmplt_epi32(at, two))) {
      for (int k = 0; k < 4; ++k) out[x + k - x0] = GatherPlane(t, in, len, x + k, y);
      continue;
    }
    const __m128i top = _mm_i32gather_epi32(base, _mm_sub_epi32(at, two), 1);
    const __m128i bottom =
        _mm_i32gather_epi32(base, _mm_add_epi32(at, _mm_sub_epi32(stride, two)), 1);
    const __m256d px0 = whole(sx), px1 = whole(_mm256_add_pd(sx, almost));
    const __m256d py0 = whole(sy), py1 = whole(_mm256_add_pd(sy, almost));
    const __m256d wx0 = weight(sx, px0), wy0 = weight(sy, py0);
    const __m256d wx1 = _mm256_andnot_pd(_mm256_cmp_pd(px0, px1, _CMP_EQ_OQ), weight(sx, px1));
    const __m256d wy1 = _mm256_andnot_pd(_mm256_cmp_pd(py0, py1, _CMP_EQ_OQ), weight(sy, py1));
    __m256d acc = step(_mm256_setzero_pd(), _mm256_mul_pd(wx0, wy0), thirdByte(top));
    acc = step(acc, _mm256_mul_pd(wx0, wy1), thirdByte(bottom));
    acc = step(acc, _mm256_mul_pd(wx1, wy0), fourthByte(top));
    acc = step(acc, _mm256_mul_pd(wx1, wy1), fourthByte(bottom));
    const __m128i v = _mm256_cvttpd_epi32(acc);
    const int32_t bytes = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(v, v), v));
    std::memcpy(out + (x - x0), &bytes, 4);
  }
  return x;
}

#undef LUMEN_AVX2

// The steps of the AVX-512 row, as those of the AVX2 row. GCC 12 warns inside its own AVX-512
// conversion headers (their undefined start values), not about this code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define LUMEN_AVX512 __attribute__((target("avx512f,avx512dq,avx512vl,avx2"), always_inline)) inline

LUMEN_AVX512 __m512d whole8(__m512d v) {
  return _mm512_roundscale_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}
LUMEN_AVX512 __m512d weight8(__m512d v, __m512d whole) {
  return _mm512_sub_pd(_mm512_set1_pd(1), _mm512_abs_pd(_mm512_sub_pd(v, whole)));
}
LUMEN_AVX512 __m512d step8(__m512d acc, __m512d weight, __m512d v) {
  return whole8(_mm512_add_pd(acc, _mm512_mul_pd(weight, v)));
}

// The third and fourth bytes of each 32-bit lane, as doubles.
LUMEN_AVX512 __m512d third8(__m256i v, __m256i low) {
  return _mm512_cvtepi32_pd(_mm256_and_si256(_mm256_srli_epi32(v, 16), low));
}
LUMEN_AVX512 __m512d fourth8(__m256i v) { return _mm512_cvtepi32_pd(_mm256_srli_epi32(v, 24)); }

// gatherPlaneRowAvx2 eight destinations a step, in the double lanes of AVX-512: the same
// operations in the same order, a missing column or row of samples weighted 0 through a mask.
__attribute__((target("avx512f,avx512dq,avx512vl,avx2"))) int64_t gatherPlaneRowAvx512(
    const Table& t, const uint8_t* in, size_t len, int64_t y, int64_t x0, int64_t x1,
    uint8_t* out) {
  const int64_t w = t.width;
  const __m512d cx = _mm512_set1_pd(t.cx), dy = _mm512_set1_pd(double(y) - t.cy);
  const __m512d cy = _mm512_set1_pd(t.cy), zero = _mm512_setzero_pd();
  const __m512d almost = _mm512_set1_pd(0.99);
  const __m512d lastX = _mm512_set1_pd(double(w - 1)), lastY = _mm512_set1_pd(double(t.height - 1));
  const __m256i stride = _mm256_set1_epi32(int32_t(w)), two = _mm256_set1_epi32(2);
  const __m256i low = _mm256_set1_epi32(0xff);
  const __m512i reverse = _mm512_setr_epi64(7, 6, 5, 4, 3, 2, 1, 0);
  const int* base = reinterpret_cast<const int*>(in);
  const double* scales = t.Row(y);
  const int64_t c0 = t.fx.c0, c1 = t.fx.c1;
  __m512d xs = _mm512_setr_pd(double(x0), double(x0 + 1), double(x0 + 2), double(x0 + 3),
                              double(x0 + 4), double(x0 + 5), double(x0 + 6), double(x0 + 7));
  const __m512d eight = _mm512_set1_pd(8);
  int64_t x = x0;
  for (; x + 8 <= x1; x += 8, xs = _mm512_add_pd(xs, eight)) {
    __m512d s;
    if (x >= c0) {
      s = _mm512_loadu_pd(scales + (x - c0));
    } else if (x + 7 < c0) {
      s = _mm512_permutexvar_pd(reverse, _mm512_loadu_pd(scales + (c1 - x - 7)));
    } else {
      for (int k = 0; k < 8; ++k) out[x + k - x0] = GatherPlane(t, in, len, x + k, y);
      continue;
    }
    const __m512d sx = _mm512_add_pd(cx, _mm512_mul_pd(_mm512_sub_pd(xs, cx), s));
    const __m512d sy = _mm512_add_pd(cy, _mm512_mul_pd(dy, s));
    __mmask8 inside =
        _mm512_cmp_pd_mask(sx, zero, _CMP_GE_OQ) & _mm512_cmp_pd_mask(sy, zero, _CMP_GE_OQ) &
        _mm512_cmp_pd_mask(sx, lastX, _CMP_LT_OQ) & _mm512_cmp_pd_mask(sy, lastY, _CMP_LT_OQ);
    const __m256i at = _mm256_add_epi32(_mm256_mullo_epi32(_mm512_cvttpd_epi32(sy), stride),
                                        _mm512_cvttpd_epi32(sx));
    if (inside != 0xff || _mm256_movemask_epi8(_mm256_cmpgt_epi32(two, at))) {
      for (int k = 0; k < 8; ++k) out[x + k - x0] = GatherPlane(t, in, len, x + k, y);
      continue;
    }
    const __m256i top = _mm256_i32gather_epi32(base, _mm256_sub_epi32(at, two), 1);
    const __m256i bottom =
        _mm256_i32gather_epi32(base, _mm256_add_epi32(at, _mm256_sub_epi32(stride, two)), 1);
    const __m512d px0 = whole8(sx), px1 = whole8(_mm512_add_pd(sx, almost));
    const __m512d py0 = whole8(sy), py1 = whole8(_mm512_add_pd(sy, almost));
    const __m512d wx0 = weight8(sx, px0), wy0 = weight8(sy, py0);
    const __m512d wx1 =
        _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(px0, px1, _CMP_NEQ_UQ), weight8(sx, px1));
    const __m512d wy1 =
        _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(py0, py1, _CMP_NEQ_UQ), weight8(sy, py1));
    __m512d acc = step8(_mm512_setzero_pd(), _mm512_mul_pd(wx0, wy0), third8(top, low));
    acc = step8(acc, _mm512_mul_pd(wx0, wy1), third8(bottom, low));
    acc = step8(acc, _mm512_mul_pd(wx1, wy0), fourth8(top));
    acc = step8(acc, _mm512_mul_pd(wx1, wy1), fourth8(bottom));
    const __m128i bytes = _mm256_cvtepi32_epi8(_mm512_cvttpd_epi32(acc));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (x - x0)), bytes);
  }
  return x;
}
#undef LUMEN_AVX512
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace

void GatherPlaneRow(const Table& t, const uint8_t* in, size_t len, int64_t y, int64_t x0,
                    int64_t x1, uint8_t* out) {
  if (x0 >= x1) return;
  t.Ready(y);
  int64_t x = x0;
#if LUMEN_X86
  if (vectorBits() >= 512) x = gatherPlaneRowAvx512(t, in, len, y, x0, x1, out);
  if (vectorBits() >= 256) x = gatherPlaneRowAvx2(t, in, len, y, x, x1, out + (x - x0));
#endif
  for (; x < x1; ++x) out[x - x0] = GatherPlane(t, in, len, x, y);
}

}  // namespace internal

}  // namespace distortion
