/*
 * Measures contours and orders a layer's polygons; Sort compares the stored Area fields, so these
 * must be filled in before it runs.
 */
#include "app/slicer/renderer/poly/poly.hpp"

#include <algorithm>
#include <cmath>

namespace poly {

float ContourArea(const std::vector<Point>& p) {
  const size_t n = p.size();
  if (n < 3) return 0;
  float sum = 0;
  for (size_t i = 1; i <= n; ++i) {
    sum += p[i % n].X * (p[(i + 1) % n].Y - p[i - 1].Y);
  }
  return std::fabs(sum / 2);
}

void Area::Sort() {
  std::sort(Polygon.begin(), Polygon.end(),
            [](const poly::Polygon& a, const poly::Polygon& b) { return a.Area > b.Area; });
}

}  // namespace poly
