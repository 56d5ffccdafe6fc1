// The dimmable positions with reference 255 are the pixels whose (2w + 1)^2 square is all at 255
// in red, inside the search's sector grid. With reference 255 the sector test adds nothing (a
// passing pixel's square covers its whole h x h sector, h <= w), so the search is an erosion:
// a run of 255 along the row, then a run of such rows down the column, each O(1) per pixel.
#include "app/slicer/renderer/infill/hollow.hpp"

#include <algorithm>
#include <cstring>

namespace infill {

Counter::Counter(int64_t width, int64_t height, int64_t cap)
    : width_(width), height_(height), cap_(uint8_t(cap)), plane_(size_t(width * height), 0) {}

void Counter::Update(const Layer& layer) {
  const Box& c = layer.Content;
  const size_t w = size_t(width_);
  // Outside the layer's box nothing is solid: clear what the last box left there.
  for (int64_t y = nonZero_.Y0; y < nonZero_.Y1; ++y) {
    uint8_t* row = &plane_[size_t(y) * w];
    if (c.Empty() || y < c.Y0 || y >= c.Y1) {
      std::memset(row + nonZero_.X0, 0, size_t(nonZero_.Width()));
      continue;
    }
    if (nonZero_.X0 < c.X0)
      std::memset(row + nonZero_.X0, 0, size_t(std::min(nonZero_.X1, c.X0) - nonZero_.X0));
    if (nonZero_.X1 > c.X1) {
      const int64_t from = std::max(nonZero_.X0, c.X1);
      std::memset(row + from, 0, size_t(nonZero_.X1 - from));
    }
  }
  nonZero_ = c;
  if (c.Empty()) return;
  const size_t bw = size_t(c.Width());
  const uint8_t cap = cap_;
  for (int64_t y = c.Y0; y < c.Y1; ++y) {
    uint8_t* count = &plane_[size_t(y) * w + size_t(c.X0)];
    const uint8_t* red = &layer.Pix[size_t(y - c.Y0) * bw * 4];
    for (size_t x = 0; x < bw; ++x) {
      const uint8_t n = count[x];
      count[x] = red[4 * x] == 0 ? 0 : uint8_t(n + (n != cap));
    }
  }
}

std::vector<uint8_t> Hollowable(std::span<const uint8_t> below, std::span<const uint8_t> above,
                                int64_t width, Box box, uint8_t bottomCap, uint8_t topCap) {
  std::vector<uint8_t> flags(size_t(std::max<int64_t>(box.Width(), 0)) *
                             size_t(std::max<int64_t>(box.Height(), 0)));
  const size_t bw = size_t(std::max<int64_t>(box.Width(), 0));
  for (int64_t y = box.Y0; y < box.Y1; ++y) {
    const size_t at = size_t(y) * size_t(width) + size_t(box.X0);
    const uint8_t* b = &below[at];
    const uint8_t* a = &above[at];
    uint8_t* f = &flags[size_t(y - box.Y0) * bw];
    for (size_t x = 0; x < bw; ++x) f[x] = (b[x] == bottomCap) & (a[x] == topCap);
  }
  return flags;
}

size_t hatchBox(uint8_t* pix, size_t stride, Box box, int width, int height, int wall,
                std::span<const uint8_t> hollowable, std::span<const uint8_t> pattern) {
  const int64_t h = std::max(wall / 2, 1);
  const int64_t w = wall / 2 >= 1 ? wall : 1;
  const int64_t span = 2 * w + 1;
  const int64_t xEnd = h * (width / h - 2), yEnd = h * (height / h - 2);
  // Positions: inside the sector grid, with the whole square inside the box.
  const int64_t xa = std::max(3 * h, box.X0 + w), xb = std::min(xEnd, box.X1 - w);
  const int64_t ya = std::max(3 * h, box.Y0 + w), yb = std::min(yEnd, box.Y1 - w);
  if (xa >= xb || ya >= yb) return 0;
  size_t taken = 0;
  const size_t W = size_t(width), cols = size_t(xb - xa);
  std::vector<int32_t> len(cols + size_t(2 * w));  // run of 255 ending at x, from xa - w
  std::vector<int32_t> run(cols, 0);               // rows passing the row test, ending here
  for (int64_t y = ya - w; y < yb + w; ++y) {
    const uint8_t* row = pix + size_t(y - box.Y0) * stride + size_t(xa - w - box.X0) * 4;
    int32_t n = 0;
    for (size_t i = 0; i < len.size(); ++i) {
      n = row[4 * i] == 255 ? n + 1 : 0;
      len[i] = n;
    }
    // Pixel xa + j passes along the row when the run ending at xa + j + w is at least 2w + 1.
    for (size_t j = 0; j < cols; ++j) run[j] = len[j + size_t(2 * w)] >= span ? run[j] + 1 : 0;
    const int64_t cy = y - w;  // the row whose squares are complete
    if (cy < ya) continue;
    uint8_t* out = pix + size_t(cy - box.Y0) * stride + size_t(xa - box.X0) * 4;
    const uint8_t* f = &hollowable[size_t(cy - box.Y0) * size_t(box.Width()) + size_t(xa - box.X0)];
    const uint8_t* p = &pattern[(size_t(cy) * W + size_t(xa)) * 4];
    for (size_t j = 0; j < cols; ++j) {
      if (run[j] < span || !f[j]) continue;
      out[4 * j] = p[4 * j];
      out[4 * j + 1] = p[4 * j + 1];
      out[4 * j + 2] = p[4 * j + 2];
      ++taken;
    }
  }
  return taken;
}

}  // namespace infill
