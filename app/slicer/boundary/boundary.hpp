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

// A point of a layer image in pixels.
struct Pixel {
  float X = 0;
  float Y = 0;
};

// The screen's rotation code: 0, 1, 2 or 3 quarter turns, each turning (x, y) into (-y, x).
// Codes 1 and 3 exchange the screen's axes. Codes above 3 count modulo 4.
Pixel QuarterTurn(uint8_t rotate, Pixel p);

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
  // offsets satisfy pixel x = x / xPixelSize + XOffset, pixel y = YOffset - y / yPixelSize,
  // and the layer drawer then turns those pixels by QuarterTurn(rotate).
  // positionMode 2 puts the model origin at the bottom-left corner, 1 at the image centre, any
  // other value centres the box. The placement is made on the image as the model sees it (axes
  // exchanged for codes 1 and 3) and carried through the turn, so that the turned model lands
  // there on the screen for every rotation code.
  // Pixel sizes in mm per pixel, pHeight and pWidth in pixels. Computed in double precision.
  Offsets OffsetCalc3D(uint8_t positionMode, double xPixelSize, double yPixelSize, int pHeight,
                       int pWidth, uint8_t rotate) const;

  // The same placement for images whose rows run downward (SVG layer stacks, pixel y =
  // y / yPixelSize + YOffset): mode 2 gives (0, 0), mode 1 the integer image centre with a
  // negated Y, other modes centre the box; turned like OffsetCalc3D.
  Offsets OffsetCalc(uint8_t positionMode, double xPixelSize, double yPixelSize, int pHeight,
                     int pWidth, uint8_t rotate) const;

  // Where the box lands on the screen (pixels, after the turn) with offsets of the kind
  // OffsetCalc3D gives (rows upward): {X0, Y0} is the top-left corner, {X1, Y1} the
  // bottom-right. A mirror maps the screen onto itself, so it does not change whether the box
  // fits.
  struct Placed {
    float X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  };
  Placed OnScreen(Offsets at, double xPixelSize, double yPixelSize, uint8_t rotate) const;
};

// A box ready for accumulation: mins at the largest single-precision value, maxes at its negative.
Boundaries NewBoundaries();

}  // namespace boundary
