#include "app/slicer/renderer/guard/guard.hpp"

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
      handover_(totalLayer, firstLayer, std::move(killed)) {}

std::vector<int> Guard::Faulty() const {
  std::lock_guard l(faultyLock_);
  return faulty_;
}

void Guard::Validate(int layerID, std::span<uint8_t> pixels) {
  if (handover_.Killed() || layerID < 1 || layerID > totalLayer) return;
  if (layerID == 1 && totalLayer > 1 && pixels.size() != size_t(W) * size_t(H) * 4) {
    mlog::Add("Guard", mlog::Error, "Layer size does not match printer resolution");
  }
  handover_.Run(layerID, pixels, [&](std::span<uint8_t> lower, std::span<uint8_t> upper) {
    try {
      if (overhangCheck(lower, upper, W, H, Res)) {
        std::lock_guard l(faultyLock_);
        faulty_.push_back(layerID + 1);
      }
    } catch (const std::exception& e) {
      mlog::Add("Guard", mlog::Warning, "Validation failed", e.what());
    }
  });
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
