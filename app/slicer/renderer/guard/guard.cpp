#include "app/slicer/renderer/guard/guard.hpp"

#include <algorithm>
#include <cstring>
#include <exception>

#include "app/mlog/mlog.hpp"
#include "app/syserror/syserror.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace guard {

int SectorSize(double xres) {
  if (xres <= 0) return 2;
  const double res = 0.8 / (xres / 1000);
  return res >= 1 && res < 1e9 ? int(res) : 2;
}

Guard::Guard(int w, int h, int totalLayer, int channel, uint8_t value, double xres,
             std::function<bool()> killed, int firstLayer)
    : ColorKey(channel),
      ColorVal(value),
      defColor(uint8_t(value / 6 * 5)),
      W(w),
      H(h),
      totalLayer(totalLayer),
      Res(SectorSize(xres)),
      killed_(std::move(killed)),
      first_(firstLayer),
      p_(size_t(std::max(totalLayer, 0))),
      stored_(p_.size()),
      comparedBelow_(p_.size()),
      comparedAbove_(p_.size()) {
  // The first rendered layer has nothing below it, the last nothing above it.
  if (first_ >= 1 && first_ <= totalLayer) comparedBelow_[size_t(first_ - 1)] = 1;
  if (totalLayer > 0) comparedAbove_[size_t(totalLayer - 1)] = 1;
}

std::vector<int> Guard::Faulty() const {
  std::lock_guard l(lock_);
  return faulty_;
}

void Guard::compare(size_t lower) {
  try {
    if (!killed_() && overhangCheck(p_[lower], p_[lower + 1])) {
      faulty_.push_back(int(lower) + 2);
    }
  } catch (const std::exception& e) {
    mlog::Add("Guard", mlog::Warning, "Validation failed", syserror::Describe(e));
  }
  comparedAbove_[lower] = 1;
  comparedBelow_[lower + 1] = 1;
  release(lower);
  release(lower + 1);
}

void Guard::release(size_t i) {
  if (comparedBelow_[i] && comparedAbove_[i]) p_[i] = Sectors{};
}

namespace {

// Whether any of the `n` reds at `p` (`stride` bytes apart, read through `zero` when given: true
// for the values whose red is 0) is 0, and whether any is not.
void scan(const uint8_t* p, size_t n, size_t stride, const bool* zero, bool& anyZero,
          bool& anySolid) {
  if (zero) {
    for (size_t i = 0; i < n; ++i) (zero[p[i]] ? anyZero : anySolid) = true;
    return;
  }
  uint8_t lo = 255, hi = 0;
  if (stride == 1) {
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen at a time: any zero shows in the least, any other value in the greatest.
    __m128i vlo = _mm_set1_epi8(char(0xff)), vhi = _mm_setzero_si128();
    auto take = [&](const uint8_t* at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      vlo = _mm_min_epu8(vlo, v);
      vhi = _mm_max_epu8(vhi, v);
    };
    for (; i + 16 <= n; i += 16) take(p + i);
    // The rest as the last sixteen, overlapping what was read: least and greatest stay the same.
    if (i < n && n >= 16) {
      take(p + n - 16);
      i = n;
    }
    const __m128i zero = _mm_setzero_si128();
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(vlo, zero)) != 0) lo = 0;
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(vhi, zero)) != 0xffff) hi = 1;
#endif
    for (; i < n; ++i) lo = std::min(lo, p[i]), hi = std::max(hi, p[i]);
  } else {
    for (size_t i = 0; i < n; ++i)
      lo = std::min(lo, p[i * stride]), hi = std::max(hi, p[i * stride]);
  }
  if (n > 0) anyZero |= lo == 0, anySolid |= hi != 0;
}

// scan of `n` coverage values from pixel `at` on, their red scaled by the mask where it reaches.
void scanMasked(const uint8_t* p, size_t n, const png::Palette& colours,
                std::span<const uint8_t> mask, size_t at, bool& anyZero, bool& anySolid) {
  for (size_t i = 0; i < n; ++i) {
    unsigned red = colours[p[i]][0];
    if (4 * (at + i) < mask.size()) red = red * mask[4 * (at + i)] / 255;
    (red == 0 ? anyZero : anySolid) = true;
  }
}

}  // namespace

