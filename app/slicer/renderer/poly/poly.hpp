// Closed contours of one layer in screen pixel space, as the layer drawer fills and rasterises
// them: float32 vertices (half the memory of double), a filled/hole flag and the enclosed area.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/status/status.hpp"

namespace poly {

// A vertex in pixels: X grows right, Y down; pixel (i, j) is the unit square (i, j)–(i+1, j+1),
// so (10.5, 10.5) is the centre of pixel (10, 10).
struct Point {
  float X = 0;
  float Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A closed contour: the last point joins the first, which is not repeated.
struct Polygon {
  std::vector<Point> Points;
  bool Filled = false;  // solid area (fill colour) or hole (blank colour)
  float Area = 0;       // absolute enclosed area, px²
};

// |½ Σ x_i (y_{i+1} − y_{i−1})| over the cyclic point list, in float32; 0 below 3 points.
float ContourArea(const std::vector<Point>& points);

// The polygons of one layer, sortable from the largest area to the smallest.
struct Area {
  std::vector<poly::Polygon> Polygon;

  size_t Len() const { return Polygon.size(); }
  bool Less(size_t i, size_t j) const { return Polygon[i].Area > Polygon[j].Area; }
  void Swap(size_t i, size_t j) { std::swap(Polygon[i], Polygon[j]); }
  // Largest first; the order among equal areas is unspecified.
  void Sort();
};

// The layer's polygons as one entry of a vector layer archive: five type-definition messages,
// then the value message (X, Y, Area as doubles; zero fields and empty lists omitted).
std::string EncodeArea(const Area& area);

// Reads such an entry back. Type ids are taken from the entry's own definitions and matched by
// name; unknown fields are skipped. Fails on truncated or malformed input, never reads past it.
[[nodiscard]] status::Result<Area> DecodeArea(std::string_view data);

}  // namespace poly
