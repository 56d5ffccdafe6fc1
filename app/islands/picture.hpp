// Drawing the report's pictures (package-private).
#pragma once

#include <cstdint>
#include <vector>

#include "app/islands/islands.hpp"

namespace islands {

// The upper layer around `box` (with a margin), at most `side` pixels on its longest side: the
// pixels labelled `label` in red, other unsupported pixels orange, lit pixels light grey, pixels
// lit only in the layer below dark blue. A block of pixels shrunk into one shows the first of
// these that it holds.
png::RGBA FeaturePicture(const Screen& s, const Plane& lower, const Plane& upper,
                         const std::vector<int32_t>& labels, int32_t label, png::Box box, int side);

// Draws the decimal number `n` with its top-left corner at (x, y), `scale` pixels a dot.
void DrawNumber(png::RGBA& image, int64_t x, int64_t y, int n, int scale, const uint8_t (&rgb)[3]);

// A frame `thick` pixels wide just outside [x0, x1) × [y0, y1), clipped to the image.
void DrawFrame(png::RGBA& image, png::Box b, int thick, const uint8_t (&rgb)[3]);

}  // namespace islands
