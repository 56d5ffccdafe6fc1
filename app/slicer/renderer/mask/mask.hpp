// The printer's per-pixel exposure mask: loaded once per job, multiplied into every layer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mask {

// Loads `dir` + "/mask.png" (or "public/plates/mask.png" when `dir` is empty or has none) as RGBA
// and lightens every byte by trunc(255 × effect / 100), clamped to 0 … 255. Empty when the file is
// missing or unreadable (no mask). Logs "Applying mask file" (module "Mask", Notice).
std::vector<uint8_t> Load(const std::string& dir, float effect);

// Scales R, G and B of every pixel present in both buffers by the mask's channel / 255
// (truncated); alpha and any pixels beyond the shorter buffer are left alone.
void Offset(std::span<uint8_t> pixels, std::span<const uint8_t> mask);

// The same for the pixels of the box [x0, x1) × [y0, y1) of an image `width` pixels wide; the
// box is clipped to both buffers.
void Offset(std::span<uint8_t> pixels, std::span<const uint8_t> mask, int width, int x0, int y0,
            int x1, int y1);

// The mask as one byte a pixel (its red) when every pixel has R = G = B, nothing otherwise: such
// a mask scales a coverage plane of white on black (one byte standing for R, G and B) as it
// scales that RGBA image, and reads a quarter of the memory.
std::optional<std::vector<uint8_t>> AsCoverage(std::span<const uint8_t> mask);

// Offset for such a plane and mask: scales each byte present in both by the mask's byte / 255
// (truncated).
void OffsetCoverage(std::span<uint8_t> plane, std::span<const uint8_t> mask);

// The same for the bytes of the box [x0, x1) × [y0, y1) of a plane `width` bytes wide; the box is
// clipped to both buffers.
void OffsetCoverage(std::span<uint8_t> plane, std::span<const uint8_t> mask, int width, int x0,
                    int y0, int x1, int y1);

}  // namespace mask
