// Cut segments and contours in model millimetres: the segment record the plane cut produces,
// and the contour operations the layer slicer applies after chaining.
#pragma once

#include <cstdint>
#include <vector>

namespace point {

// One cut segment: two endpoints in mm and the id of the triangle it was cut from.
struct Point {
  float X1 = 0;
  float Y1 = 0;
  float X2 = 0;
  float Y2 = 0;
  uint32_t TriID = 0;

  friend bool operator==(const Point&, const Point&) = default;
};

// One contour: segments in chain order.
struct Points : std::vector<Point> {
  using std::vector<Point>::vector;

  // Orients the segments in place so that each segment's second endpoint meets the next
  // segment's first (exact matches first, then the nearer endpoint; a tie flips).
  void OrderLines();

  // Even-odd test of (x, y) against the polygon through the segments' first endpoints.
  // Points exactly on an edge may land on either side. False for an empty contour.
  bool InPolygon(float x, float y) const;
};

// True when any endpoint of a lies within tolerance of any endpoint of b, in X and in Y
// (strictly). Differences are taken in single precision.
bool Close(const Point& a, const Point& b, double tolerance);

struct MergeResult {
  std::vector<Points> Loops;
  int Joins = 0;
};

// Joins open chains whose end segments come within 0.1 mm of each other, end to end, until no
// pair joins any more; returns the remaining chains in list order and the number of joins. A
// single chain is returned unchanged; empty chains never join.
MergeResult MergeFaultyLoops(std::vector<Points> loops);

}  // namespace point
