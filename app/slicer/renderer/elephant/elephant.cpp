#include "app/slicer/renderer/elephant/elephant.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace elephant {

namespace {

constexpr uint8_t kMark = 127;

// One line of `n` pixels starting at pixel `start`, advancing `step` pixels.
void scanLine(uint8_t* pix, ptrdiff_t start, ptrdiff_t step, int n, int wall) {
  uint8_t prev = 0;
  bool marking = false;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    uint8_t* p = pix + 4 * (start + step * i);
    const uint8_t red = p[0];
    if (red == 0) {
      marking = false;
      count = 0;
    } else {
      if (prev == 0) {
        marking = true;
        count = 0;
      }
      if (marking) {
        p[3] = kMark;
        if (++count >= wall + 1) marking = false;
      }
    }
    prev = red;
  }
}

bool fits(int width, int height, std::span<uint8_t> pixels) {
  return width > 0 && height > 0 && pixels.size() / 4 / size_t(width) >= size_t(height);
}

}  // namespace

void scanLTR(int width, int height, int wall, std::span<uint8_t> pixels) {
  if (!fits(width, height, pixels)) return;
  for (int y = 0; y < height; ++y) scanLine(pixels.data(), ptrdiff_t(y) * width, 1, width, wall);
}

void scanRTL(int width, int height, int wall, std::span<uint8_t> pixels) {
  if (!fits(width, height, pixels)) return;
  for (int y = 0; y < height; ++y)
    scanLine(pixels.data(), ptrdiff_t(y) * width + width - 1, -1, width, wall);
}

namespace {

// Columns are scanned all at once, row by row, each with its own state: the same marks as one
// column after another, walking memory in order instead of one pixel per cache line.
void scanColumns(uint8_t* origin, int width, int height, int stride, int wall, bool down) {
  const size_t w = size_t(width);
  std::vector<uint8_t> prev(w, 0), marking(w, 0);
  std::vector<int> count(w, 0);
  for (int i = 0; i < height; ++i) {
    const int y = down ? i : height - 1 - i;
    uint8_t* row = origin + 4 * size_t(y) * size_t(stride);
    for (size_t x = 0; x < w; ++x) {
      uint8_t* p = row + 4 * x;
      const uint8_t red = p[0];
      if (red == 0) {
        marking[x] = 0;
        count[x] = 0;
      } else {
        if (prev[x] == 0) {
          marking[x] = 1;
          count[x] = 0;
        }
        if (marking[x]) {
          p[3] = kMark;
          if (++count[x] >= wall + 1) marking[x] = 0;
        }
      }
      prev[x] = red;
    }
  }
}
}  // namespace

void scanTTB(int width, int height, int wall, std::span<uint8_t> pixels) {
  if (fits(width, height, pixels)) scanColumns(pixels.data(), width, height, width, wall, true);
}

void scanBTT(int width, int height, int wall, std::span<uint8_t> pixels) {
  if (fits(width, height, pixels)) scanColumns(pixels.data(), width, height, width, wall, false);
}

void Dimming(int width, int height, int layer, int wall, int limit, int type, float amount, uint8_t,
             uint8_t, uint8_t, uint8_t, std::span<uint8_t> pixels, const png::Box* only) {
  if (type == 0 || wall == 0 || layer > limit || !fits(width, height, pixels)) return;
  const int64_t w = width, h = height;
  png::Box r{0, 0, w, h};
  if (only) {
    r = {std::clamp<int64_t>(only->X0, 0, w), std::clamp<int64_t>(only->Y0, 0, h),
         std::clamp<int64_t>(only->X1, 0, w), std::clamp<int64_t>(only->Y1, 0, h)};
    if (r.Empty()) return;
  }
  // The box as an image of its own, rows `width` pixels apart: the scans start and end where red
  // is 0 anyway.
  const int bw = int(r.Width()), bh = int(r.Height());
  uint8_t* origin = pixels.data() + 4 * (size_t(r.Y0) * size_t(width) + size_t(r.X0));
  for (int y = 0; y < bh; ++y) {
    scanLine(origin, ptrdiff_t(y) * width, 1, bw, wall);
    scanLine(origin, ptrdiff_t(y) * width + bw - 1, -1, bw, wall);
  }
  scanColumns(origin, bw, bh, width, wall, true);
  scanColumns(origin, bw, bh, width, wall, false);
  const float factor = amount / 255.0f;
  const int layerOdd = ((layer % 2) + 2) % 2;
  for (int yy = r.Y0; yy < r.Y1; ++yy) {
    for (int xx = r.X0; xx < r.X1; ++xx) {
      const size_t p = size_t(yy) * size_t(width) + size_t(xx);
      uint8_t* px = &pixels[4 * p];
      if (px[3] != kMark) continue;
      const size_t y = size_t(yy);
      float f = factor;
      if (type == 1 && ((p % 2 == 1) != (int(y % 2) != layerOdd))) f = 1;
      for (int c = 0; c < 3; ++c) px[c] = uint8_t(std::clamp(float(px[c]) * f, 0.0f, 255.0f));
      px[3] = 255;
    }
  }
}

}  // namespace elephant
