#include "app/slicer/renderer/elephant/elephant.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace elephant {

namespace {

constexpr uint8_t kMark = 127;

// One line of `n` pixels: pixel i's value (red, or a coverage byte) at value[i · valueStep], its
// mark at mark[i · markStep].
void scanLine(const uint8_t* value, ptrdiff_t valueStep, uint8_t* mark, ptrdiff_t markStep, int n,
              int wall) {
  uint8_t prev = 0;
  bool marking = false;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    const uint8_t red = value[valueStep * i];
    if (red == 0) {
      marking = false;
      count = 0;
    } else {
      if (prev == 0) {
        marking = true;
        count = 0;
      }
      if (marking) {
        mark[markStep * i] = kMark;
        if (++count >= wall + 1) marking = false;
      }
    }
    prev = red;
  }
}

// The same on RGBA pixels, alpha serving as the mark: `n` pixels from pixel `start`, `step`
// pixels apart.
void scanLine(uint8_t* pix, ptrdiff_t start, ptrdiff_t step, int n, int wall) {
  uint8_t* p = pix + 4 * start;
  scanLine(p, 4 * step, p + 3, 4 * step, n, wall);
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
// column after another, walking memory in order instead of one pixel per cache line. Pixel
// (x, y)'s value is at value[bpp · (y · stride + x)], its mark at mark[markBpp · (y · markStride
// + x)].
void scanColumns(const uint8_t* value, size_t bpp, size_t stride, uint8_t* mark, size_t markBpp,
                 size_t markStride, int width, int height, int wall, bool down) {
  const size_t w = size_t(width);
  std::vector<uint8_t> prev(w, 0), marking(w, 0);
  std::vector<int> count(w, 0);
  for (int i = 0; i < height; ++i) {
    const size_t y = size_t(down ? i : height - 1 - i);
    const uint8_t* row = value + bpp * y * stride;
    uint8_t* marks = mark + markBpp * y * markStride;
    for (size_t x = 0; x < w; ++x) {
      const uint8_t red = row[bpp * x];
      if (red == 0) {
        marking[x] = 0;
        count[x] = 0;
      } else {
        if (prev[x] == 0) {
          marking[x] = 1;
          count[x] = 0;
        }
        if (marking[x]) {
          marks[markBpp * x] = kMark;
          if (++count[x] >= wall + 1) marking[x] = 0;
        }
      }
      prev[x] = red;
    }
  }
}

void scanColumns(uint8_t* origin, int width, int height, int stride, int wall, bool down) {
  scanColumns(origin, 4, size_t(stride), origin + 3, 4, size_t(stride), width, height, wall, down);
}
}  // namespace

void scanTTB(int width, int height, int wall, std::span<uint8_t> pixels) {
  if (fits(width, height, pixels)) scanColumns(pixels.data(), width, height, width, wall, true);
}

void scanBTT(int width, int height, int wall, std::span<uint8_t> pixels) {
  if (fits(width, height, pixels)) scanColumns(pixels.data(), width, height, width, wall, false);
}

void Dimming(const Settings& s, int layer, std::span<uint8_t> pixels, const png::Box* only,
             int bytesPerPixel) {
  const int width = s.Width, height = s.Height, wall = s.Wall, type = s.Type;
  const float amount = s.Amount;
  if (type == 0 || wall == 0 || layer > s.Limit) return;
  if (bytesPerPixel != 1 && bytesPerPixel != 4) return;
  const size_t bpp = size_t(bytesPerPixel);
  if (width <= 0 || height <= 0 || pixels.size() / bpp / size_t(width) < size_t(height)) return;
  const int64_t w = width, h = height;
  png::Box r{0, 0, w, h};
  if (only) {
    r = {std::clamp<int64_t>(only->X0, 0, w), std::clamp<int64_t>(only->Y0, 0, h),
         std::clamp<int64_t>(only->X1, 0, w), std::clamp<int64_t>(only->Y1, 0, h)};
    if (r.Empty()) return;
  }
  // The box as an image of its own, rows `width` pixels apart: the scans start and end where red
  // is 0 anyway. RGBA pixels keep their marks in alpha, a coverage plane in a plane of the box's.
  const int bw = int(r.Width()), bh = int(r.Height());
  uint8_t* origin = pixels.data() + bpp * (size_t(r.Y0) * size_t(width) + size_t(r.X0));
  std::vector<uint8_t> planeMarks(bpp == 1 ? size_t(bw) * size_t(bh) : 0, 0);
  uint8_t* marks = bpp == 1 ? planeMarks.data() : origin + 3;
  const size_t markStride = bpp == 1 ? size_t(bw) : size_t(width);
  const ptrdiff_t step = ptrdiff_t(bpp);
  for (int y = 0; y < bh; ++y) {
    const uint8_t* first = origin + bpp * size_t(y) * size_t(width);
    uint8_t* firstMark = marks + bpp * size_t(y) * markStride;
    const ptrdiff_t last = ptrdiff_t(bpp) * (bw - 1);
    scanLine(first, step, firstMark, step, bw, wall);
    scanLine(first + last, -step, firstMark + last, -step, bw, wall);
  }
  for (bool down : {true, false})
    scanColumns(origin, bpp, size_t(width), marks, bpp, markStride, bw, bh, wall, down);
  const float factor = amount / 255.0f;
  const int layerOdd = ((layer % 2) + 2) % 2;
  for (int yy = int(r.Y0); yy < int(r.Y1); ++yy) {
    const uint8_t* rowMarks = marks + bpp * size_t(yy - r.Y0) * markStride;
    for (int xx = int(r.X0); xx < int(r.X1); ++xx) {
      if (rowMarks[bpp * size_t(xx - r.X0)] != kMark) continue;
      const size_t p = size_t(yy) * size_t(width) + size_t(xx);
      uint8_t* px = &pixels[bpp * p];
      const size_t y = size_t(yy);
      float f = factor;
      if (type == 1 && ((p % 2 == 1) != (int(y % 2) != layerOdd))) f = 1;
      const size_t channels = bpp == 1 ? 1 : 3;
      for (size_t c = 0; c < channels; ++c)
        px[c] = uint8_t(std::clamp(float(px[c]) * f, 0.0f, 255.0f));
      if (bpp == 4) px[3] = 255;
    }
  }
}

}  // namespace elephant
