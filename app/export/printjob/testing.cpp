/*
 * Builds a print job whose pixels follow from their coordinates and hands it out from memory.
 * SampleJob fills the header, the grey layers and the previews, then moves them into a Held.
 * LayerInto copies a stored layer into the caller's image, so changing that image leaves the job
 * as it was, and an index past the last layer is an error.
 */
#include "app/export/printjob/testing.hpp"

#include <algorithm>
#include <cmath>

namespace printjob::testing {

status::Result<> Held::LayerInto(size_t i, Grey& image) const {
  if (i >= layers_.size()) return std::unexpected(LayerError(i, "no such layer"));
  image.Width = layers_[i].Width;
  image.Height = layers_[i].Height;
  image.Pix.assign(layers_[i].Pix.begin(), layers_[i].Pix.end());
  return {};
}

Held SampleJob(int64_t width, int64_t height, size_t count) {
  Job j;
  j.Width = width;
  j.Height = height;
  j.ScreenX = 0.05f * float(width);
  j.ScreenY = 0.05f * float(height);
  j.LayerHeight = 0.05f;
  j.Normal = {8, 1, 255, 5, 60, 5, 150};
  j.Bottom = {50, 2, 200, 6, 40, 6, 90};
  j.BottomCount = 1;
  j.Transition = 1;
  std::vector<Grey> layers;
  const double cx = width / 2.0, cy = height / 2.0, r = std::min(width, height) / 2.5;
  for (size_t i = 0; i < count; ++i) {
    // Layers 0 and 1 carry the bottom settings: the one bottom layer and the one transition layer
    // after it.
    j.Layers.push_back({0.05f * float(i + 1), i < 2 ? j.Bottom : j.Normal});
    Grey g{width, height, std::vector<uint8_t>(size_t(width * height), 0)};
    for (int64_t y = 0; y < height; ++y) {
      for (int64_t x = 0; x < width; ++x) {
        uint8_t& v = g.Pix[size_t(y * width + x)];
        switch (i % 4) {
          case 1:
            // Half-open ranges: a width of 8 lights columns 2 to 5, and a height of 4 or less
            // lights nothing.
            v = x >= width / 4 && x < width * 3 / 4 && y >= 2 && y < height - 2 ? 255 : 0;
            break;
          case 2: {
            // Coverage of a disc edge over one pixel: 255 inside, 0 outside, greys between.
            const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy) - r;
            // A pixel centre exactly on the edge has d = 0 and gets 127.5, rounded to 128; half a
            // pixel further out it is 0.
            v = uint8_t(std::lround(255 * std::clamp(0.5 - d, 0.0, 1.0)));
            break;
          }
          case 3:
            v = uint8_t((y * width + x) % 256);
            break;
          default:
            break;
        }
      }
    }
    layers.push_back(std::move(g));
  }
  png::RGBA preview{8, 6, {}};
  // 48 is 8 × 6 pixels; red climbs to 47 * 5 = 235, so no channel wraps.
  for (int p = 0; p < 48; ++p) {
    preview.Pix.insert(preview.Pix.end(),
                       {uint8_t(p * 5), uint8_t(255 - p * 5), uint8_t(p % 2 * 255), 255});
  }
  j.Huge = preview;
  j.Tiny = preview;
  return Held(std::move(j), std::move(layers));
}

}  // namespace printjob::testing
