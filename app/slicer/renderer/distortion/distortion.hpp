// Barrel distortion correction: a per-process table maps every destination pixel of the screen to
// a source position, computed once per job, so each layer costs one walk over the table.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "app/img/pixels.hpp"
#include "app/png/png.hpp"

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

// The same correction made in place on a coverage plane of a white fill on black (one byte a
// pixel standing for R, G and B; black is 0): each byte ends as the R (= G = B) of the RGBA
// correction. `content`, when given, is a box outside which every byte is 0. Returns a box
// outside which the result is 0, or nothing when the correction walked the whole screen; the
// plane is left alone (and `content` answered) when there is no table.
std::optional<png::Box> ApplyFixToCoverage(img::Pixels& plane, std::optional<png::Box> content);

// For tests: the plane correction uses vector units of at most `bits` bits (512 for AVX-512, the
// default; 256 for AVX2; 0 for the plain code) when the processor has them. The bytes are the
// same either way.
void LimitVectorWidth(int bits);

// The source position of a destination pixel, (−1, −1) outside; (−1, −1) when there is no table.
struct Source {
  double x, y;
};
Source SourceOf(int x, int y);

}  // namespace distortion
