/*
 * Draws opaque RGBA images: a close-up of one feature, and a picture of the whole screen with
 * every feature framed and numbered. Both start from blank and shrink the screen by a whole factor
 * k, so each output pixel stands for a block of up to k x k screen pixels. The close-up colours a
 * block by the highest-ranked pixel in it, while the overview counts the picked layers that light
 * it. Drawing goes through put, which drops points outside the image, so frames and digits may run
 * over an edge.
 */
#include "app/islands/picture.hpp"

#include <algorithm>

namespace islands {

namespace {

// The row number is also the rank: FeaturePicture keeps the highest kind found in a block and uses
// it as the index here, so reordering rows changes which colour wins.
constexpr uint8_t kColours[5][3] = {
    {24, 24, 24},     // empty
    {50, 70, 130},    // lit in the layer below only
    {200, 200, 200},  // lit
    {255, 150, 0},    // unsupported, another feature
    {230, 30, 30},    // unsupported, this feature
};

png::RGBA blank(int64_t w, int64_t h) {
  png::RGBA out{w, h, std::vector<uint8_t>(size_t(w * h) * 4)};
  for (size_t i = 0; i < out.Pix.size(); i += 4) {
    std::copy(kColours[0], kColours[0] + 3, &out.Pix[i]);
    out.Pix[i + 3] = 255;
  }
  return out;
}

void put(png::RGBA& image, int64_t x, int64_t y, const uint8_t (&rgb)[3]) {
  if (x < 0 || y < 0 || x >= image.Width || y >= image.Height) return;
  uint8_t* p = &image.Pix[size_t(y * image.Width + x) * 4];
  p[0] = rgb[0];
  p[1] = rgb[1];
  p[2] = rgb[2];
  p[3] = 255;
}

// Digits 0-9 of three columns and five rows, one bit a dot, rows top first.
constexpr uint16_t kDigits[10] = {0x7B6F, 0x2C97, 0x73E7, 0x73CF, 0x5BC9,
                                  0x79CF, 0x79EF, 0x7249, 0x7BEF, 0x7BCF};

}  // namespace

png::RGBA FeaturePicture(const Screen& s, const Plane& lower, const Plane& upper,
                         const std::vector<int32_t>& labels, int32_t label, png::Box box,
                         int side) {
  // The margin is the largest of 5 / PixelX pixels and half the box's width or height. With PixelX
  // 0.05 and a box of 300 x 80 pixels it is max(100, 150, 40) = 150. The floor of 1e-6 prevents a
  // division by zero.
  const int64_t margin = std::max<int64_t>(
      {int64_t(5.0 / std::max(s.PixelX, 1e-6)), (box.X1 - box.X0) / 2, (box.Y1 - box.Y0) / 2});
  // Clamping to the screen keeps the index y * Width + x below from reaching outside the planes
  // and labels.
  const png::Box c{std::max<int64_t>(box.X0 - margin, 0), std::max<int64_t>(box.Y0 - margin, 0),
                   std::min(box.X1 + margin, s.Width), std::min(box.Y1 + margin, s.Height)};
  const int64_t cw = c.X1 - c.X0, ch = c.Y1 - c.Y0;
  // Rounded up so the longest side fits: 1000 pixels with side 400 give k = 3 and 334 output
  // pixels. The minimum of 1 means a small crop is never enlarged.
  const int64_t k = std::max<int64_t>(1, (std::max(cw, ch) + side - 1) / std::max(side, 1));
  png::RGBA out = blank((cw + k - 1) / k, (ch + k - 1) / k);
  for (int64_t oy = 0; oy < out.Height; ++oy) {
    for (int64_t ox = 0; ox < out.Width; ++ox) {
      int best = 0;
      // Nothing outranks 4, so the remaining rows of the block are skipped once it is found. The
      // min with Y1 and X1 cuts short the last blocks when the crop is not a multiple of k.
      for (int64_t y = c.Y0 + oy * k; y < std::min(c.Y0 + (oy + 1) * k, c.Y1) && best < 4; ++y) {
        for (int64_t x = c.X0 + ox * k; x < std::min(c.X0 + (ox + 1) * k, c.X1); ++x) {
          const size_t i = size_t(y * s.Width + x);
          int kind = 0;
          if (labels[i] == label)
            kind = 4;
          else if (upper[i] != 0 && lower[i] == 0)
            kind = 3;
          else if (upper[i] != 0)
            kind = 2;
          else if (lower[i] != 0)
            kind = 1;
          best = std::max(best, kind);
        }
      }
      put(out, ox, oy, kColours[best]);
    }
  }
  return out;
}

void DrawNumber(png::RGBA& image, int64_t x, int64_t y, int n, int scale, const uint8_t (&rgb)[3]) {
  const std::string text = std::to_string(n);
  for (size_t d = 0; d < text.size(); ++d) {
    // Bit 14 is the top left dot and bit 0 the bottom right. For 0, 0x7B6F reads 111 101 101 101
    // 111 from the top row down.
    const uint16_t bits = kDigits[text[d] - '0'];
    for (int row = 0; row < 5; ++row) {
      for (int col = 0; col < 3; ++col) {
        if (!(bits >> (14 - row * 3 - col) & 1)) continue;
        for (int dy = 0; dy < scale; ++dy) {
          for (int dx = 0; dx < scale; ++dx) {
            // Digits advance by 4 * scale: three columns of dots and one empty column between
            // them.
            put(image, x + int64_t(d) * 4 * scale + col * scale + dx, y + row * scale + dy, rgb);
          }
        }
      }
    }
  }
}

void DrawFrame(png::RGBA& image, png::Box b, int thick, const uint8_t (&rgb)[3]) {
  for (int t = 1; t <= thick; ++t) {
    // Ring t lies t pixels outside the box. X1 and Y1 are exclusive, so the last inside pixel is
    // X1 - 1 and the right side of the ring falls on X1 - 1 + t.
    for (int64_t x = b.X0 - t; x < b.X1 + t; ++x) {
      put(image, x, b.Y0 - t, rgb);
      put(image, x, b.Y1 - 1 + t, rgb);
    }
    for (int64_t y = b.Y0 - t; y < b.Y1 + t; ++y) {
      put(image, b.X0 - t, y, rgb);
      put(image, b.X1 - 1 + t, y, rgb);
    }
  }
}

status::Result<png::RGBA> Overview(const Screen& s, int64_t layerCount,
                                   const std::vector<Feature>& features, const LayerSource& layers,
                                   int samples, int side) {
  if (s.Width <= 0 || s.Height <= 0) return status::Fail("the screen has no pixels");
  const int64_t k = std::max<int64_t>(1, (std::max(s.Width, s.Height) + side - 1) / side);
  const int64_t w = (s.Width + k - 1) / k, h = (s.Height + k - 1) / k;
  std::vector<int64_t> picked;
  // Spreads the samples evenly over layers 1 to layerCount, both ends included: 5 samples of 101
  // layers pick 1, 26, 51, 76 and 101. A single sample is handled apart because samples - 1 would
  // then divide by zero.
  for (int i = 0; i < samples && layerCount > 0; ++i) {
    picked.push_back(samples == 1 ? 1 : 1 + (layerCount - 1) * i / (samples - 1));
  }
  for (const Feature& f : features) picked.push_back(f.FirstLayer);
  // unique drops only neighbouring duplicates, hence the sort. A layer left in twice would count
  // twice in lit; 5 samples of 3 layers, for instance, pick 1, 1, 2, 2, 3.
  std::sort(picked.begin(), picked.end());
  picked.erase(std::unique(picked.begin(), picked.end()), picked.end());

  // How many of the picked layers light each shrunk pixel: the taller the part, the brighter.
  std::vector<uint16_t> lit(size_t(w * h));
  // Maps each screen column to its shrunk column once, sparing a division for every pixel of every
  // layer.
  std::vector<uint32_t> column(size_t(s.Width));
  for (int64_t x = 0; x < s.Width; ++x) column[size_t(x)] = uint32_t(x / k);
  for (int64_t n : picked) {
    auto p = layers(n);
    if (!p) return std::unexpected(p.error());
    if (p->size() != size_t(s.Width * s.Height)) {
      return status::Fail("layer " + std::to_string(n) + " is not of the screen's size");
    }
    // Holds 0 or 1 per block for this layer alone, so a block adds one to lit however many of its
    // pixels are lit.
    std::vector<uint8_t> seen(lit.size());
    for (int64_t y = 0; y < s.Height; ++y) {
      const uint8_t* row = p->data() + y * s.Width;
      uint8_t* out = seen.data() + (y / k) * w;
      for (int64_t x = 0; x < s.Width; ++x) out[column[size_t(x)]] |= row[x] != 0;
    }
    for (size_t i = 0; i < lit.size(); ++i) lit[i] = uint16_t(lit[i] + seen[i]);
  }
  png::RGBA out = blank(w, h);
  // At least 1, so that a screen with nothing lit does not divide by zero.
  const int most = std::max<int>(1, *std::max_element(lit.begin(), lit.end()));
  for (size_t i = 0; i < lit.size(); ++i) {
    if (lit[i] == 0) continue;
    // Scales the count to at most 240: with most = 10, one layer gives 105 and ten give 240. Unlit
    // blocks are skipped and keep the darker background.
    const uint8_t v = uint8_t(90 + 150 * lit[i] / most);
    const uint8_t grey[3] = {v, v, v};
    put(out, int64_t(i) % w, int64_t(i) / w, grey);
  }
  for (const Feature& f : features) {
    const auto& colour = f.Type == Kind::Island ? kColours[4] : kColours[3];
    // Rounds the start down and the end up so the frame encloses the whole feature: with k = 4,
    // columns 5 to 9 become 1 to 3.
    const png::Box b{f.Pixels.X0 / k, f.Pixels.Y0 / k, (f.Pixels.X1 + k - 1) / k,
                     (f.Pixels.Y1 + k - 1) / k};
    DrawFrame(out, b, 2, colour);
    // The digits are 15 pixels tall (five rows at scale 3). They go above the two-pixel frame with
    // a small gap, or below it when the image's top edge leaves too little room.
    const int64_t labelY = b.Y0 - 4 - 15 >= 0 ? b.Y0 - 4 - 15 : b.Y1 + 3;
    DrawNumber(out, b.X0, labelY, f.Id, 3, colour);
  }
  return out;
}

}  // namespace islands
