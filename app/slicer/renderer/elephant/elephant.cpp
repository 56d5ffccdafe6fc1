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
void scanColumns(int width, int height, int wall, std::span<uint8_t> pixels, bool down) {
  if (!fits(width, height, pixels)) return;
  const size_t w = size_t(width);
  std::vector<uint8_t> prev(w, 0), marking(w, 0);
  std::vector<int> count(w, 0);
  for (int i = 0; i < height; ++i) {
    const int y = down ? i : height - 1 - i;
    uint8_t* row = pixels.data() + 4 * size_t(y) * w;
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
  scanColumns(width, height, wall, pixels, true);
}

void scanBTT(int width, int height, int wall, std::span<uint8_t> pixels) {
  scanColumns(width, height, wall, pixels, false);
}

void Dimming(int width, int height, int layer, int wall, int limit, int type, float amount, uint8_t,
             uint8_t, uint8_t, uint8_t, std::span<uint8_t> pixels) {
  if (type == 0 || wall == 0 || layer > limit || !fits(width, height, pixels)) return;
  scanLTR(width, height, wall, pixels);
  scanRTL(width, height, wall, pixels);
  scanTTB(width, height, wall, pixels);
  scanBTT(width, height, wall, pixels);
  const float factor = amount / 255.0f;
  const int layerOdd = ((layer % 2) + 2) % 2;
  const size_t n = size_t(width) * size_t(height);
  for (size_t p = 0; p < n; ++p) {
    uint8_t* px = &pixels[4 * p];
    if (px[3] != kMark) continue;
    const size_t y = p / size_t(width);
    float f = factor;
    if (type == 1 && ((p % 2 == 1) != (int(y % 2) != layerOdd))) f = 1;
    for (int c = 0; c < 3; ++c) px[c] = uint8_t(std::clamp(float(px[c]) * f, 0.0f, 255.0f));
    px[3] = 255;
  }
}

}  // namespace elephant
