// Barrel distortion correction: a per-process table maps every destination pixel of the screen to
// a source position, computed once per job, so each layer costs one walk over the table.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "app/slicer/renderer/img/pixels.hpp"
#include "app/slicer/renderer/img/png/png.hpp"

namespace distortion {

// Rebuilds the table for a width × height screen centred at (cx, cy) with `factor`; factor 0
// clears it (no correction), as does a screen beyond 2^28 pixels or a table that does not fit in
// memory (logged). Writers exclude readers; call before rendering starts.
void Calc(int width, int height, double cx, double cy, double factor);

// Returns the corrected copy of an RGBA buffer, or `pixels` itself when the table is empty.
// Positive factors gather (bilinear sample at the source), negative ones scatter; destinations
// whose source lies outside the screen become opaque black. Offsets are clamped into the buffers,
// so a buffer of another size is never read or written out of bounds. Safe from many tasks.
// `blackAround`, when given, is a box outside which every pixel is opaque black (0, 0, 0, 255);
// a gathering correction is then made in `pixels` itself, working on the boxes only. `black`,
// when given, receives a box outside which the result is opaque black, when the walk could be
// limited to one (positive factors, content off the screen's edges), and is reset otherwise.
img::Pixels ApplyFix(img::Pixels pixels, std::optional<png::Box> blackAround = std::nullopt,
                     std::optional<png::Box>* black = nullptr);

// The source position of a destination pixel, (−1, −1) outside; (−1, −1) when there is no table.
struct Source {
  double x, y;
};
Source SourceOf(int x, int y);

}  // namespace distortion