Sectors Summarize(std::span<const uint8_t> pixels, int width, int height, int size,
                  std::optional<png::Box> content, uint8_t outsideRed, const png::Palette* colours,
                  std::span<const uint8_t> mask) {
  if (!colours) mask = {};
  Sectors out;
  if (width <= 0 || height <= 0 || size <= 0) return out;
  const int64_t w = width, s = size;
  out.Cols = w / s;
  out.Rows = int64_t(height) / s;
  const size_t bpp = colours ? 1 : 4;
  const size_t present = (pixels.size() + bpp - 1) / bpp;  // a pixel counts when its red is there
  // A table whose red is the value itself needs no lookup.
  bool zero[256];
  bool lookup = false;
  if (colours) {
    for (size_t v = 0; v < 256; ++v) {
      zero[v] = (*colours)[v][0] == 0;
      lookup |= (*colours)[v][0] != v;
    }
  }
  png::Box b = content.value_or(png::Box{0, 0, w, height});
  b = {std::clamp<int64_t>(b.X0, 0, w), std::clamp<int64_t>(b.Y0, 0, height),
       std::clamp<int64_t>(b.X1, 0, w), std::clamp<int64_t>(b.Y1, 0, height)};
  const bool boxEmpty = b.X0 >= b.X1 || b.Y0 >= b.Y1;
  out.Flags.resize(size_t(out.Cols * out.Rows));
  for (int64_t sy = 0; sy < out.Rows; ++sy) {
    for (int64_t sx = 0; sx < out.Cols; ++sx) {
      uint8_t& f = out.Flags[size_t(sy * out.Cols + sx)];
      // The sector's last pixel is its furthest; beyond the buffer the sector cannot count.
      if (size_t((sy * s + s - 1) * w + sx * s + s - 1) >= present) continue;
      const int64_t x0 = sx * s, x1 = x0 + s, y0 = sy * s, y1 = y0 + s;
      const int64_t ix0 = std::max(x0, b.X0), ix1 = std::min(x1, b.X1);
      const int64_t iy0 = std::max(y0, b.Y0), iy1 = std::min(y1, b.Y1);
      const bool inside = !boxEmpty && ix0 < ix1 && iy0 < iy1;
      bool anyZero = false, anySolid = false;
      // Pixels of the sector outside the box hold the outside red.
      if (!inside || ix1 - ix0 < s || iy1 - iy0 < s) (outsideRed == 0 ? anyZero : anySolid) = true;
      for (int64_t y = iy0; inside && y < iy1 && !(anyZero && anySolid); ++y) {
        const size_t at = size_t(y * w + ix0);
        if (!mask.empty()) {
          scanMasked(pixels.data() + at, size_t(ix1 - ix0), *colours, mask, at, anyZero, anySolid);
          continue;
        }
        scan(pixels.data() + bpp * at, size_t(ix1 - ix0), bpp, lookup ? zero : nullptr, anyZero,
             anySolid);
      }
      f = uint8_t((anySolid ? 0 : Sectors::kEmpty) | (anyZero ? 0 : Sectors::kSolid));
    }
  }
  return out;
}

bool overhangCheck(const Sectors& lower, const Sectors& upper) {
  if (lower.Cols != upper.Cols || lower.Rows != upper.Rows) return false;
  for (size_t i = 0; i < lower.Flags.size() && i < upper.Flags.size(); ++i) {
    if ((lower.Flags[i] & Sectors::kEmpty) && (upper.Flags[i] & Sectors::kSolid)) return true;
  }
  return false;
}

void Guard::Validate(int layerID, std::span<const uint8_t> pixels, std::optional<png::Box> content,
                     uint8_t outsideRed, const png::Palette* colours,
                     std::span<const uint8_t> mask) {
  if (killed_()) {
    // No more checks: the held copies can go now rather than with the guard.
    std::lock_guard l(lock_);
    for (auto& b : p_) b = Sectors{};
    return;
  }
  if (layerID < 1 || layerID > totalLayer) return;
  if (layerID == 1 && totalLayer > 1 &&
      pixels.size() != size_t(W) * size_t(H) * (colours ? 1 : 4)) {
    mlog::Add("Guard", mlog::Error, "Layer size does not match printer resolution");
  }
  const size_t k = size_t(layerID - 1);
  Sectors summary;
  try {
    summary = Summarize(pixels, W, H, Res, content, outsideRed, colours, mask);  // outside the lock
  } catch (const std::exception& e) {
    // compared as absent
    mlog::Add("Guard", mlog::Warning, "Validation failed", syserror::Describe(e));
  }
  std::lock_guard l(lock_);
  if (stored_[k]) return;  // a layer is validated once
  stored_[k] = 1;
  p_[k] = std::move(summary);
  if (k > 0 && stored_[k - 1]) compare(k - 1);
  if (k + 1 < p_.size() && stored_[k + 1]) compare(k);
  release(k);
}

bool overhangCheck(std::span<const uint8_t> lower, std::span<const uint8_t> upper, int width,
                   int height, int size) {
  if (width <= 0 || height <= 0 || size <= 0) return false;
  const size_t w = size_t(width), s = size_t(size);
  const size_t cols = w / s, rows = size_t(height) / s;
  for (size_t sx = 0; sx < cols; ++sx) {
    for (size_t sy = 0; sy < rows; ++sy) {
      // The sector's last pixel is its furthest byte; beyond either buffer it cannot count.
      const size_t last = 4 * ((sy * s + s - 1) * w + sx * s + s - 1);
      if (last >= lower.size() || last >= upper.size()) continue;
      bool overhang = true;
      for (size_t y = sy * s; y < sy * s + s && overhang; ++y) {
        const size_t row = 4 * (y * w + sx * s);
        for (size_t x = 0; x < s; ++x) {
          if (lower[row + 4 * x] != 0 || upper[row + 4 * x] == 0) {
            overhang = false;
            break;
          }
        }
      }
      if (overhang) return true;
    }
  }
  return false;
}

}  // namespace guard
