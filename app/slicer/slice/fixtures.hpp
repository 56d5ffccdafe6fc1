// Generated meshes for tests: prisms over convex polygons, boxes and tubes, with outward facets,
// as lists of facets in file order (three corners each).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "app/threed/tri/tri.hpp"

namespace slice::fixtures {

using Facets = std::vector<tri::Vertex>;  // three corners per facet

// Regular n-gon of radius r around (cx, cy), counter-clockwise seen from above.
inline std::vector<tri::Vertex> Polygon(int n, float r, float cx = 0, float cy = 0,
                                        float phase = 0) {
  std::vector<tri::Vertex> p;
  for (int i = 0; i < n; ++i) {
    const double a = phase + 2 * M_PI * i / n;
    p.push_back({float(cx + r * std::cos(a)), float(cy + r * std::sin(a)), 0});
  }
  return p;
}

inline tri::Vertex At(tri::Vertex v, float z) { return {v.X, v.Y, z}; }

// The side walls between z0 and z1 of the counter-clockwise polygon p, facing out (or in, for the
// wall of a hole), two facets per side.
inline void Walls(Facets& f, const std::vector<tri::Vertex>& p, float z0, float z1, bool out) {
  const size_t n = p.size();
  for (size_t i = 0; i < n; ++i) {
    tri::Vertex b0 = At(p[i], z0), b1 = At(p[(i + 1) % n], z0);
    tri::Vertex t0 = At(p[i], z1), t1 = At(p[(i + 1) % n], z1);
    if (!out) std::swap(b0, b1), std::swap(t0, t1);
    f.insert(f.end(), {b0, b1, t1, b0, t1, t0});
  }
}

// Caps of a solid prism: a fan from the first corner, normals down at z0 and up at z1.
inline void Caps(Facets& f, const std::vector<tri::Vertex>& p, float z0, float z1) {
  for (size_t i = 1; i + 1 < p.size(); ++i) {
    f.insert(f.end(), {At(p[0], z1), At(p[i], z1), At(p[i + 1], z1)});
    f.insert(f.end(), {At(p[0], z0), At(p[i + 1], z0), At(p[i], z0)});
  }
}

inline Facets Prism(const std::vector<tri::Vertex>& p, float z0, float z1) {
  Facets f;
  Walls(f, p, z0, z1, true);
  Caps(f, p, z0, z1);
  return f;
}

// The 12-facet box.
inline Facets Box(float x0, float y0, float z0, float x1, float y1, float z1) {
  return Prism({{x0, y0, 0}, {x1, y0, 0}, {x1, y1, 0}, {x0, y1, 0}}, z0, z1);
}

// The facets as a binary STL file: empty header, zero normals and attribute bytes.
inline std::string BinaryStl(const Facets& f) {
  std::string s(80, '\0');
  const uint32_t count = uint32_t(f.size() / 3);
  s.append(reinterpret_cast<const char*>(&count), 4);
  for (size_t i = 0; i + 2 < f.size(); i += 3) {
    s.append(12, '\0');
    for (int c = 0; c < 3; ++c) s.append(reinterpret_cast<const char*>(&f[i + c]), 12);
    s.append(2, '\0');
  }
  return s;
}

// A tube: an n-gon of radius r1 with a coaxial n-gon hole of radius r0.
inline Facets Tube(int n, float r0, float r1, float z0, float z1) {
  const auto outer = Polygon(n, r1), inner = Polygon(n, r0);
  Facets f;
  Walls(f, outer, z0, z1, true);
  Walls(f, inner, z0, z1, false);
  for (int i = 0; i < n; ++i) {
    const int j = (i + 1) % n;
    f.insert(f.end(), {At(outer[i], z1), At(outer[j], z1), At(inner[j], z1)});
    f.insert(f.end(), {At(outer[i], z1), At(inner[j], z1), At(inner[i], z1)});
    f.insert(f.end(), {At(outer[i], z0), At(inner[j], z0), At(outer[j], z0)});
    f.insert(f.end(), {At(outer[i], z0), At(inner[i], z0), At(inner[j], z0)});
  }
  return f;
}

// Area of the polygon through the contour's first endpoints (positive counter-clockwise).
template <typename Points>
double Area(const Points& c) {
  double a = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    const auto& p = c[i];
    const auto& q = c[(i + 1) % c.size()];
    a += double(p.X1) * q.Y1 - double(q.X1) * p.Y1;
  }
  return a / 2;
}

}  // namespace slice::fixtures
