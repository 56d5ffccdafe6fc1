/*
 * Orients, tests and joins contours made of cut segments. OrderLines walks a chain and flips
 * segments until each follows the one before; InPolygon counts edge crossings; MergeFaultyLoops
 * glues chains whose end segments nearly touch. Merging sets the order of segments but leaves
 * their endpoints alone, so direction is the work of OrderLines.
 */
#include "app/threed/point/point.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace point {
namespace {

// Planar distance in double precision; exactly equal points are at distance 0 by definition,
// which keeps the exact-match tests below independent of rounding.
double Dist(float x1, float y1, float x2, float y2) {
  if (x1 == x2 && y1 == y2) return 0;
  const double dx = double(x1) - double(x2);
  const double dy = double(y1) - double(y2);
  return std::sqrt(dx * dx + dy * dy);
}

void Flip(Point& p) {
  std::swap(p.X1, p.X2);
  std::swap(p.Y1, p.Y2);
}

bool Near(float ax, float ay, float bx, float by, double tolerance) {
  // The rounding matters at the limit: a difference of 0.1f widens to slightly more than 0.1, so
  // it does not count as near.
  const float dx = ax - bx;
  const float dy = ay - by;
  return std::fabs(double(dx)) < tolerance && std::fabs(double(dy)) < tolerance;
}

}  // namespace

void Points::OrderLines() {
  if (size() < 2) return;
  Point& s0 = (*this)[0];
  const Point& s1 = (*this)[1];
  const double d11 = Dist(s0.X1, s0.Y1, s1.X1, s1.Y1);
  const double d12 = Dist(s0.X1, s0.Y1, s1.X2, s1.Y2);
  const double d21 = Dist(s0.X2, s0.Y2, s1.X1, s1.Y1);
  const double d22 = Dist(s0.X2, s0.Y2, s1.X2, s1.Y2);
  // The first segment has no predecessor, so the second decides. With (1,0)->(0,0) before
  // (1,0)->(1,1), d11 is 0 and the first turns into (0,0)->(1,0).
  if ((d11 <= d21 && d11 <= d22) || (d12 <= d21 && d12 <= d22)) Flip(s0);

  for (size_t i = 1; i < size(); ++i) {
    // Reads the previous segment after its own flip, so the loop has to run from front to back.
    const float fx = (*this)[i - 1].X2;
    const float fy = (*this)[i - 1].Y2;
    Point& s = (*this)[i];
    if (fx == s.X1 && fy == s.Y1) continue;
    if (fx == s.X2 && fy == s.Y2) {
      Flip(s);
      continue;
    }
    if (!(Dist(fx, fy, s.X1, s.Y1) < Dist(fx, fy, s.X2, s.Y2))) Flip(s);
  }
}

bool Points::InPolygon(float x, float y) const {
  bool inside = false;
  const size_t n = size();
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    const Point& pi = (*this)[i];
    const Point& pj = (*this)[j];
    // The first test counts a corner shared by two edges once and rules out equal Y values, so the
    // division never has a zero divisor. For (0.5, 0.5) in the unit square, only the edge at x = 1
    // lies to the right: one crossing, inside.
    if ((y < pi.Y1) != (y < pj.Y1) && x < (pj.X1 - pi.X1) * (y - pi.Y1) / (pj.Y1 - pi.Y1) + pi.X1) {
      inside = !inside;
    }
  }
  return inside;
}

bool Close(const Point& a, const Point& b, double tolerance) {
  return Near(a.X1, a.Y1, b.X1, b.Y1, tolerance) || Near(a.X1, a.Y1, b.X2, b.Y2, tolerance) ||
         Near(a.X2, a.Y2, b.X2, b.Y2, tolerance) || Near(a.X2, a.Y2, b.X1, b.Y1, tolerance);
}

MergeResult MergeFaultyLoops(std::vector<Points> loops) {
  MergeResult result;
  if (loops.size() <= 1) {
    result.Loops = std::move(loops);
    return result;
  }
  constexpr double kTolerance = 0.1;  // mm
  std::vector<bool> used(loops.size(), false);

  // Joins loop i onto loop k; true when a join happened.
  auto tryJoin = [&](size_t k, size_t i) {
    Points& a = loops[k];
    Points& b = loops[i];
    if (a.empty() || b.empty()) return false;
    if (Close(a.back(), b.front(), kTolerance)) {
      // k then i as they are
    } else if (Close(a.front(), b.front(), kTolerance)) {
      std::reverse(a.begin(), a.end());
    } else if (Close(a.back(), b.back(), kTolerance)) {
      std::reverse(b.begin(), b.end());
    } else if (Close(a.front(), b.back(), kTolerance)) {
      // Chain i has to come first here, yet the result must stay in slot k, so the contents change
      // places.
      std::swap(a, b);
    } else {
      return false;
    }
    a.insert(a.end(), b.begin(), b.end());
    b = Points();
    // Emptiness alone would not do as a mark: a chain that came in empty is returned, while one
    // joined onto another is dropped.
    used[i] = true;
    ++result.Joins;
    return true;
  };

  // Every join changes the ends of loop k, so the scan starts over from the first loop.
  for (bool joined = true; joined;) {
    // Each join uses up one chain, so there are at most loops.size() - 1 joins and the scan ends.
    joined = false;
    for (size_t k = 0; k + 1 < loops.size() && !joined; ++k) {
      if (used[k]) continue;
      for (size_t i = k + 1; i < loops.size(); ++i) {
        if (used[i]) continue;
        if (tryJoin(k, i)) {
          joined = true;
          break;
        }
      }
    }
  }

  for (size_t k = 0; k < loops.size(); ++k) {
    if (!used[k]) result.Loops.push_back(std::move(loops[k]));
  }
  return result;
}

}  // namespace point
