/*
 * Counts each pixel's run of solid layers, and hollows a layer by running the box routines over a
 * box the size of the screen.
 */
#include "app/slicer/renderer/infill/reference.hpp"

#include <algorithm>

#include "app/slicer/renderer/infill/hollow.hpp"

namespace infill {

void updateCounter(std::span<uint8_t> counter, std::span<const uint8_t> layer, int64_t cap) {
  const uint8_t c = uint8_t(cap);
  const size_t n = std::min(counter.size(), layer.size() / 4);
  for (size_t i = 0; i < n; ++i) {
    if (layer[i * 4] != 0) {
      // Equality stops the count, so with cap 256 c is 0 and a counter at 0 stays there.
      if (counter[i] != c) ++counter[i];
    } else {
      counter[i] = 0;
    }
  }
}

void hatchingLayer(std::span<const uint8_t> below, std::span<const uint8_t> above, int64_t topCap,
                   int64_t bottomCap, std::span<uint8_t> layer, std::span<const uint8_t> pattern,
                   int width, int height, int wall) {
  const size_t pixels = size_t(std::max(width, 0)) * size_t(std::max(height, 0));
  // Counters may be longer than the screen, but layer and pattern must match it exactly.
  if (pattern.empty() || pixels == 0 || layer.size() != pixels * 4 ||
      pattern.size() != pixels * 4 || below.size() < pixels || above.size() < pixels)
    return;
  const Box all{0, 0, width, height};
  // Caps go in bottom first, pairing with below and above, the reverse of this function's
  // parameters.
  hatchBox(layer.data(), size_t(width) * 4, {layer.data(), size_t(width) * 4, 4}, all, width,
           height, wall, Hollowable(below, above, width, all, uint8_t(bottomCap), uint8_t(topCap)),
           pattern);
}

}  // namespace infill
