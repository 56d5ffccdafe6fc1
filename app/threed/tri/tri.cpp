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

inline uint32_t Tris::Place(const Vertex& v, uint32_t found) {
  if (found != VertexMap::kNotFound) return found;
  if (vCount < V.size()) {
    V[vCount] = v;
  } else {
    V.push_back(v);
  }
  return vCount++;
}

uint32_t Tris::Resolve(const Vertex& v) { return Place(v, Sort.FindOrInsert(v, vCount)); }

// Strict comparisons: on ties the later candidate becomes the first vertex. The three
// vertices are resolved in stored order, so new indices follow that order too. Their slots
// are fetched together first: one memory wait for the triangle instead of three.
inline void Tris::Store(uint32_t* slot, const Vertex& a, const Vertex& b, const Vertex& c) {
  const Vertex *p0, *p1, *p2;
  if (a.Z < b.Z && a.Z < c.Z) {
    p0 = &a, p1 = &b, p2 = &c;
  } else if (b.Z < c.Z) {
    p0 = &b, p1 = &c, p2 = &a;
  } else {
    p0 = &c, p1 = &a, p2 = &b;
  }
  Sort.EnsureRoom(3);
  const VertexMap::Prepared k0 = Sort.Prepare(*p0);
  const VertexMap::Prepared k1 = Sort.Prepare(*p1);
  const VertexMap::Prepared k2 = Sort.Prepare(*p2);
  slot[0] = Place(*p0, Sort.FindOrInsert(k0, vCount));
  slot[1] = Place(*p1, Sort.FindOrInsert(k1, vCount));
  slot[2] = Place(*p2, Sort.FindOrInsert(k2, vCount));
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
