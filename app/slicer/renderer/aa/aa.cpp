#include "app/slicer/renderer/aa/aa.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "app/img/pixels.hpp"
#include "app/mlog/mlog.hpp"
#include "app/syserror/syserror.hpp"

namespace aa {

namespace {

constexpr uint8_t kLowerSolid = 1, kUpperSolid = 2;

// Writes the gradient e, e·2/3, … (integer steps, ending below 50) along `n` canvas cells that
// start at `at` and advance by `step`.
void fillLine(uint8_t* at, ptrdiff_t step, int n, uint8_t start) {
  int e = start;
  for (int i = 0; i < n; ++i, at += step) {
    *at = std::max<uint8_t>(*at, uint8_t(e));
    e = e / 3 * 2;
    if (e < 50) return;
  }
}

}  // namespace

// st[i] := (lower solid) | (upper solid) << 1 for every pixel of two RGBA rows.
void AntiAlias::solidity(const uint8_t* lower, const uint8_t* upper, uint8_t* st, size_t n) const {
  const uint8_t* lo = lower + ColorKey;
  const uint8_t* up = upper + ColorKey;
  size_t i = 0;
#ifdef __SSE2__
  // 16 pixels at a time: compare all bytes, keep the channel's byte of each 32-bit pixel, pack.
  const __m128i val = _mm_set1_epi8(char(ColorVal));
  const __m128i one = _mm_set1_epi32(1);
  const int shift = 8 * ColorKey;
  auto flags = [&](const uint8_t* px) {
    __m128i q[4];
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 16 * k));
      q[k] = _mm_and_si128(_mm_srl_epi32(_mm_cmpeq_epi8(v, val), _mm_cvtsi32_si128(shift)), one);
    }
    return _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
  };
  for (; i + 16 <= n; i += 16) {
    const __m128i l = flags(lower + 4 * i), u = flags(upper + 4 * i);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(st + i), _mm_or_si128(l, _mm_add_epi8(u, u)));
  }
#endif
  for (; i < n; ++i) st[i] = uint8_t((lo[4 * i] == ColorVal) | ((up[4 * i] == ColorVal) << 1));
}

AntiAlias::AntiAlias(int w, int h, int totalLayer, int colorKey, uint8_t colorVal, uint8_t defColor,
                     std::function<bool()> killed, int firstLayer)
    : ColorKey(colorKey),
      ColorVal(colorVal),
      defColor(defColor),
      W(w),
      H(h),
      totalLayer(totalLayer),
      handover_(totalLayer, firstLayer, std::move(killed)) {}

void AntiAlias::Apply(int layerID, std::span<uint8_t> pixels, std::optional<png::Box> solid) {
  handover_.Run(layerID, pixels, solid,
                [this](std::span<uint8_t> lower, std::span<uint8_t> upper,
                       std::optional<png::Box> upperSolid) {
                  // A comparison that cannot get its scratch memory leaves the layer as it is; it
                  // must not unwind through the hand-over, or both neighbours would wait for it
                  // forever.
                  try {
                    Compare(lower, upper, upperSolid);
                  } catch (const std::exception& e) {
                    mlog::Add("Render", mlog::Error, "Inter-layer anti-aliasing failed",
                              syserror::Describe(e));
                  }
                });
}

int AntiAlias::bytesPerPixel(size_t bufferSize) const {
  const size_t n = size_t(W) * size_t(H);
  return bufferSize / 4 >= n ? 4 : bufferSize == n ? 1 : 0;
}

void AntiAlias::Compare(std::span<uint8_t> lower, std::span<const uint8_t> upper,
                        std::optional<png::Box> upperSolid) const {
  if (W < 3 || H < 3 || ColorKey < 0 || ColorKey > 2) return;
  const size_t w = size_t(W), h = size_t(H);
  const Layer lo{lower.data(), bytesPerPixel(lower.size())};
  const Layer up{const_cast<uint8_t*>(upper.data()), bytesPerPixel(upper.size())};
  if (lo.bpp == 0 || up.bpp == 0) return;
  if (!upperSolid) return compareWindow(lo, up, 0, 0, w, h);
  const png::Box& b = *upperSolid;
  if (b.Empty()) return;  // no solid pixel above: no run to fill
  // Runs end inside the box, and the scans see a run's end two pixels in from the window's edge.
  // Boxes that close to the screen's edge take the whole screen, whose own edge rules then hold.
  if (b.X0 < 2 || b.Y0 < 2 || b.X1 > W - 2 || b.Y1 > H - 2) {
    return compareWindow(lo, up, 0, 0, w, h);
  }
  compareWindow(lo, up, size_t(b.X0 - 2), size_t(b.Y0 - 2), size_t(b.Width() + 4),
                size_t(b.Height() + 4));
}

