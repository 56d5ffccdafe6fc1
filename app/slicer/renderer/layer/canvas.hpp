// The layer image and the drawing operations the layer drawer needs on it: anti-aliased
// (coverage) fill and stroke of closed paths through AGG, and one-pixel Bresenham lines.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "app/slicer/renderer/img/pixels.hpp"
#include "app/slicer/renderer/img/png/png.hpp"
#include "app/slicer/renderer/poly/poly.hpp"

namespace layer {

struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

// An RGBA image of Width × Height pixels, rows top to bottom, 4 bytes a pixel.
class Canvas {
 public:
  Canvas() = default;
  // Every pixel set to `background` (alpha included).
  Canvas(int width, int height, Color background);

  // Offers a finished image to the next canvas of the same size and background, which then
  // clears only `touched` instead of every pixel. The caller vouches that every pixel outside
  // `touched` holds `background`. A few images are kept; the rest are freed.
  static void Recycle(img::Pixels pix, int width, int height, Color background,
                      png::Box touched) noexcept;
  // Frees the kept images (after a job, so an idle process holds no screens).
  static void ReleaseRecycled() noexcept;

  int Width() const { return width_; }
  int Height() const { return height_; }
  img::Pixels& Pix() { return pix_; }
  const img::Pixels& Pix() const { return pix_; }

  // A box holding every pixel FillPath and Line have changed since construction (empty when
  // none); outside it the pixels still hold the background, unless Pix() was written directly.
  png::Box Touched() const { return touched_; }

  // Pixel (x, y); transparent black outside the image.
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

  int width_ = 0, height_ = 0;
  img::Pixels pix_;
  png::Box touched_;
};

}  // namespace layer
