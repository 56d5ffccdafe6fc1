// The per-pixel work of hollowing, on layer boxes: run counters and the wall-distance test.
// Private to the package.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "app/slicer/renderer/infill/layer.hpp"

namespace infill {

// A run counter over the whole screen (one byte a pixel), updated from layers as read back.
// Only the box of its last layer can hold non-zero counts, so an update touches that box and the
// new layer's box instead of the screen. Valid for layers whose pixels outside their content
// box are not solid (ReadLayerBox guarantees it).
class Counter {
 public:
  Counter(int64_t width, int64_t height, int64_t cap);
  // Solid (red != 0): add 1 up to the cap (modulo 256); blank: 0.
  void Update(const Layer& layer);
  std::span<const uint8_t> Plane() const { return plane_; }

 private:
  const int64_t width_, height_;
  const uint8_t cap_;
  std::vector<uint8_t> plane_;
  Box nonZero_;
};

// One byte a pixel of `box` (rows of box width): 1 where the below counter equals bottomCap
// and the above counter topCap (both planes cover the width-wide screen).
std::vector<uint8_t> Hollowable(std::span<const uint8_t> below, std::span<const uint8_t> above,
                                int64_t width, Box box, uint8_t bottomCap, uint8_t topCap);

// Hollows the pixels `pix` of `box` (RGBA rows of `stride` bytes) of a width x height screen:
// a pixel takes the pattern's R, G, B when it is a dimmable position (wall `wall`, reference 255)
// of the red channel `red` and its Hollowable flag is set. Pixels outside `box` count as not 255.
// The pattern covers the whole screen. Returns the number of pixels that took the pattern.
size_t hatchBox(uint8_t* pix, size_t stride, RedPlane red, Box box, int width, int height, int wall,
                std::span<const uint8_t> hollowable, std::span<const uint8_t> pattern);

}  // namespace infill
