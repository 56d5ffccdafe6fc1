#include "app/threed/tri/tri.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <span>
#include <string>

#include "app/mlog/mlog.hpp"

namespace tri {
namespace {

using V3 = Vertex;

TEST(Tris, SharedEdgesShareIndicesAndNearMissesDoNot) {
  Tris t;
  const V3 a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0}, d{1, 1, 0};
  t.InsertTri(a, b, c);
  t.InsertTri(b, d, c);
  // Third facet: c moved by one unit in the last place of X.
  const V3 cNear{std::nextafter(0.0f, 1.0f), 1, 0};
  t.InsertTri(b, d, cNear);
  t.Finalized();
  ASSERT_EQ(t.Len(), 3u);
  EXPECT_EQ(t.V.size(), 5u);
  const auto f0 = t.VertexIDs(0), f1 = t.VertexIDs(1), f2 = t.VertexIDs(2);
  auto shared = [](std::array<uint32_t, 3> x, std::array<uint32_t, 3> y) {
    int n = 0;
    for (uint32_t i : x) n += std::count(y.begin(), y.end(), i);
    return n;
  };
  EXPECT_EQ(shared(f0, f1), 2);
  EXPECT_EQ(shared(f1, f2), 2);  // b and d only
  EXPECT_EQ(shared(f0, f2), 1);  // b only
  // Finalized leaves the bare arrays: no spare capacity, no map.
  EXPECT_EQ(t.Sort.size(), 0u);
  EXPECT_EQ(t.Sort.MemoryBytes(), 0u);
  EXPECT_EQ(t.T.capacity(), t.T.size());
  EXPECT_EQ(t.V.capacity(), t.V.size());
}

TEST(Tris, SignedZerosMergeAndNaNNeverDoes) {
  Tris t;
  const uint32_t pos = t.AddVertex({0, 0, 0});
  EXPECT_EQ(t.AddVertex({-0.0f, 0, -0.0f}), pos);
  const float nan = std::nanf("");
  const uint32_t n1 = t.AddVertex({nan, 1, 2});
  const uint32_t n2 = t.AddVertex({nan, 1, 2});
  EXPECT_NE(n1, n2);
  EXPECT_NE(n1, pos);
  EXPECT_EQ(t.AddVertex({1, 1, 1}), 3u);
  EXPECT_EQ(t.AddVertex({1, 1, 1}), 3u);
  EXPECT_EQ(t.V.size(), 4u);
  // The first spelling of a position is the one kept.
  EXPECT_FALSE(std::signbit(t.V[pos].X));
}

TEST(Tris, RotationPutsLowestFirstAndKeepsWinding) {
  const V3 a{1, 0, 0}, b{0, 1, 0}, c{0, 0, 1};
  struct Case {
    const char* name;
    float za, zb, zc;
    int first;  // 0 = a, 1 = b, 2 = c: the stored order is the cyclic order from there
  } cases[] = {
      {"a lowest", 1, 2, 3, 0},     {"b lowest", 2, 1, 3, 1},     {"c lowest", 3, 2, 1, 2},
      {"a = b lowest", 1, 1, 3, 1}, {"a = c lowest", 1, 3, 1, 2}, {"b = c lowest", 2, 1, 1, 2},
      {"all equal", 5, 5, 5, 2},
  };
  for (const auto& c0 : cases) {
    SCOPED_TRACE(c0.name);
    const V3 in[3] = {{a.X, a.Y, c0.za}, {b.X, b.Y, c0.zb}, {c.X, c.Y, c0.zc}};
    Tris streamed, allocated;
    streamed.InsertTri(in[0], in[1], in[2]);
    allocated.Allocate(1);
    allocated.AddTri(0, in[0], in[1], in[2]);
    for (const Tris* t : {&streamed, &allocated}) {
      const auto got = t->Tri(0);
      for (int n = 0; n < 3; ++n) EXPECT_EQ(got[n], in[(c0.first + n) % 3]) << n;
      // New indices are handed out in stored order.
      EXPECT_EQ(t->VertexIDs(0), (std::array<uint32_t, 3>{0, 1, 2}));
    }
  }
}

TEST(Tris, AllocatedSlotsAreTrimmedOrExtended) {
  // 6 triangles announce 2 vertex slots but have 10 distinct vertices.
  Tris strip;
  strip.Allocate(6);
  EXPECT_EQ(strip.TriCount, 6u);
  EXPECT_EQ(strip.V.size(), 2u);
  for (uint32_t i = 0; i < 6; ++i) {
    const float x = float(i / 2);
    strip.AddTri(i, {x, 0, 0}, {x + 1, 0, 0}, {x, 1, float(i % 2)});
  }
  // 30 triangles announce 10 slots but use one vertex in all.
  Tris fan;
  fan.Allocate(30);
  for (uint32_t i = 0; i < 30; ++i) fan.AddTri(i, {0, 0, 0}, {0, 0, 0}, {0, 0, 0});
  strip.Finalized();
  fan.Finalized();
  EXPECT_EQ(strip.V.size(), 10u);
  EXPECT_EQ(strip.V.capacity(), strip.V.size());
  EXPECT_EQ(fan.V.size(), 1u);  // 10 allocated slots, 9 trailing zero slots dropped
  EXPECT_EQ(fan.T.size(), 90u);
  EXPECT_EQ(fan.Sort.capacity(), 0u);
  EXPECT_NE(mlog::Log.Display().find("Triangles arranged"), std::string::npos);
}

TEST(Tris, AddTriOutsideAllocationAborts) {
  Tris t;
  t.Allocate(2);
  EXPECT_DEATH(t.AddTri(2, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}), "AddTri slot 2");
}

