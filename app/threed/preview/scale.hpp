// Resampling of the supersampled preview drawing to the preview size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace preview {

// Scales a width x height RGBA image (rows `stride` bytes apart) to outWidth x outHeight with a
// tent filter: the 2-tap linear kernel when enlarging, widened to the scale factor when
// shrinking, so that every source pixel counts. Colours are weighted by alpha, so a transparent
// background does not darken the model's rim. Edges are clamped. Throws std::invalid_argument
// for sizes below 1.
std::vector<uint8_t> ScaleRGBA(const uint8_t* src, int width, int height, size_t stride,
                               int outWidth, int outHeight);

}  // namespace preview
