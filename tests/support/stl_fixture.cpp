/*
 * Builds models as lists of triangles and writes them as binary STL. BoxFacets and Join only
 * assemble facets, so a test can combine several boxes, or a box and an inward cavity, before one
 * WriteStl call. WriteBoxStl and WriteBallStl do both steps at once.
 */
#include "tests/support/stl_fixture.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>

namespace testsupport {

// Writes an 80-byte header, a 4-byte count and 50 bytes for each facet, so a box of 12 facets
// takes 84 + 600 = 684 bytes.
void WriteStl(const std::filesystem::path& path, const std::vector<Facet>& facets) {
  std::ofstream out(path, std::ios::binary);
  char header[80] = {};
  out.write(header, 80);
  const uint32_t count = uint32_t(facets.size());
  out.write(reinterpret_cast<const char*>(&count), 4);
  for (const Facet& facet : facets) {
    const float normal[3] = {0, 0, 0};
    out.write(reinterpret_cast<const char*>(normal), 12);
    for (const Vertex& v : facet) out.write(reinterpret_cast<const char*>(v.data()), 12);
    const uint16_t attr = 0;
    out.write(reinterpret_cast<const char*>(&attr), 2);
  }
}

std::vector<Facet> BoxFacets(const Box& b, bool inward) {
  // Corners 0 to 3 go counterclockwise round the bottom as seen from above; 4 to 7 lie over them
  // in the same order.
  const Vertex v[8] = {{b.x0, b.y0, b.z0}, {b.x1, b.y0, b.z0}, {b.x1, b.y1, b.z0},
                       {b.x0, b.y1, b.z0}, {b.x0, b.y0, b.z1}, {b.x1, b.y0, b.z1},
                       {b.x1, b.y1, b.z1}, {b.x0, b.y1, b.z1}};
  // Each two triangles make one face: bottom, top, then the sides at y0, x1, y1 and x0. The corner
  // order makes the right-hand normal point outward.
  const int f[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                        {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
  std::vector<Facet> facets;
  for (const auto& t : f) {
    // Swapping the first and last corner turns the normal round: {0, 2, 1} becomes {1, 2, 0}.
    facets.push_back(inward ? Facet{v[t[2]], v[t[1]], v[t[0]]} : Facet{v[t[0]], v[t[1]], v[t[2]]});
  }
  return facets;
}

std::vector<Facet> Join(std::initializer_list<std::vector<Facet>> parts) {
  std::vector<Facet> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void WriteBoxStl(const std::filesystem::path& path, float x0, float y0, float x1, float y1,
                 float z1) {
  WriteStl(path, BoxFacets({x0, y0, 0, x1, y1, z1}));
}

void WriteBallStl(const std::filesystem::path& path, double radius, int rings, int segments) {
  const double pi = std::numbers::pi;
  // Ring 0 is the bottom pole at z = 0 and ring `rings` the top pole at z = 2 * radius.
  auto at = [&](int i, int j) {
    // Seam vertices must be equal to the bit: wrap j rather than reach 2 pi.
    const double theta = pi * i / rings, phi = 2 * pi * (j % segments) / segments;
    return Vertex{float(radius * std::sin(theta) * std::cos(phi)),
                  float(radius * std::sin(theta) * std::sin(phi)),
                  float(radius - radius * std::cos(theta))};
  };
  std::vector<Facet> facets;
  for (int i = 0; i < rings; ++i) {
    for (int j = 0; j < segments; ++j) {
      // At a pole one of the two triangles would have two corners in the same place, so it is left
      // out. A ball of 4 rings and 8 segments has 2 * 8 * 3 = 48 facets.
      if (i > 0) facets.push_back({at(i, j), at(i, j + 1), at(i + 1, j)});
      if (i < rings - 1) facets.push_back({at(i, j + 1), at(i + 1, j + 1), at(i + 1, j)});
    }
  }
  WriteStl(path, facets);
}

}  // namespace testsupport
