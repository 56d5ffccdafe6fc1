// The indexed triangle table every model reader fills and the slicer and preview read, with
// the single-precision vector algebra it is built on (vertex.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "app/threed/point/point.hpp"
#include "app/threed/tri/vertex.hpp"
#include "app/threed/tri/vertexmap.hpp"

namespace tri {

// Triangles as three indices into a table of distinct vertices (mm, single precision).
// Within each stored triangle the lowest vertex comes first and the file's winding is kept.
// Vertices equal bit for bit (+0 equal to -0) share an index; NaN positions never merge.
//
// Life: Allocate (or nothing) -> AddTri / InsertTri / AddVertex on one thread -> Finalized ->
// SortByZ -> read-only use, from any number of threads at once. The table has no lock.
// Reading operations take ids and positions the caller knows to be in range.
class Tris {
 public:
  std::vector<uint32_t> T;  // three vertex indices per triangle
  std::vector<Vertex> V;    // distinct vertices
  VertexMap Sort;           // position -> index while filling; empty after Finalized
  uint32_t TriCount = 0;    // triangle count the reader announced

  // Pre-sizes for count triangles: T gets count*3 zeroed slots, V count/3 zeroed slots that
  // new vertices overwrite in order before any is appended, and Sort room for count/3 entries.
  void Allocate(uint32_t count);
  // Stores the triangle (a, b, c) in slot i, rotated so the lowest vertex comes first.
  // Aborts if slot i was not allocated.
  void AddTri(uint32_t i, const Vertex& a, const Vertex& b, const Vertex& c);
  // Appends the triangle (a, b, c), rotated like AddTri.
  void InsertTri(const Vertex& a, const Vertex& b, const Vertex& c);
  // Batch forms of AddTri (slots first, first + 1, ...) and InsertTri, for readers that
  // decode many facets at once: corners holds three vertices per triangle in file order.
  // The result is the same as one call per triangle; looking ahead lets the vertex lookups
  // of later triangles overlap with the current one's.
  void AddTris(uint32_t first, std::span<const Vertex> corners);
  void InsertTris(std::span<const Vertex> corners);
  // The index of v: an existing one for an equal position, else a new one.
  uint32_t AddVertex(const Vertex& v);
  // AddVertex of each position in turn, appending the indices to `ids`; looking ahead lets
  // the lookups overlap.
  void AddVertices(std::span<const Vertex> positions, std::vector<uint32_t>& ids);
  // Appends the triangle of vertices a, b, c (indices AddVertex handed out), rotated like
  // AddTri. For files that index their vertices: each position is looked up once, not per corner.
  void InsertTriIDs(uint32_t a, uint32_t b, uint32_t c);
  // Trims V to the vertices handed out, releases Sort and spare array capacity, and logs.
  // Vertices added afterwards no longer merge with earlier ones.
  void Finalized();
  // Orders the triangles by their lowest vertex's height in 0.1 mm buckets (unstable within a
  // bucket). Only the order of T changes. Logs first.
  void SortByZ();

  uint32_t Len() const { return static_cast<uint32_t>(T.size() / 3); }
  std::array<Vertex, 3> Tri(uint32_t id) const {
    return {V[T[3 * id]], V[T[3 * id + 1]], V[T[3 * id + 2]]};
  }
  std::array<uint32_t, 3> VertexIDs(uint32_t id) const {
    return {T[3 * id], T[3 * id + 1], T[3 * id + 2]};
  }
  const Vertex& GetVertex(uint32_t id, int n) const { return V[T[3 * id + n]]; }
  uint32_t GetVertexID(uint32_t id, int n) const { return T[3 * id + n]; }
  // Unit normal; (0, 0, 0) for a degenerate triangle.
  Vertex Normal(uint32_t id) const;
  float Area(uint32_t id) const;
  // The top of the triangle: the larger Z of its second and third vertex.
  float BiggestZ(uint32_t id) const {
    const float z1 = GetVertex(id, 1).Z;
    const float z2 = GetVertex(id, 2).Z;
    return z1 > z2 ? z1 : z2;
  }
  // True when the plane at z cuts the triangle: lowest Z <= z and z below the top.
  bool IsCuttable(uint32_t id, float z) const {
    return GetVertex(id, 0).Z <= z && (z < GetVertex(id, 1).Z || z < GetVertex(id, 2).Z);
  }
  // The segment in which the plane at height z cuts triangle id. An end exactly at z counts
  // as crossing, so a plane through a vertex can give a zero-length segment there.
  point::Point CalculateIntersections(float z, uint32_t id) const;

 private:
  uint32_t Resolve(const Vertex& v);
  uint32_t Place(const Vertex& v, uint32_t found);
  void Store(uint32_t* slot, const Vertex& a, const Vertex& b, const Vertex& c);
  void StoreAll(uint32_t* slots, std::span<const Vertex> corners);

  uint32_t vCount = 0;
};

}  // namespace tri
