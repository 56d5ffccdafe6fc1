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
  if (comparedBelow_[i] && comparedAbove_[i]) img::Pixels().swap(p_[i]);
}

void Guard::Validate(int layerID, img::Pixels pixels) {
  if (killed_()) {
    // No more checks: the held buffers can go now rather than with the guard.
    std::lock_guard l(lock_);
    for (auto& b : p_) img::Pixels().swap(b);
    return;
  }
  if (layerID < 1 || layerID > totalLayer) return;
  if (layerID == 1 && totalLayer > 1 && pixels.size() != size_t(W) * size_t(H) * 4) {
    mlog::Add("Guard", mlog::Error, "Layer size does not match printer resolution");
  }
  const size_t k = size_t(layerID - 1);
  std::lock_guard l(lock_);
  if (stored_[k]) return;  // a layer is validated once
  stored_[k] = 1;
  p_[k] = std::move(pixels);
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
