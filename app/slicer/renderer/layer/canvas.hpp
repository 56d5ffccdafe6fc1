// The layer image and the drawing operations the layer drawer needs on it: anti-aliased
// (coverage) fill and stroke of closed paths through AGG, and one-pixel Bresenham lines. An image
// is either RGBA or, when the layer's two colours allow it, a coverage plane of one byte a pixel
// that is coloured only when written (a quarter of the memory traffic).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "app/img/pixels.hpp"
#include "app/png/png.hpp"
#include "app/slicer/renderer/poly/poly.hpp"

namespace layer {

struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

// Whether a layer drawn in `fill` on `blank` can be kept as coverage: both opaque, different,
// and each of R, G, B either the same in both or 0 in one and 255 in the other. Blending then
// works on every channel as on the coverage value (or its complement), so the coverage plane
// coloured through CoveragePalette equals the RGBA image pixel for pixel.
bool CoverageFits(Color fill, Color blank);

// The colour of each coverage value 0 (blank) … 255 (fill), for colours CoverageFits accepts.
png::Palette CoveragePalette(Color fill, Color blank);

// An image of Width × Height pixels, rows top to bottom: RGBA (4 bytes a pixel), or coverage
// (1 byte a pixel: 0 the blank colour, 255 the fill colour).
class Canvas {
 public:
  Canvas() = default;
  // RGBA: every pixel set to `background` (alpha included).
  Canvas(int width, int height, Color background);
  // Coverage of `fill` over `blank` (CoverageFits must hold): every value 0. The drawing
  // operations then take only these two colours.
  static Canvas Coverage(int width, int height, Color fill, Color blank);

  // Offers a finished image to the next canvas of the same size, kind and background, which
  // then clears only `touched` instead of every pixel. The caller vouches that every pixel
  // outside `touched` holds the background (value 0 for coverage, `background` for RGBA;
  // coverage images pass `bytesPerPixel` 1). A few images are kept; the rest are freed.
  static void Recycle(img::Pixels pix, int width, int height, Color background, png::Box touched,
                      int bytesPerPixel = 4) noexcept;
  // Frees the kept images (after a job, so an idle process holds no screens).
  static void ReleaseRecycled() noexcept;

  int Width() const { return width_; }
  int Height() const { return height_; }
  // 4 for RGBA, 1 for coverage.
  int BytesPerPixel() const { return coverage_ ? 1 : 4; }
  bool IsCoverage() const { return coverage_; }
  img::Pixels& Pix() { return pix_; }
  const img::Pixels& Pix() const { return pix_; }

  // A box holding every pixel FillPath and Line have changed since construction (empty when
  // none); outside it the pixels still hold the background, unless Pix() was written directly.
  png::Box Touched() const { return touched_; }
  // Widens a non-empty Touched() by `by` pixels on every side (within the image), for changes
  // made through Pix() that stay that close to what was drawn.
  void Widen(int64_t by);

  // Pixel (x, y) as a colour; transparent black outside the image.
  Color At(int64_t x, int64_t y) const;

  // Fills the closed path through `points` with the even-odd rule, compositing `fill` by
  // each pixel's exactly covered fraction. With lineWidth > 0 the outline is then stroked with
  // `stroke`, lineWidth / 2 on each side (round joins), with the non-zero rule.
  void FillPath(std::span<const poly::Point> points, Color fill, double lineWidth = 0,
                Color stroke = {});

  // One-pixel line from (x0, y0) to (x1, y1) in `c`, written straight into the image (no
  // blending); pixels outside the image are skipped.
  void Line(int64_t x0, int64_t y0, int64_t x1, int64_t y1, Color c);

 private:
  // Widens Touched() by the inclusive pixel range x0 … x1, y0 … y1 plus one pixel of slack.
  void touch(int64_t x0, int64_t y0, int64_t x1, int64_t y1);
  // A coverage canvas's value for `c`: 255 for the fill colour, 0 for anything else (blank).
  uint8_t coverageOf(Color c) const { return c == fill_ ? 255 : 0; }
  template <typename PixFmt, typename Colour>
  void fillPath(std::span<const poly::Point> points, Colour fill, double lineWidth, Colour stroke,
                int bytesPerPixel);

  int width_ = 0, height_ = 0;
  bool coverage_ = false;
  Color fill_, blank_;  // coverage only
  img::Pixels pix_;
  png::Box touched_;
};

}  // namespace layer
