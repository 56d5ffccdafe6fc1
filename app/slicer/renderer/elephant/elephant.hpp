// Elephant-foot dimming: on the first layers, which are pressed against the plate and over-cure,
// every solid area loses exposure in a band along its edges.
#pragma once

#include <cstdint>
#include <span>

#include "app/png/png.hpp"

namespace elephant {

// What elephant-foot dimming reads of a job.
struct Settings {
  int Width = 0, Height = 0;  // of the layer images, pixels
  int Wall = 0;               // the dimmed band along the edges is Wall + 1 pixels; 0: none
  int Limit = 0;              // the last layer dimmed
  int Type = 0;      // 0: none; 1: a checkerboard that flips from layer to layer; other: all
  float Amount = 0;  // a dimmed channel becomes trunc(channel × Amount / 255)
};

// When Type ≠ 0, Wall ≠ 0 and layer ≤ Limit: marks the first Wall + 1 solid pixels (red ≠ 0)
// after each blank-to-solid transition along every row and column of a Width × Height RGBA image
// in both directions (the image border counts as blank), then dims each marked pixel's R, G, B
// to trunc(channel × Amount / 255) — Type 1 only on a checkerboard that flips from layer to
// layer. Marked pixels end with alpha 255; alpha 127 serves as the mark while the scans run. A
// `pixels` span too short for the image is left as it is.
// With `only`, every pixel outside that box is known to have red 0, so only the box is scanned:
// the marks are the same. With `bytesPerPixel` 1 the image is a coverage plane of a white fill on
// black (each byte is R, G and B at once), dimmed as that RGBA image would be.
void Dimming(const Settings& s, int layer, std::span<uint8_t> pixels,
             const png::Box* only = nullptr, int bytesPerPixel = 4);

// The four marking scans: left to right, right to left, top to bottom, bottom to top.
void scanLTR(int width, int height, int wall, std::span<uint8_t> pixels);
void scanRTL(int width, int height, int wall, std::span<uint8_t> pixels);
void scanTTB(int width, int height, int wall, std::span<uint8_t> pixels);
void scanBTT(int width, int height, int wall, std::span<uint8_t> pixels);

}  // namespace elephant
