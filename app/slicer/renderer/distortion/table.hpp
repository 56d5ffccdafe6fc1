// Inside the distortion package: the table of sources and the per-pixel and per-row gathers of
// a coverage plane, shared by the plain and the vector code.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "app/slicer/renderer/distortion/distortion.hpp"
#include "app/slicer/renderer/img/pixels.hpp"

namespace distortion::internal {

struct Table {
  int width = 0, height = 0;
  double factor = 0;
  double cx = 0, cy = 0;
  double R = 0;  // the radius the offsets are measured in
  // Per destination pixel, row-major: the scale t of its offset from the centre, so that its
  // source is (cx + (x − cx)·t, cy + (y − cy)·t); −1 when that source lies off the screen. One
  // number instead of two halves the table's memory; the source is computed the same way.
  // Rows are filled a band at a time when first used (Ready): a layer only needs the rows its
  // drawn part reaches, and fresh memory costs more to touch than the arithmetic.
  mutable std::vector<double, img::PoolAllocator<double>> scale;
  static constexpr int64_t kBand = 16;
  std::unique_ptr<std::once_flag[]> bands;
  // Makes sure row y is filled; call before At on that row.
  void Ready(int64_t y) const {
    const int64_t band = y / kBand;
    std::call_once(bands[size_t(band)], [this, band] {
      for (int64_t row = band * kBand; row < std::min<int64_t>(height, (band + 1) * kBand); ++row)
        fillRow(row);
    });
  }
  // The source of destination (x, y), (−1, −1) off the screen; row y must be Ready.
  Source At(int64_t x, int64_t y) const {
    const double t = scale[size_t(y * width + x)];
    if (t < 0) return {-1, -1};
    return {cx + (double(x) - cx) * t, cy + (double(y) - cy) * t};
  }
  // The scale of the offset (dx, dy).
  double ScaleOf(double dx, double dy) const {
    const double r = std::sqrt(dx * dx + dy * dy) / R;
    return r == 0 ? 1 : std::atan(r) / r;
  }
  // The source rows a destination row can sample (over its columns) and the source columns a
  // destination column can sample (over its rows), pixel neighbours included: bounds, possibly
  // wider than the samples (a destination that reaches only black samples black).
  std::vector<int64_t> rowLo, rowHi, colLo, colHi;

 private:
  void fillRow(int64_t y) const {
    double* out = scale.data() + size_t(y * width);
    for (int x = 0; x < width; ++x, ++out) {
      const double dx = x - cx, dy = double(y) - cy;
      const double t = ScaleOf(dx, dy);
      const double sx = cx + dx * t, sy = cy + dy * t;
      *out = (sx < 0 || sx >= width || sy < 0 || sy >= height) ? -1 : t;
    }
  }
};

// Destination pixel (x, y) of a coverage plane's gathering correction (`len` bytes at `in`): the
// red of the RGBA correction, one byte, black 0. Row y must be Ready.
uint8_t GatherPlane(const Table& t, const uint8_t* in, size_t len, int64_t x, int64_t y);

// Destinations x0 … x1 − 1 of row y of a coverage plane's gathering correction, one byte each,
// written to out[0 …]; with the widest vector unit the processor has, GatherPlane's bytes.
void GatherPlaneRow(const Table& t, const uint8_t* in, size_t len, int64_t y, int64_t x0,
                    int64_t x1, uint8_t* out);

}  // namespace distortion::internal
