// Whole-screen reference forms of the hollowing step's per-layer work, for the differential
// tests and benchmarks: the step itself works on layer boxes (hollow.hpp) and must give the same
// pixels as these.
#pragma once

#include <cstdint>
#include <span>

namespace infill {

// Hollows one width x height RGBA layer in place: a pixel at least `wall` inside a red-255 area
// (the dimmable positions, red channel, reference 255) takes the pattern's R, G, B when its below
// counter equals bottomCap and its above counter equals topCap (both modulo 256). An empty
// pattern changes nothing; buffers of the wrong size are left alone.
void hatchingLayer(std::span<const uint8_t> below, std::span<const uint8_t> above, int64_t topCap,
                   int64_t bottomCap, std::span<uint8_t> layer, std::span<const uint8_t> pattern,
                   int width, int height, int wall);

// One run counter step per pixel: solid (red != 0) adds 1 up to cap (modulo 256), blank resets.
void updateCounter(std::span<uint8_t> counter, std::span<const uint8_t> layer, int64_t cap);

}  // namespace infill
