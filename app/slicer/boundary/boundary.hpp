// The model's bounding box in millimetres, and the pixel offsets that place the model on the
// build plate image.
#pragma once

#include <cstdint>

namespace boundary {

// Pixel offsets for the conversion from model millimetres to image pixels.
struct Offsets {
  float XOffset = 0;
  float YOffset = 0;
};

// Axis-aligned model bounds in mm. A zero-valued box is what a record reads when nothing is
// known; use NewBoundaries() to start an accumulation with Update.
struct Boundaries {
  float Xmin = 0;
  float Xmax = 0;
  float Ymin = 0;
  float Ymax = 0;
  float Zmin = 0;
  float Zmax = 0;

  // Widens the box to include (x, y, z); each bound is compared on its own, strictly, so a
  // NaN coordinate leaves the box unchanged.
  void Update(float x, float y, float z);

  // Places the box for the layer images (rows run upward from the bottom edge): the returned
  // offsets satisfy pixel x = x / xPixelSize + XOffset, pixel y = YOffset - y / yPixelSize.
  // positionMode 2 puts the model origin at the bottom-left corner, 1 at the image centre, any
  // other value centres the box; rotate 1 centres it on an image turned by 90 degrees.
  // Pixel sizes in mm per pixel, pHeight and pWidth in pixels. Computed in double precision.
  Offsets OffsetCalc3D(uint8_t positionMode, double xPixelSize, double yPixelSize, int pHeight,
                       int pWidth, uint8_t rotate) const;

  // The same placement for images whose rows run downward (SVG layer stacks): mode 2 gives
  // (0, 0), mode 1 the integer image centre with a negated Y, other modes centre the box.
  Offsets OffsetCalc(uint8_t positionMode, double xPixelSize, double yPixelSize, int pHeight,
                     int pWidth, uint8_t rotate) const;
};

// A box ready for accumulation: mins at the largest single-precision value, maxes at its negative.
Boundaries NewBoundaries();

}  // namespace boundary
