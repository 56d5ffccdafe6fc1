#include "app/threed/tri/tri.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "app/mlog/mlog.hpp"

namespace tri {

namespace {

// Asks for transparent huge pages on the whole 2 MiB pages inside a fresh buffer before its
// first touch: one page fault per 2 MiB instead of per 4 KiB (a large model's arrays are tens
// of MiB). Only advice; memory the allocator reuses is unaffected.
void AdviseHuge(const void* data, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Moves v into a fresh buffer of exactly n elements' capacity (n >= size), advised as above.
template <typename T>
void Recapacity(std::vector<T>& v, size_t n) {
  std::vector<T> fresh;
  fresh.reserve(n);
  AdviseHuge(fresh.data(), n * sizeof(T));
  fresh.assign(v.begin(), v.end());
  v.swap(fresh);
}

// Room for extra more elements, doubling like push_back would.
template <typename T>
void Room(std::vector<T>& v, size_t extra) {
  if (v.size() + extra > v.capacity()) {
    Recapacity(v, std::max({v.capacity() * 2, v.size() + extra, size_t(1024)}));
  }
}

template <typename T>
void AssignZeroed(std::vector<T>& v, size_t n) {
  v = {};
  Recapacity(v, n);
  v.resize(n);
}

}  // namespace

void Tris::Allocate(uint32_t count) {
  TriCount = count;
  AssignZeroed(T, size_t(count) * 3);
  AssignZeroed(V, count / 3);
  Sort.Reserve(count / 3);
}

inline uint32_t Tris::Place(const Vertex& v, uint32_t found) {
  if (found != VertexMap::kNotFound) return found;
  if (vCount < V.size()) {
    V[vCount] = v;
  } else {
    Room(V, 1);
    V.push_back(v);
  }
  return vCount++;
}

inline uint32_t Tris::Resolve(const Vertex& v) { return Place(v, Sort.FindOrInsert(v, vCount)); }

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
  Room(T, 3);
  T.insert(T.end(), slot, slot + 3);
}

// Vertices this far ahead are prefetched: enough lookups in flight to cover a memory round
// trip. The load benchmark in bench/tri_bench.cpp is flat over a wide range around this value.
constexpr size_t kLookAhead = 33;

void Tris::StoreAll(uint32_t* slots, std::span<const Vertex> corners) {
  const size_t n = corners.size() / 3 * 3;
  for (size_t k = 0; k < n; k += 3) {
    if (k + kLookAhead + 3 <= n) {
      Sort.Prefetch(corners[k + kLookAhead]);
      Sort.Prefetch(corners[k + kLookAhead + 1]);
      Sort.Prefetch(corners[k + kLookAhead + 2]);
    }
    Store(slots + k, corners[k], corners[k + 1], corners[k + 2]);
  }
}

void Tris::AddTris(uint32_t first, std::span<const Vertex> corners) {
  const size_t count = corners.size() / 3;
  if ((size_t(first) + count) * 3 > T.size()) {
    std::fprintf(stderr, "tri: AddTris slots %u+%zu outside the %zu allocated\n", first, count,
                 T.size() / 3);
    std::abort();
  }
  StoreAll(T.data() + size_t(first) * 3, corners);
}

void Tris::InsertTris(std::span<const Vertex> corners) {
  const size_t at = T.size();
  Room(T, corners.size() / 3 * 3);
  T.resize(at + corners.size() / 3 * 3);
  StoreAll(T.data() + at, corners);
}

uint32_t Tris::AddVertex(const Vertex& v) { return Resolve(v); }

void Tris::AddVertices(std::span<const Vertex> positions, std::vector<uint32_t>& ids) {
  const size_t n = positions.size();
  for (size_t k = 0; k < n; ++k) {
    if (k + kLookAhead < n) Sort.Prefetch(positions[k + kLookAhead]);
    ids.push_back(Resolve(positions[k]));
  }
}

void Tris::InsertTriIDs(uint32_t a, uint32_t b, uint32_t c) {
  const float za = V[a].Z, zb = V[b].Z, zc = V[c].Z;
  Room(T, 3);
  // The same tie rule as Store.
  if (za < zb && za < zc) {
    T.insert(T.end(), {a, b, c});
  } else if (zb < zc) {
    T.insert(T.end(), {b, c, a});
  } else {
    T.insert(T.end(), {c, a, b});
  }
}

void Tris::Finalized() {
  V.resize(vCount);
  if (V.capacity() != V.size()) Recapacity(V, V.size());
  if (T.capacity() != T.size()) Recapacity(T, T.size());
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
