// Inside the distortion package: the table of sources and the per-pixel and per-row gathers of
// a coverage plane, shared by the plain and the vector code.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "app/img/pixels.hpp"
#include "app/slicer/renderer/distortion/distortion.hpp"

namespace distortion::internal {

// Where the scales of one axis are kept: the stored index of position z is z − c0 from c0 on,
// and c1 − z before it. With the centre c on a whole or half pixel inside the screen, c0 = ⌈c⌉ and
// c1 = ⌊c⌋, so positions at the same distance on either side share one index (the scale
// depends on the offset's size only); otherwise c0 = 0 and c1 = −1, every position its own.
struct Fold {
  int64_t c0 = 0, c1 = -1;
  int64_t Of(int64_t z) const { return z >= c0 ? z - c0 : c1 - z; }
  // The offset from the centre c of the positions stored at index q (its size; the sign of the
  // offsets beyond c0).
  double OffsetOf(int64_t q, double c) const { return double(c0 + q) - c; }
  // The number of indices positions 0 … size − 1 use.
  int64_t Span(int64_t size) const { return std::max(Of(0), Of(size - 1)) + 1; }
  static Fold For(double c, int64_t size) {
    Fold f;
    if (c >= 0 && c <= double(size - 1) && std::floor(2 * c) == 2 * c) {
      f.c0 = int64_t(std::ceil(c));
      f.c1 = int64_t(std::floor(c));
    }
    return f;
  }
};

struct Table {
  int width = 0, height = 0;
  double factor = 0;
  double cx = 0, cy = 0;
  double R = 0;  // the radius the offsets are measured in
  // The scale t of each destination's offset from the centre, so that the source of (x, y) is
  // (cx + (x − cx)·t, cy + (y − cy)·t). The scale depends on the offset's size only: with the
  // centre on a whole or half pixel a quarter of the screen holds every scale (`fx`, `fy`).
  // Stored rows are `stride` scales long and filled a band at a time when first used (Ready): a
  // layer only needs the rows its drawn part reaches, and fresh memory costs more to touch than
  // the arithmetic.
  Fold fx, fy;
  int64_t stride = 0;
  mutable std::vector<double, img::PoolAllocator<double>> scale;
  static constexpr int64_t kBand = 16;
  std::unique_ptr<std::once_flag[]> bands;
  // Makes sure the scales of row y are filled; call before At or Row on that row.
  void Ready(int64_t y) const {
    const int64_t band = fy.Of(y) / kBand;
    std::call_once(bands[size_t(band)], [this, band] {
      const int64_t rows = int64_t(scale.size()) / stride;
      for (int64_t row = band * kBand; row < std::min(rows, (band + 1) * kBand); ++row)
        fillRow(row);
    });
  }
  // The stored scales of row y; row y must be Ready. Column x's is at fx.Of(x).
  const double* Row(int64_t y) const { return scale.data() + size_t(fy.Of(y) * stride); }
  // The source of destination (x, y), (−1, −1) off the screen; row y must be Ready.
  Source At(int64_t x, int64_t y) const {
    const double t = Row(y)[fx.Of(x)];
    const double sx = cx + (double(x) - cx) * t, sy = cy + (double(y) - cy) * t;
    if (sx < 0 || sx >= width || sy < 0 || sy >= height) return {-1, -1};
    return {sx, sy};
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
  void fillRow(int64_t row) const {
    double* out = scale.data() + size_t(row * stride);
    const double dy = fy.OffsetOf(row, cy);
    for (int64_t q = 0; q < stride; ++q) out[q] = ScaleOf(fx.OffsetOf(q, cx), dy);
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
