// Scaling pixels by an exposure mask, as the encoder does while it packs rows (View::Mask) and as
// the layer corrections do on whole planes: sixteen bytes a step where the processor allows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace png {

// R, G, B of `bytes` bytes of RGBA pixels scaled by the mask's bytes / 255 (truncated); alpha is
// copied. `dst` may be `src`.
void ScaleByMask(const uint8_t* src, const uint8_t* mask, uint8_t* dst, size_t bytes);
// Every byte so scaled (a coverage plane by a grey mask of one byte a pixel, say).
void ScaleBytes(const uint8_t* src, const uint8_t* mask, uint8_t* dst, size_t bytes);

}  // namespace png
