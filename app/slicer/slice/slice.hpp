// The layer slicer: cuts the height-sorted triangle table with the plane of one layer and chains
// the cut triangles into closed contours by walking across shared edges, repairs chains that do
// not close, decides for each contour whether it bounds solid or hole, and hands the contours on.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

#include "app/threed/cache/cache.hpp"
#include "app/threed/point/point.hpp"
#include "app/threed/tri/tri.hpp"

namespace slice {

// Receives one contour of cut segments (mm) and whether it bounds solid (true) or a hole.
// The layer drawer's SegmentDraw has this shape.
using SegmentDrawer = std::function<void(const point::Points& segments, bool filled)>;

// Status of one chain of triangles.
struct loopStruct {
  bool perfectLoop = true;  // closed by walking forward from its first triangle alone
  bool closeLoop = false;   // first and last triangles are connected
  int looseTriangle = 0;    // repair joins made across shared or nearly coincident corners
};

// The triangle table with the slicing operations. Slicing only reads the table, so any number of
// layers may be sliced at once from different threads once the table is finalised and sorted
// (tri::Tris::SortByZ).
class Tris : public tri::Tris {
 public:
  // Moves the window of candidate triangles up to height z (mm). Pass the previous (lower)
  // layer's window, starting with (0, 0); layers must come in increasing z. Both ends are
  // inclusive and never exceed the table.
  std::pair<uint32_t, uint32_t> SameHeight(float z, uint32_t startTri, uint32_t endTri) const;

  // Slices the layer at height z within the window [startTri, endTri] and draws each contour
  // once into `drawer`. True when the layer had no defect; a layer with repaired or open chains
  // is still drawn as far as possible, logs one Error line (module "STL") and answers false.
  bool SliceLayer(const SegmentDrawer& drawer, int64_t layerID, float z, uint32_t startTri,
                  uint32_t endTri) const;

  // Exposed for tests and the adaptive layer heights: the triangles of the window that the
  // plane at z cuts, in window order.
  void selectLayerTris(cache::Layer& index, float z, uint32_t start, uint32_t end) const;

  // Chains the pending triangles of `index` starting with the first; removes them from it.
  std::deque<uint32_t> groupTris(float z, cache::Layer& index, loopStruct& status) const;

  // Solid (true) or hole, by a vote of probes just beside each segment on the side its
  // triangle's normal points to.
  bool isFilled(const point::Points& points) const;

  // Whether triangles a and b share an edge that reaches the plane at z; `freePos` gets the
  // position in b of b's vertex that is not shared (0 when fewer than two are shared).
  bool IsConnected(uint32_t a, uint32_t b, float z, int& freePos) const;

  // Smallest closestPoint value over the nearly coincident vertex pairs of a and b; the bool
  // says whether there was any such pair.
  std::pair<float, bool> looseConnection(uint32_t a, uint32_t b, float z) const;

 private:
  bool triMatchFind(const cache::Layer& index, uint32_t last, int freePos, float z, uint32_t& found,
                    int& foundFree) const;
  bool triLoseMatchFind(const cache::Layer& index, uint32_t last, float z, uint32_t& found) const;
  float closestPoint(uint32_t a, uint32_t b, int i, int j, float z) const;
  point::Points cutTris(float z, const std::deque<uint32_t>& chain) const;
  point::Point pointInside(const point::Point& p) const;
};

// Coordinates equal within a relative tolerance of 1e-4 (for values near zero: an absolute one
// of 1e-4 times the smallest normal float).
bool nearlyEqual(float a, float b);

}  // namespace slice
