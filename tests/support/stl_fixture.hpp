// For tests: small binary STL models written to disk.
#pragma once

#include <array>
#include <filesystem>
#include <initializer_list>
#include <vector>

namespace testsupport {

using Vertex = std::array<float, 3>;
using Facet = std::array<Vertex, 3>;

// Writes the facets as a binary STL (zero normals, as readers recompute them).
void WriteStl(const std::filesystem::path& path, const std::vector<Facet>& facets);

// An axis-aligned box from (x0, y0, z0) to (x1, y1, z1), in mm.
struct Box {
  float x0, y0, z0, x1, y1, z1;
};

// The box's twelve facets, wound outward, or inward for a cavity inside another box.
std::vector<Facet> BoxFacets(const Box& b, bool inward = false);

// The facets of all the parts, in order.
std::vector<Facet> Join(std::initializer_list<std::vector<Facet>> parts);

// Writes a binary STL box from (x0, y0, 0) to (x1, y1, z1), in mm, with outward-wound facets.
void WriteBoxStl(const std::filesystem::path& path, float x0, float y0, float x1, float y1,
                 float z1);

// Writes a binary STL ball of `radius` mm resting on z = 0 and centred on the z axis, made of
// `rings` bands of `segments` facets each, wound outward.
void WriteBallStl(const std::filesystem::path& path, double radius, int rings, int segments);

}  // namespace testsupport
