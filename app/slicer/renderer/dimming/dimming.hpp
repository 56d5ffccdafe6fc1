// Interior dimming: lowers the exposure of the inside of large solid areas, keeping an undimmed
// wall along every edge and a margin along the image border.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "app/png/png.hpp"

namespace dimming {

// What interior dimming reads of a job.
struct Settings {
  int Width = 0, Height = 0;  // of the layer images, pixels
  int Wall = 0;               // the undimmed wall along every edge, pixels; 0: no dimming
  int Skip = 0;               // layers up to this number are not dimmed
  int Type = 0;        // 0: none; 1: a checkerboard that flips from layer to layer; other: all
  uint8_t Amount = 0;  // a dimmed channel becomes trunc(channel × Amount / 255)
  std::array<uint8_t, 3> Fill{255, 255, 255};  // the fill colour's R, G, B
};

// The channel compared for a fill colour: blue or red when strictly largest, else green.
int Channel(uint8_t r, uint8_t g, uint8_t b);

// Dims layer `layer` of a Width × Height RGBA image in place when Type ≠ 0, layer > Skip and
// Wall ≠ 0: the compared channel is Channel(Fill); each dimmable pixel's R, G, B become
// trunc(channel × Amount / 255), every such pixel or (Type 1) those of a checkerboard. A
// `pixels` span too short for the image is left as it is.
// With `only`, every pixel outside that box is known not to be at 255 in the compared channel:
// with Fill's red at 255 only the box and the sector grid around it are searched, with the same
// result. With `bytesPerPixel` 1 the image is a coverage plane of a white fill on
// black (each byte is R, G and B at once) and is dimmed as that RGBA image would be.
void Dimming(const Settings& s, int layer, std::span<uint8_t> pixels,
             const png::Box* only = nullptr, int bytesPerPixel = 4);

// Byte positions of the pixels to dim, in visiting order: pixels of h × h sectors (h = max(wall/2,
// 1)) whose `channel` all equal `ref`, lying at least w pixels (w = wall, or 1 when wall < 2)
// inside an area whose `channel` is 255. Sectors start 3h from the left and top border and end at
// least 2h before the right and bottom border; squares reaching outside the image do not pass.
std::vector<uint32_t> DimmablePos(int width, int height, int wall, int channel, uint8_t ref,
                                  std::span<const uint8_t> pixels);

// The positions of DimmablePos in ascending order, computed the fast way Dimming uses (sliding
// counts instead of per-pixel squares); exposed for the differential test.
std::vector<uint32_t> DimPlanePositions(int width, int height, int wall, int channel, uint8_t ref,
                                        std::span<const uint8_t> pixels);

}  // namespace dimming
