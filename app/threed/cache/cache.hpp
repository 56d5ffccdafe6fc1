// The pending-triangle index of one layer: the triangles the plane cuts that are not chained
// yet, in window order, and for each vertex the pending triangles that use it, so the chaining
// finds a triangle's neighbours through shared vertex indices.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/threed/tri/tri.hpp"

namespace cache {

// Belongs to one layer worker; no locking. Reads the triangle table, which must outlive it
// and stay unchanged.
class Layer {
 public:
  Layer(const tri::Tris& t, int layerID) : LayerID(layerID), t(&t) {}

  // Makes triangle triID pending and lists it under each of its three vertices (twice under a
  // vertex it repeats). Adding a pending triangle again lists it again.
  void Add(uint32_t triID);
  // Makes triID no longer pending and deletes its first listing under each of its vertices.
  // Length drops by one even for an id that was not pending.
  void Remove(uint32_t triID);
  // Removes and returns the earliest added triangle still pending; 0 when none is (and then
  // nothing changes).
  uint32_t Pop();

  // The pending triangles that use vertex index v, in the order they were added.
  std::span<const uint32_t> ByVertex(uint32_t v) const;
  bool IsPending(uint32_t triID) const { return sizes.contains(triID); }

  int Length = 0;  // number of pending triangles
  int LayerID = 0;

 private:
  const tri::Tris* t;
  std::unordered_map<uint32_t, std::vector<uint32_t>> m;  // vertex index -> pending triangles
  std::vector<uint32_t> sortedTri;                        // pop order; front trimmed by head
  size_t head = 0;
  std::unordered_set<uint32_t> sizes;  // pending triangle ids
};

}  // namespace cache