TEST(Tris, NormalsAndAreas) {
  Tris t;
  t.InsertTri({0, 0, 0}, {2, 0, 0}, {0, 2, 0});
  t.InsertTri({0, 0, 0}, {1, 1, 1}, {2, 2, 2});  // collinear
  EXPECT_EQ(t.Normal(0), (V3{0, 0, 1}));
  EXPECT_FLOAT_EQ(t.Area(0), 2);
  EXPECT_EQ(t.Normal(1), (V3{0, 0, 0}));
  EXPECT_EQ(t.Area(1), 0);
  EXPECT_TRUE(NormalCalc(V3{0, 0, 0}, V3{1, 1, 1}, V3{2, 2, 2}).IsDegenerate());
  EXPECT_EQ(Normal(0, 0, 0, 0, 2, 0, 2, 0, 0), (V3{0, 0, -1}));
  EXPECT_FLOAT_EQ(Area(0, 0, 0, 3, 0, 0, 0, 0, 4), 6);
}

// A triangle with its lowest vertex at height z.
void AddAt(Tris& t, float z, float x) { t.InsertTri({x, 0, z}, {x + 1, 0, z + 1}, {x, 1, z + 2}); }

int64_t Key(const Tris& t, uint32_t id) {
  const float k = t.GetVertex(id, 0).Z * 10.0f;
  return k > 1e18f ? INT64_MAX : static_cast<int64_t>(k);
}

TEST(Tris, SortByZBuckets) {
  Tris t;
  const float heights[] = {0.31f, 0.25f, 0.05f, -0.05f, 0.29f, -0.15f, 0.21f, 10.0f, -0.1f};
  for (int i = 0; i < 9; ++i) AddAt(t, heights[i], float(i));
  const std::vector<Vertex> before = t.V;
  t.Finalized();
  t.SortByZ();
  EXPECT_EQ(t.V, before);
  std::vector<float> got;
  for (uint32_t id = 0; id < t.Len(); ++id) got.push_back(t.GetVertex(id, 0).Z);
  // -0.15 and -0.1 share key -1; -0.05 and 0.05 share key 0; 0.21, 0.25 and 0.29 share key 2.
  const std::vector<std::vector<float>> groups = {
      {-0.15f, -0.1f}, {-0.05f, 0.05f}, {0.21f, 0.25f, 0.29f}, {0.31f}, {10.0f}};
  size_t at = 0;
  for (const auto& g : groups) {
    std::vector<float> part(got.begin() + at, got.begin() + at + g.size());
    std::sort(part.begin(), part.end());
    EXPECT_EQ(part, g);
    at += g.size();
  }
  // Triangles keep their vertices: each stored triple still forms the input shape.
  for (uint32_t id = 0; id < t.Len(); ++id) {
    const auto tri = t.Tri(id);
    EXPECT_EQ(tri[1].X, tri[0].X + 1);
    EXPECT_EQ(tri[2].Z, tri[0].Z + 2);
  }
}

