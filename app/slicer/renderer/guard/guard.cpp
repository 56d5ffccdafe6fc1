#include "app/slicer/renderer/guard/guard.hpp"

#include <algorithm>
#include <exception>

#include "app/mlog/mlog.hpp"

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
    if (!killed_() && overhangCheck(p_[lower], p_[lower + 1], W, H, Res)) {
      faulty_.push_back(int(lower) + 2);
    }
  } catch (const std::exception& e) {
    mlog::Add("Guard", mlog::Warning, "Validation failed", e.what());
  }
  comparedAbove_[lower] = 1;
  comparedBelow_[lower + 1] = 1;
  release(lower);
  release(lower + 1);
}

void Guard::release(size_t i) {
  if (comparedBelow_[i] && comparedAbove_[i]) p_[i] = Plane{};
}

namespace {

// The red channel of `pixels` (RGBA, or coverage through `colours`) inside `content` (the whole
// image without one).
Plane redPlane(std::span<const uint8_t> pixels, int w, int h, std::optional<png::Box> content,
               uint8_t outsideRed, const png::Palette* colours) {
  Plane p;
  const size_t bpp = colours ? 1 : 4;
  p.Pixels = (pixels.size() + bpp - 1) / bpp;  // a pixel counts when its red byte is there
  p.Outside = outsideRed;
  const int64_t rows =
      w > 0 ? std::min<int64_t>(h, int64_t((p.Pixels + size_t(w) - 1) / size_t(w))) : 0;
  png::Box b = content.value_or(png::Box{0, 0, w, h});
  b = {std::clamp<int64_t>(b.X0, 0, w), std::clamp<int64_t>(b.Y0, 0, rows),
       std::clamp<int64_t>(b.X1, 0, w), std::clamp<int64_t>(b.Y1, 0, rows)};
  if (b.X0 >= b.X1 || b.Y0 >= b.Y1) b = {};
  p.Box = b;
  const size_t bw = size_t(b.X1 - b.X0);
  p.Red.resize(bw * size_t(b.Y1 - b.Y0));
  uint8_t* out = p.Red.data();
  for (int64_t y = b.Y0; y < b.Y1; ++y, out += bw) {
    const size_t first = size_t(y) * size_t(w) + size_t(b.X0);
    const size_t n = std::min(bw, p.Pixels > first ? p.Pixels - first : 0);  // a short last row
    const uint8_t* row = pixels.data() + bpp * first;
    if (colours) {
      for (size_t x = 0; x < n; ++x) out[x] = (*colours)[row[x]][0];
    } else {
      for (size_t x = 0; x < n; ++x) out[x] = row[4 * x];
    }
  }
  return p;
}

}  // namespace

void Guard::Validate(int layerID, std::span<const uint8_t> pixels, std::optional<png::Box> content,
                     uint8_t outsideRed, const png::Palette* colours) {
  if (killed_()) {
    // No more checks: the held copies can go now rather than with the guard.
    std::lock_guard l(lock_);
    for (auto& b : p_) b = Plane{};
    return;
  }
  if (layerID < 1 || layerID > totalLayer) return;
  if (layerID == 1 && totalLayer > 1 &&
      pixels.size() != size_t(W) * size_t(H) * (colours ? 1 : 4)) {
    mlog::Add("Guard", mlog::Error, "Layer size does not match printer resolution");
  }
  const size_t k = size_t(layerID - 1);
  Plane plane;
  try {
    plane = redPlane(pixels, W, H, content, outsideRed,
                     colours);  // outside the lock: it reads the image
  } catch (const std::exception& e) {
    mlog::Add("Guard", mlog::Warning, "Validation failed", e.what());  // compared as absent
  }
  std::lock_guard l(lock_);
  if (stored_[k]) return;  // a layer is validated once
  stored_[k] = 1;
  p_[k] = std::move(plane);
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

namespace guard {

bool overhangCheck(const Plane& lower, const Plane& upper, int width, int height, int size) {
  if (width <= 0 || height <= 0 || size <= 0) return false;
  const int64_t w = width, s = size, cols = w / s, rows = int64_t(height) / s;
  auto at = [w](const Plane& p, int64_t x, int64_t y) -> int {
    if (size_t(y) * size_t(w) + size_t(x) >= p.Pixels) return -1;
    const png::Box& b = p.Box;
    if (x < b.X0 || x >= b.X1 || y < b.Y0 || y >= b.Y1) return p.Outside;
    return p.Red[size_t((y - b.Y0) * (b.X1 - b.X0) + (x - b.X0))];
  };
  // Sectors outside both boxes see only the outside values; when those cannot make an overhang
  // only the sectors meeting a box need a look.
  int64_t sx0 = 0, sy0 = 0, sx1 = cols, sy1 = rows;
  if (!(lower.Outside == 0 && upper.Outside != 0)) {
    png::Box u{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
    for (const png::Box& b : {lower.Box, upper.Box}) {
      if (b.X0 >= b.X1 || b.Y0 >= b.Y1) continue;
      u = {std::min(u.X0, b.X0), std::min(u.Y0, b.Y0), std::max(u.X1, b.X1), std::max(u.Y1, b.Y1)};
    }
    if (u.X0 >= u.X1) return false;
    sx0 = u.X0 / s;
    sy0 = u.Y0 / s;
    sx1 = std::min(cols, (u.X1 + s - 1) / s);
    sy1 = std::min(rows, (u.Y1 + s - 1) / s);
  }
  for (int64_t sy = sy0; sy < sy1; ++sy) {
    for (int64_t sx = sx0; sx < sx1; ++sx) {
      // The sector's last pixel is its furthest; beyond either buffer the sector cannot count.
      if (at(lower, sx * s + s - 1, sy * s + s - 1) < 0 ||
          at(upper, sx * s + s - 1, sy * s + s - 1) < 0) {
        continue;
      }
      bool overhang = true;
      for (int64_t y = sy * s; y < sy * s + s && overhang; ++y) {
        for (int64_t x = sx * s; x < sx * s + s; ++x) {
          if (at(lower, x, y) != 0 || at(upper, x, y) == 0) {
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
