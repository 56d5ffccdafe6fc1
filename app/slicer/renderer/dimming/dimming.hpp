// Interior dimming: lowers the exposure of the inside of large solid areas, keeping an undimmed
// wall along every edge and a margin along the image border.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "app/slicer/renderer/img/png/png.hpp"

namespace dimming {

// Dims layer `layer` of a width × height RGBA image in place when type ≠ 0, layer > skip and
// wall ≠ 0. The compared channel follows the fill colour (blue or red when strictly largest, else
// green); each dimmable pixel's R, G, B become trunc(channel × amount / 255). Type 1 dims a
// checkerboard that flips from layer to layer; other types dim every dimmable pixel.
// The channel compared for a fill colour: blue or red when strictly largest, else green.
int Channel(uint8_t r, uint8_t g, uint8_t b);

// With `only`, every pixel outside that box is known not to be at 255 in the compared channel:
// with r = 255 only the box and the sector grid around it are searched, with the same result.
// With `bytesPerPixel` 1 the image is a coverage plane of a white fill on black (each byte is R,
// G and B at once) and is dimmed as that RGBA image would be.
void Dimming(int width, int height, int layer, int wall, int skip, int type, uint8_t amount,
             uint8_t r, uint8_t g, uint8_t b, uint8_t a, std::span<uint8_t> pixels,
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
