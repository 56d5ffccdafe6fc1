/*
 * Turns one layer's plane into contours by draining a pool of cut triangles. SliceLayer fills a
 * cache index from the window that SameHeight supplies, and groupTris takes one chain at a time
 * out of it until nothing is left. Each chain becomes a list of segments, which isFilled
 * classifies before the drawer receives it. Closed chains are drawn as they are found, while open
 * ones wait until the index is empty and are then merged. The index is local to the call and the
 * table is only read.
 */
#include "app/slicer/slice/slice.hpp"

#include <cfloat>
#include <cmath>
#include <vector>

#include "app/mlog/mlog.hpp"

namespace slice {

namespace {
constexpr int kNone = -1;  // "no free vertex": search from the vertices at positions 0 and 1
}  // namespace

bool nearlyEqual(float a, float b) {
  if (a == b) return true;
  const float diff = std::fabs(a - b);
  const float sum = std::fabs(a) + std::fabs(b);
  // Against zero the quotient below would be 1 for any other value, so an absolute bound takes
  // over.
  if (a == 0 || b == 0 || sum < FLT_MIN) return diff < 1e-4f * FLT_MIN;
  // The divisor is the sum of both magnitudes: 10 and 10.0005 give about 0.000025 and pass, 10 and
  // 10.01 give about 0.0005 and fail. fmin keeps an overflowing sum finite.
  return diff / std::fmin(sum, FLT_MAX) < 1e-4f;
}

std::pair<uint32_t, uint32_t> Tris::SameHeight(float z, uint32_t startTri, uint32_t endTri) const {
  const uint32_t n = Len();
  for (uint32_t i = startTri; i <= endTri && i < n; ++i) {
    // Stops at the first triangle that reaches z, so shorter ones behind it stay in the window;
    // selectLayerTris filters them out.
    if (!(z > BiggestZ(i))) break;
    startTri = i;
  }
  const float top = z + 0.1f;
  for (uint32_t j = endTri; j < n; ++j) {
    if (!(GetVertex(j, 0).Z <= top)) break;
    endTri = j;
  }
  return {startTri, endTri};
}

void Tris::selectLayerTris(cache::Layer& index, float z, uint32_t start, uint32_t end) const {
  const uint32_t n = Len();
  if (n == 0 || start >= n) return;
  // Must follow the empty-table check, since n - 1 would wrap for n = 0.
  if (end >= n) end = n - 1;
  index.Reserve(end - start + 1);
  for (uint32_t id = start; id <= end; ++id) {
    if (IsCuttable(id, z)) index.Add(id);
  }
}

bool Tris::IsConnected(uint32_t a, uint32_t b, float z, int& freePos) const {
  freePos = 0;
  if (a == b) return false;
  int pa[2], pb[2], found = 0;
  for (int i = 0; i < 3 && found < 2; ++i) {
    const uint32_t v = GetVertexID(a, i);
    for (int j = 0; j < 3; ++j) {
      if (GetVertexID(b, j) == v) {
        pa[found] = i;
        pb[found] = j;
        ++found;
        break;
      }
    }
    // Every edge touches one of the first two vertices.
    if (i == 1 && found == 0) return false;
  }
  if (found < 2) return false;
  // Positions add up to 0 + 1 + 2 = 3, so shared corners at 0 and 2 leave 1 free.
  freePos = 3 - (pb[0] + pb[1]);
  // Neighbours wound alike run along their common edge in opposite directions and cannot match in
  // both positions; an exact duplicate of a does, and is refused.
  if (pa[0] == pb[0] && pa[1] == pb[1]) return false;
  const float z1 = GetVertex(a, pa[0]).Z;
  const float z2 = GetVertex(a, pa[1]).Z;
  return z1 <= z2 ? (z1 <= z && z <= z2) : (z2 <= z && z <= z1);
}

bool Tris::triMatchFind(const cache::Layer& index, uint32_t last, int freePos, float z,
                        uint32_t& found, int& foundFree) const {
  int positions[2] = {0, 1};
  int count = 2;
  if (freePos != kNone) {
    // The plane entered `last` through the edge opposite its free corner, so the way out is one of
    // the two edges that meet there and one lookup is enough.
    positions[0] = freePos;
    count = 1;
  }
  for (int k = 0; k < count; ++k) {
    for (uint32_t c : index.ByVertex(GetVertexID(last, positions[k]))) {
      int fp;
      if (IsConnected(last, c, z, fp)) {
        found = c;
        foundFree = fp;
        return true;
      }
    }
  }
  return false;
}

float Tris::closestPoint(uint32_t a, uint32_t b, int i, int j, float z) const {
  // Stays this large when no other corner of a lies across the plane from corner i, which puts the
  // pair far beyond triLoseMatchFind's limit.
  double best = 999999999;
  const float s = GetVertex(a, i).Z;
  for (int pi = 0; pi < 3; ++pi) {
    if (pi == i) continue;
    const tri::Vertex& p = GetVertex(a, pi);
    for (int qj = 0; qj < 3; ++qj) {
      if (qj == j) continue;
      const tri::Vertex& q = GetVertex(b, qj);
      const double dx = double(p.X) - q.X, dy = double(p.Y) - q.Y, dz = double(p.Z) - q.Z;
      const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
      if ((d < best && p.Z > z && z > s) || (p.Z < z && z < s)) best = d;
    }
  }
  return static_cast<float>(best);
}

std::pair<float, bool> Tris::looseConnection(uint32_t a, uint32_t b, float z) const {
  float best = FLT_MAX;
  bool any = false;
  for (int i = 0; i < 3; ++i) {
    const tri::Vertex& p = GetVertex(a, i);
    for (int j = 0; j < 3; ++j) {
      const tri::Vertex& q = GetVertex(b, j);
      if (!nearlyEqual(p.X, q.X) || !nearlyEqual(p.Y, q.Y) || !nearlyEqual(p.Z, q.Z)) continue;
      const float d = closestPoint(a, b, i, j, z);
      if (!any || d < best) best = d;
      any = true;
    }
  }
  return {best, any};
}

bool Tris::triLoseMatchFind(const cache::Layer& index, uint32_t last, float z,
                            uint32_t& found) const {
  bool any = false;
  float best = 0;
  for (int p = 0; p < 3; ++p) {
    for (uint32_t c : index.ByVertex(GetVertexID(last, p))) {
      auto [d, ok] = looseConnection(c, last, z);
      if (ok && (!any || d < best)) {
        best = d;
        found = c;
        any = true;
      }
    }
  }
  // `found` may have been overwritten even when the answer is false, so callers may use it only on
  // true.
  return any && best <= 0.2f;
}

std::deque<uint32_t> Tris::groupTris(float z, cache::Layer& index, loopStruct& status) const {
  status = loopStruct{};
  // Needs a non-empty index; SliceLayer checks Length before each call.
  std::deque<uint32_t> chain{index.Pop()};
  for (;;) {
    // Forward from the last triangle.
    uint32_t a = chain.back(), b;
    int freePos = kNone, fp;
    while (triMatchFind(index, a, freePos, z, b, fp)) {
      chain.push_back(b);
      // Removal right after joining keeps a triangle from being found again, which also bounds the
      // walk.
      index.Remove(b);
      a = b;
      freePos = fp;
    }
    // Two triangles joined across an edge are connected anyway, so a chain needs at least three
    // before this proves a loop.
    if (chain.size() > 2 && IsConnected(chain.front(), chain.back(), z, fp)) {
      status.closeLoop = true;
      return chain;
    }
    // Backward from the first triangle.
    a = chain.front();
    freePos = kNone;
    while (triMatchFind(index, a, freePos, z, b, fp)) {
      chain.push_front(b);
      index.Remove(b);
      a = b;
      freePos = fp;
    }
    status.perfectLoop = false;
    if (triLoseMatchFind(index, chain.back(), z, b)) {
      ++status.looseTriangle;
      chain.push_back(b);
      index.Remove(b);
      // The joined triangle is the new end, so the forward walk resumes from it; perfectLoop stays
      // false even if the chain closes later.
      continue;
    }
    // Closes a ring whose ends meet only at a corner. A 24-facet ring lacking one facet ends here
    // with 23 triangles and one loose join.
    if (chain.size() > 2 && looseConnection(chain.front(), chain.back(), z).second) {
      ++status.looseTriangle;
      status.closeLoop = true;
    }
    return chain;
  }
}

point::Points Tris::cutTris(float z, const std::deque<uint32_t>& chain) const {
  point::Points points;
  points.reserve(chain.size());
  for (uint32_t id : chain) points.push_back(CalculateIntersections(z, id));
  return points;
}

point::Point Tris::pointInside(const point::Point& p) const {
  float x = (p.X1 + p.X2) / 2, y = (p.Y1 + p.Y2) / 2;
  const tri::Vertex n = Normal(p.TriID);
  // Only the sign of each normal component counts, so the probe moves by a fixed 1e-4 per axis,
  // however steep the wall is.
  if (n.X > 0) x += 1e-4f;
  if (n.X < 0) x -= 1e-4f;
  if (n.Y > 0) y += 1e-4f;
  if (n.Y < 0) y -= 1e-4f;
  return {x, y, x, y, p.TriID};
}

bool Tris::isFilled(const point::Points& points) const {
  int vote = 0;
  for (size_t k = 0; k < points.size(); ++k) {
    const point::Point probe = pointInside(points[k]);
    // Normals point away from the material, so a probe that lands inside the contour speaks for a
    // hole, as on the inner wall of a tube.
    vote += points.InPolygon(probe.X1, probe.Y1) ? -1 : 1;
    // Four agreeing probes settle it; each probe costs a walk over the whole contour.
    if (k >= 3 && (vote == 4 || vote == -4)) break;
  }
  // A tie or an empty contour counts as a hole.
  return vote > 0;
}

bool Tris::SliceLayer(const SegmentDrawer& drawer, int64_t layerID, float z, uint32_t startTri,
                      uint32_t endTri) const {
  cache::Layer index(*this, static_cast<int>(layerID));
  selectLayerTris(index, z, startTri, endTri);

  int64_t faulty = 0, nonPerfect = 0, loops = 0, points = 0, cornerJoins = 0;
  std::vector<point::Points> open;
  while (index.Length > 0) {
    loopStruct status;
    const std::deque<uint32_t> chain = groupTris(z, index, status);
    point::Points segments = cutTris(z, chain);
    ++loops;
    points += static_cast<int64_t>(segments.size());
    if (!status.perfectLoop) ++nonPerfect;
    cornerJoins += status.looseTriangle;
    if (status.closeLoop) {
      segments.OrderLines();
      drawer(segments, isFilled(segments));
    } else {
      ++faulty;
      // Set aside until every chain is known, because the matching end may belong to a later one.
      open.push_back(std::move(segments));
    }
  }
  int joins = 0;
  if (!open.empty()) {
    point::MergeResult merged = point::MergeFaultyLoops(std::move(open));
    joins = merged.Joins;
    for (const point::Points& list : merged.Loops) drawer(list, isFilled(list));
  }
  if (faulty == 0 && nonPerfect == 0 && cornerJoins == 0) {
    mlog::Add("STL", mlog::Debug, "Extracting Layer", layerID, "- Z Level", z);
    return true;
  }
  mlog::Add("STL", mlog::Error, "Issue on layer", layerID, "detected -", faulty, "faulty and",
            nonPerfect - faulty, "repaired from", loops, "total contours (", points, "points)",
            "- Recovered triangles", cornerJoins, "/ Segments", 2 * joins);
  return false;
}

}  // namespace slice
