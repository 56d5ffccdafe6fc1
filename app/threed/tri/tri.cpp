#include "app/threed/tri/tri.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/mlog/mlog.hpp"

namespace tri {

void Tris::Allocate(uint32_t count) {
  TriCount = count;
  T.assign(size_t(count) * 3, 0);
  V.assign(count / 3, Vertex{});
  Sort.Reserve(count / 3);
}

inline uint32_t Tris::Resolve(const Vertex& v) {
  const uint32_t found = Sort.FindOrInsert(v, vCount);
  if (found != VertexMap::kNotFound) return found;
  if (vCount < V.size()) {
    V[vCount] = v;
  } else {
    V.push_back(v);
  }
  return vCount++;
}

// Strict comparisons: on ties the later candidate becomes the first vertex. The three
// vertices are resolved in stored order, so new indices follow that order too.
inline void Tris::Store(uint32_t* slot, const Vertex& a, const Vertex& b, const Vertex& c) {
  if (a.Z < b.Z && a.Z < c.Z) {
    slot[0] = Resolve(a);
    slot[1] = Resolve(b);
    slot[2] = Resolve(c);
  } else if (b.Z < c.Z) {
    slot[0] = Resolve(b);
    slot[1] = Resolve(c);
    slot[2] = Resolve(a);
  } else {
    slot[0] = Resolve(c);
    slot[1] = Resolve(a);
    slot[2] = Resolve(b);
  }
}

void Tris::AddTri(uint32_t i, const Vertex& a, const Vertex& b, const Vertex& c) {
  if (size_t(i) * 3 + 2 >= T.size()) {
    std::fprintf(stderr, "tri: AddTri slot %u outside the %zu allocated\n", i, T.size() / 3);
    std::abort();
  }
  Store(&T[size_t(i) * 3], a, b, c);
}

void Tris::InsertTri(const Vertex& a, const Vertex& b, const Vertex& c) {
  uint32_t slot[3];
  Store(slot, a, b, c);
  T.insert(T.end(), slot, slot + 3);
}

uint32_t Tris::AddVertex(const Vertex& v) { return Resolve(v); }

void Tris::Finalized() {
  V.resize(vCount);
  V.shrink_to_fit();
  T.shrink_to_fit();
  Sort = VertexMap();
  mlog::Add("TRI", mlog::Notice, "Triangles arranged", TriCount, "Details", Len(), V.size(),
            V.capacity());
}

Vertex Tris::Normal(uint32_t id) const {
  return tri::Normal(GetVertex(id, 0), GetVertex(id, 1), GetVertex(id, 2));
}

float Tris::Area(uint32_t id) const {
  return tri::Area(GetVertex(id, 0), GetVertex(id, 1), GetVertex(id, 2));
}

namespace {

// An end exactly on the plane counts as crossing.
bool Crosses(const Vertex& p, const Vertex& q, float z) {
  return !(p.Z > z && q.Z > z) && !(p.Z < z && q.Z < z);
}

void Cut(const Vertex& p, const Vertex& q, float z, float& x, float& y) {
  const float t = p.Z == q.Z ? 0.0f : (z - p.Z) / (q.Z - p.Z);
  x = p.X + (q.X - p.X) * t;
  y = p.Y + (q.Y - p.Y) * t;
}

}  // namespace

point::Point Tris::CalculateIntersections(float z, uint32_t id) const {
  const Vertex& p0 = GetVertex(id, 0);
  const Vertex& p1 = GetVertex(id, 1);
  const Vertex& p2 = GetVertex(id, 2);
  point::Point s;
  s.TriID = id;
  const bool c01 = Crosses(p0, p1, z);
  const bool c02 = Crosses(p0, p2, z);
  if (c01 && c02) {
    Cut(p0, p1, z, s.X1, s.Y1);
    Cut(p0, p2, z, s.X2, s.Y2);
    return s;
  }
  if (c01) {
    Cut(p0, p1, z, s.X1, s.Y1);
  } else if (c02) {
    Cut(p0, p2, z, s.X1, s.Y1);
  }
  if (Crosses(p1, p2, z)) Cut(p1, p2, z, s.X2, s.Y2);
  return s;
}

}  // namespace tri
