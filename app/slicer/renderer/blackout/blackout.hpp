// A small stroke canvas: an RGBA image and a pen bound to it, for drawing infill patterns with
// anti-aliased lines. Each Image is its own state, so any number may draw at once.
#pragma once

#include <cstdint>

#include "app/img/pixels.hpp"

namespace blackout {

struct Color {
  uint8_t R = 0, G = 0, B = 0, A = 0;
};

class Image {
 public:
  img::Pixels Dest;  // RGBA, rows top to bottom
  int Width = 0;
  int Height = 0;
  Color Stroke;  // fill colour with alpha 255
  double LineWidth = 0;

  // Strokes the segment (x0, y0)-(x1, y1) in pixels, `size` wide (half on each side), with round
  // ends so that segments meeting at a corner join without a notch. Anti-aliased by coverage.
  // A size of 0 or less draws nothing.
  void Line(double size, double x0, double y0, double x1, double y1);
};

// A width x height canvas filled with `blank`, stroking in `fill` with alpha 255. Sizes below 0
// count as 0. Throws std::bad_alloc when the image does not fit in memory.
Image NewColor(int width, int height, Color fill, Color blank);

}  // namespace blackout
