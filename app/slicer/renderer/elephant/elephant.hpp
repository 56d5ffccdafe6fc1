// Elephant-foot dimming: on the first layers, which are pressed against the plate and over-cure,
// every solid area loses exposure in a band along its edges.
#pragma once

#include <cstdint>
#include <span>

#include "app/slicer/renderer/img/png/png.hpp"

namespace elephant {

// When type ≠ 0, wall ≠ 0 and layer ≤ limit: marks the first wall + 1 solid pixels (red ≠ 0) after
// each blank-to-solid transition along every row and column in both directions (the image border
// counts as blank), then dims each marked pixel's R, G, B to trunc(channel × amount / 255) — type 1
// only on a checkerboard that flips from layer to layer. Marked pixels end with alpha 255; alpha
// 127 serves as the mark while the scans run.
// With `only`, every pixel outside that box is known to have red 0, so only the box is scanned:
// the marks are the same. With `bytesPerPixel` 1 the image is a coverage plane of a white fill on
// black (each byte is R, G and B at once), dimmed as that RGBA image would be.
void Dimming(int width, int height, int layer, int wall, int limit, int type, float amount,
             uint8_t r, uint8_t g, uint8_t b, uint8_t a, std::span<uint8_t> pixels,
             const png::Box* only = nullptr, int bytesPerPixel = 4);

// The four marking scans: left to right, right to left, top to bottom, bottom to top.
void scanLTR(int width, int height, int wall, std::span<uint8_t> pixels);
void scanRTL(int width, int height, int wall, std::span<uint8_t> pixels);
void scanTTB(int width, int height, int wall, std::span<uint8_t> pixels);
void scanBTT(int width, int height, int wall, std::span<uint8_t> pixels);

}  // namespace elephant