void AntiAlias::compareWindow(Layer lower, Layer upper, size_t x0, size_t y0, size_t w,
                              size_t h) const {
  const size_t n = w * h, screen = size_t(W);
  auto at = [&](const Layer& l, size_t x, size_t y) {
    return l.pix + size_t(l.bpp) * ((y0 + y) * screen + x0 + x);
  };
  // One byte per pixel with both layers' solidity, so both scans read 1 byte instead of 8.
  img::Pixels st(n);
  for (size_t y = 0; y < h; ++y) {
    uint8_t* s = &st[y * w];
    const uint8_t *lo = at(lower, 0, y), *up = at(upper, 0, y);
    if (lower.bpp == 4 && upper.bpp == 4) {
      solidity(lo, up, s, w);
      continue;
    }
    if (lower.bpp == 1 && upper.bpp == 1) {  // two coverage planes
      size_t x = 0;
#ifdef __SSE2__
      const __m128i full = _mm_set1_epi8(char(255));
      const __m128i one = _mm_set1_epi8(kLowerSolid), two = _mm_set1_epi8(kUpperSolid);
      for (; x + 16 <= w; x += 16) {
        const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo + x));
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + x));
        const __m128i v = _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(l, full), one),
                                       _mm_and_si128(_mm_cmpeq_epi8(u, full), two));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s + x), v);
      }
#endif
      for (; x < w; ++x)
        s[x] = uint8_t((lo[x] == 255 ? kLowerSolid : 0) | (up[x] == 255 ? kUpperSolid : 0));
      continue;
    }
    // A coverage plane is solid at 255, the fill colour.
    auto solid = [this](const uint8_t* row, int bpp, size_t x) {
      return bpp == 4 ? row[4 * x + size_t(ColorKey)] == ColorVal : row[x] == 255;
    };
    for (size_t x = 0; x < w; ++x)
      s[x] = uint8_t(solid(lo, lower.bpp, x) | (solid(up, upper.bpp, x) << 1));
  }
  img::Pixels canvas(n, 0);
  constexpr uint8_t kRun = kUpperSolid;  // upper solid, lower not

  // Rows: runs of at least 3 pixels; memchr skips to the next run start.
  for (size_t y = 1; y + 1 < h; ++y) {
    const uint8_t* row = &st[y * w];
    uint8_t* crow = &canvas[y * w];
    size_t x = 1;
    while (x + 1 < w) {
      const void* hit = std::memchr(row + x, kRun, w - 1 - x);
      if (hit == nullptr) break;
      const size_t start = size_t(static_cast<const uint8_t*>(hit) - row);
      size_t end = start;
      while (end + 1 < w && row[end] == kRun) ++end;
      if (end + 1 >= w) break;  // a run still open at the row's end is dropped
      const size_t f = end - start;
      if (f >= 3) {
        if (row[end] & kLowerSolid) fillLine(crow + end, -1, int(f) + 1, defColor);
        if (row[start - 1] & kLowerSolid) fillLine(crow + start, 1, int(f) + 1, defColor);
      }
      x = end + 1;
    }
  }

  // Columns: runs of at least 2 pixels, all columns advanced together row by row so the scan
  // walks memory in order.
  std::vector<uint16_t> f(w, 0);  // run lengths fit: a run is shorter than the image height
  for (size_t y = 1; y + 1 < h; ++y) {
    const uint8_t* row = &st[y * w];
    for (size_t x = 1; x + 1 < w; ++x) {
#ifdef __SSE2__
      // Most of a row neither extends nor ends a run: skip 16 columns at a time.
      if (x + 16 < w) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
        const __m128i runs = _mm_cmpeq_epi8(s, _mm_set1_epi8(char(kRun)));
        const __m128i f0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&f[x]));
        const __m128i f1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&f[x + 8]));
        if (_mm_movemask_epi8(_mm_or_si128(runs, _mm_or_si128(f0, f1))) == 0 &&
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(f0, f1), _mm_setzero_si128())) ==
                0xffff) {
          x += 15;
          continue;
        }
      }
#endif
      if (row[x] == kRun) {
        ++f[x];
        continue;
      }
      if (f[x] == 0) continue;
      const size_t run = f[x];
      f[x] = 0;
      if (run < 2) continue;
      const ptrdiff_t stride = ptrdiff_t(w);
      if (row[x] & kLowerSolid) fillLine(&canvas[y * w + x], -stride, int(run) + 1, defColor);
      if (st[(y - run - 1) * w + x] & kLowerSolid) {
        fillLine(&canvas[(y - run) * w + x], stride, int(run) + 1, defColor);
      }
    }
  }

  // Apply: raise R, G and B to the canvas value where they are below it.
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* crow = &canvas[y * w];
    uint8_t* row = at(lower, 0, y);
    for (size_t i = 0; i < w; i += 8) {
      uint64_t word = 0;
      const size_t k = std::min<size_t>(8, w - i);
      std::memcpy(&word, &crow[i], k);
      if (word == 0) continue;
      for (size_t j = i; j < i + k; ++j) {
        const uint8_t v = crow[j];
        if (v == 0) continue;
        if (lower.bpp == 1) {
          row[j] = std::max(row[j], v);
          continue;
        }
        uint8_t* p = &row[4 * j];
        for (int c = 0; c < 3; ++c) p[c] = std::max(p[c], v);
      }
    }
  }
}

}  // namespace aa