// Differential check against a stable sort by the same key, on random tables, including one
// with a height far out of range that forces the comparison-sort path.
TEST(Tris, SortByZMatchesReferenceOrder) {
  std::mt19937 rng(7);
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide key range" : "bucket sort");
    Tris t;
    std::uniform_real_distribution<float> z(-5, 50);
    for (int i = 0; i < 5000; ++i) AddAt(t, z(rng), float(i));
    if (wide) AddAt(t, 1e30f, -1);
    AddAt(t, std::nanf(""), -2);
    std::vector<std::array<uint32_t, 3>> before;
    for (uint32_t id = 0; id < t.Len(); ++id) before.push_back(t.VertexIDs(id));
    t.SortByZ();
    std::vector<std::array<uint32_t, 3>> after;
    for (uint32_t id = 0; id < t.Len(); ++id) after.push_back(t.VertexIDs(id));
    EXPECT_TRUE(std::isnan(t.GetVertex(0, 0).Z));  // NaN heights sort first
    for (uint32_t id = 2; id < t.Len(); ++id) ASSERT_LE(Key(t, id - 1), Key(t, id)) << id;
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(before, after);
  }
}

TEST(Tris, CalculateIntersections) {
  Tris t;
  t.InsertTri({0, 0, 0}, {2, 0, 2}, {0, 2, 2});  // 0: top edge level at z = 2
  t.InsertTri({0, 0, 0}, {2, 0, 0}, {0, 2, 2});  // 1: bottom edge level at z = 0
  t.InsertTri({0, 0, 0}, {4, 0, 4}, {0, 4, 2});  // 2: corners at three heights
  t.InsertTri({1, 1, 0}, {1, 2, 0}, {2, 1, 0});  // 3: flat
  struct Case {
    const char* name;
    uint32_t id;
    float z;
    point::Point want;
  } cases[] = {
      {"through the middle", 0, 1, {1, 0, 0, 1, 0}},
      {"through the lowest vertex", 0, 0, {0, 0, 0, 0, 0}},
      {"along the top edge", 0, 2, {2, 0, 0, 2, 0}},
      {"along the bottom edge", 1, 0, {2, 0, 2, 0, 1}},
      {"through the middle vertex", 2, 2, {2, 0, 0, 4, 2}},
      {"through the top vertex", 2, 4, {4, 0, 4, 0, 2}},
      {"above the middle vertex", 2, 3, {3, 0, 2, 2, 2}},
      {"in a flat triangle", 3, 0, {2, 1, 2, 1, 3}},
      {"missing the triangle", 2, 5, {0, 0, 0, 0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const point::Point got = t.CalculateIntersections(c.z, c.id);
    EXPECT_FLOAT_EQ(got.X1, c.want.X1);
    EXPECT_FLOAT_EQ(got.Y1, c.want.Y1);
    EXPECT_FLOAT_EQ(got.X2, c.want.X2);
    EXPECT_FLOAT_EQ(got.Y2, c.want.Y2);
    EXPECT_EQ(got.TriID, c.id);
  }
}

TEST(Tris, CuttableAndTop) {
  Tris t;
  t.InsertTri({0, 0, 1}, {1, 0, 3}, {0, 1, 2});
  t.InsertTri({0, 0, 1}, {1, 0, 1}, {0, 1, 1});
  EXPECT_EQ(t.BiggestZ(0), 3);
  struct Case {
    uint32_t id;
    float z;
    bool want;
  } cases[] = {{0, 0.5f, false},
               {0, 1, true},
               {0, 2.5f, true},
               {0, 3, false},
               {1, 1, false}};  // a triangle lying in the plane is not cut
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " at " << c.z);
    EXPECT_EQ(t.IsCuttable(c.id, c.z), c.want);
  }
}

}  // namespace
}  // namespace tri

