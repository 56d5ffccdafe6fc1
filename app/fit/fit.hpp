// Whether a placed model fits the printer: its bounding box against the screen's edges and the
// build height, measured before slicing, since whatever lies beyond them is silently cut off.
#pragma once

#include <cstdint>
#include <string>

#include "app/slicer/boundary/boundary.hpp"

namespace fit {

// The printer's build volume as the layers see it.
struct Printer {
  int64_t Width = 0, Height = 0;  // screen, pixels
  double PixelX = 0, PixelY = 0;  // mm per pixel along the screen's columns and rows
  double BuildHeight = 0;         // mm; 0 = not known, not checked
};

// How far the model reaches past each edge, mm (0 where it stays inside). Left and right are
// the screen's first and last columns, back and front its top and bottom rows.
struct Outside {
  double Left = 0, Right = 0, Back = 0, Front = 0, Top = 0;
  bool Fits() const { return Left <= 0 && Right <= 0 && Back <= 0 && Front <= 0 && Top <= 0; }
};

// The box placed with the job's offsets and rotation code (as the layer drawer places it) and
// `height` mm high above the plate. A box that was never filled (no triangles) fits.
Outside Check(const boundary::Boundaries& box, boundary::Offsets at, uint8_t rotate, double height,
              const Printer& p);

// "42.8 mm past the left edge and 42.8 mm past the right edge": the screen edges crossed.
std::string Sides(const Outside& o);

// "the model does not fit the printer: it reaches 43.0 mm past the left edge and 43.0 mm past
// the right edge of the 134.4 x 84.0 mm screen; what lies outside is cut off: move or scale the
// model to fit". Empty when it fits.
std::string Describe(const Outside& o, const Printer& p);

}  // namespace fit