namespace tri {
namespace {

// The flat map against an obviously correct reference, across many growths: random positions
// from a small grid (so most repeat), with signed zeros and NaNs mixed in.
TEST(VertexMap, MatchesReferenceAcrossGrowth) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> coord(-20, 20);
  std::uniform_int_distribution<int> special(0, 49);
  Tris t;
  std::map<std::array<float, 3>, uint32_t> reference;  // float keys: -0 == +0 by operator<
  uint32_t next = 0;
  for (int i = 0; i < 200000; ++i) {
    Vertex v{coord(rng) * 0.5f, coord(rng) * 0.25f, coord(rng) * 0.125f};
    const int s = special(rng);
    if (s == 0) v.Y = -0.0f;
    if (s == 1) v.Z = std::nanf("");
    const uint32_t got = t.AddVertex(v);
    if (std::isnan(v.Z)) {
      ASSERT_EQ(got, next++);
      continue;
    }
    auto [it, fresh] = reference.try_emplace({v.X, v.Y, v.Z}, next);
    if (fresh) ++next;
    ASSERT_EQ(got, it->second) << i;
  }
  EXPECT_EQ(t.Sort.size(), reference.size());
  EXPECT_EQ(t.V.size(), next);
  for (const auto& [k, idx] : reference) ASSERT_EQ(t.Sort.Find({k[0], k[1], k[2]}), idx);
  EXPECT_EQ(t.Sort.Find({0, 0, std::nanf("")}), VertexMap::kNotFound);
}

}  // namespace
}  // namespace tri

namespace tri {
namespace {

// The batch forms must give exactly the table that one call per triangle gives.
TEST(Tris, BatchFormsMatchOneCallPerTriangle) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> coord(0, 6);
  std::vector<Vertex> corners;
  for (int i = 0; i < 3 * 500; ++i)
    corners.push_back({float(coord(rng)), float(coord(rng)), float(coord(rng))});
  corners[7].Y = std::nanf("");
  const uint32_t n = uint32_t(corners.size() / 3);

  Tris one, streamedOne;
  one.Allocate(n);
  for (uint32_t i = 0; i < n; ++i) {
    one.AddTri(i, corners[3 * i], corners[3 * i + 1], corners[3 * i + 2]);
    streamedOne.InsertTri(corners[3 * i], corners[3 * i + 1], corners[3 * i + 2]);
  }
  Tris batch, streamedBatch;
  batch.Allocate(n);
  const std::span<const Vertex> all(corners);
  batch.AddTris(0, all.first(3 * 100));
  batch.AddTris(100, all.subspan(3 * 100));
  streamedBatch.InsertTris(all.first(3 * 7));
  streamedBatch.InsertTris(all.subspan(3 * 7));
  for (Tris* t : {&one, &streamedOne, &batch, &streamedBatch}) t->Finalized();
  EXPECT_EQ(batch.T, one.T);
  EXPECT_EQ(streamedBatch.T, one.T);
  EXPECT_EQ(streamedOne.T, one.T);
  auto bits = [](const std::vector<Vertex>& v) {
    std::vector<std::array<uint32_t, 3>> out;
    for (const auto& p : v) {
      out.push_back({std::bit_cast<uint32_t>(p.X), std::bit_cast<uint32_t>(p.Y),
                     std::bit_cast<uint32_t>(p.Z)});
    }
    return out;
  };
  EXPECT_EQ(bits(batch.V), bits(one.V));
  EXPECT_EQ(bits(streamedBatch.V), bits(one.V));
  EXPECT_DEATH(batch.AddTris(n - 1, all.first(6)), "AddTris slots");
}

}  // namespace
}  // namespace tri
