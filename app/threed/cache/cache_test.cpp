/*
 * Tests the pending index for list order, pop order and triangles that repeat a vertex, first on
 * small hand-made meshes and then against a simple model. The model keeps the same facts in
 * standard containers and searches them linearly. The random test applies each operation to both
 * sides and compares the whole visible state after it, so a broken link shows up at the step that
 * caused it.
 */
#include "app/threed/cache/cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace cache {
namespace {

std::vector<uint32_t> List(const Layer::VertexTris& s) { return {s.begin(), s.end()}; }

// A fan of four triangles around the vertex (0, 0, 0), which gets index 0.
tri::Tris Fan() {
  tri::Tris t;
  // The last rim point repeats the first, which closes the fan: triangles 0 and 3 share (1, 0, 1).
  const tri::Vertex c{0, 0, 0}, p[5] = {{1, 0, 1}, {0, 1, 1}, {-1, 0, 1}, {0, -1, 1}, {1, 0, 1}};
  for (int i = 0; i < 4; ++i) t.InsertTri(c, p[i], p[i + 1]);
  t.Finalized();
  return t;
}

TEST(Layer, AddRemoveKeepListOrder) {
  const tri::Tris t = Fan();
  Layer l(t, 7);
  EXPECT_EQ(l.LayerID, 7);
  for (uint32_t id : {2u, 0u, 3u, 1u}) l.Add(id);
  EXPECT_EQ(l.Length, 4);
  // All four triangles use the centre, so its list shows the order of the Add calls and not the
  // order of ids.
  EXPECT_EQ(List(l.ByVertex(0)), (std::vector<uint32_t>{2, 0, 3, 1}));
  // Vertex (1, 0, 1) is shared by triangles 0 and 3.
  const uint32_t v = t.GetVertexID(0, 1);
  EXPECT_EQ(List(l.ByVertex(v)), (std::vector<uint32_t>{0, 3}));
  l.Remove(0);
  EXPECT_EQ(l.Length, 3);
  EXPECT_FALSE(l.IsPending(0));
  EXPECT_EQ(List(l.ByVertex(0)), (std::vector<uint32_t>{2, 3, 1}));
  EXPECT_EQ(List(l.ByVertex(v)), (std::vector<uint32_t>{3}));
  // No triangle has this vertex index, so the lookup must give an empty range.
  EXPECT_TRUE(l.ByVertex(12345).empty());
}

TEST(Layer, PopTakesEarliestPending) {
  const tri::Tris t = Fan();
  Layer l(t, 0);
  for (uint32_t id : {2u, 0u, 3u, 1u}) l.Add(id);
  l.Remove(0);
  EXPECT_EQ(l.Pop(), 2u);
  EXPECT_EQ(l.Pop(), 3u);  // 0 was removed and is skipped
  EXPECT_FALSE(l.IsPending(3));
  EXPECT_EQ(List(l.ByVertex(0)), (std::vector<uint32_t>{1}));
  EXPECT_EQ(l.Pop(), 1u);
  EXPECT_EQ(l.Length, 0);
  // Emptied: Pop returns 0 and changes nothing.
  EXPECT_EQ(l.Pop(), 0u);
  EXPECT_EQ(l.Length, 0);
  // Triangle 2 was popped from the first entry, and the trimmed front is already past that. The
  // new entry at the end has to be found.
  l.Add(2);
  EXPECT_EQ(l.Pop(), 2u);
  EXPECT_EQ(l.Pop(), 0u);
}

TEST(Layer, RepeatedVertexIsListedTwice) {
  tri::Tris t;
  t.InsertTri({0, 0, 0}, {0, 0, 0}, {1, 1, 1});
  Layer l(t, 0);
  l.Add(0);
  // Two of the three corners are the same vertex, so one Add lists the triangle twice there, and
  // one Remove must take out both.
  EXPECT_EQ(List(l.ByVertex(t.GetVertexID(0, 0))), (std::vector<uint32_t>{0, 0}));
  l.Remove(0);
  EXPECT_TRUE(l.ByVertex(t.GetVertexID(0, 0)).empty());
}

// The index as plainly written as possible, to check the linked lists against.
struct ReferenceLayer {
  const tri::Tris& t;
  std::map<uint32_t, std::vector<uint32_t>> m;
  std::vector<uint32_t> sortedTri;
  std::set<uint32_t> sizes;
  int Length = 0;

  void Add(uint32_t id) {
    ++Length;
    sortedTri.push_back(id);
    // A set holds a repeated id once, while the vertex lists below take it again, just as Layer
    // keeps one flag but several uses.
    sizes.insert(id);
    for (int n = 0; n < 3; ++n) m[t.GetVertexID(id, n)].push_back(id);
  }
  void Remove(uint32_t id) {
    --Length;
    sizes.erase(id);
    for (int n = 0; n < 3; ++n) {
      auto& l = m[t.GetVertexID(id, n)];
      auto it = std::find(l.begin(), l.end(), id);
      if (it != l.end()) l.erase(it);
    }
  }
  uint32_t Pop() {
    auto it = std::find_if(sortedTri.begin(), sortedTri.end(),
                           [&](uint32_t id) { return sizes.contains(id); });
    if (it == sortedTri.end()) return 0;
    // Drops the entries before the match but keeps the match at the front, as Layer leaves its
    // head there. A triangle added again thus returns to the same place in both.
    sortedTri.erase(sortedTri.begin(), it);
    Remove(sortedTri.front());
    return sortedTri.front();
  }
};

TEST(Layer, MatchesReferenceUnderRandomOperations) {
  // A 6 x 6 grid of 50 triangles sharing vertices, plus one that repeats a vertex.
  tri::Tris t;
  for (int j = 0; j < 5; ++j) {
    for (int i = 0; i < 5; ++i) {
      const float x = float(i), y = float(j);
      t.InsertTri({x, y, 0}, {x + 1, y, 1}, {x + 1, y + 1, 2});
      t.InsertTri({x, y, 0}, {x + 1, y + 1, 2}, {x, y + 1, 1});
    }
  }
  // Its corners also belong to the first cell's triangles, so double listings mix with other ids
  // in the same lists.
  t.InsertTri({0, 0, 0}, {0, 0, 0}, {1, 0, 1});
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    Layer l(t, round);
    // Odd rounds give a hint smaller than the 51 triangles of the mesh, so the arrays may have to
    // grow past it.
    if (round % 2) l.Reserve(10);
    ReferenceLayer ref{t, {}, {}, {}, 0};
    std::uniform_int_distribution<uint32_t> id(0, t.Len() - 1);
    std::uniform_int_distribution<int> op(0, 9);
    for (int step = 0; step < 300; ++step) {
      SCOPED_TRACE(testing::Message() << "round " << round << " step " << step);
      // Of the ten values, five add, two remove and three pop, so the index tends to fill while
      // all paths stay in use.
      const int o = op(rng);
      if (o < 5) {
        const uint32_t k = id(rng);
        l.Add(k);
        ref.Add(k);
      } else if (o < 7) {
        // Remove only pending ids, as the chaining does.
        if (ref.sizes.empty()) continue;
        auto it = ref.sizes.begin();
        std::advance(it, std::uniform_int_distribution<size_t>(0, ref.sizes.size() - 1)(rng));
        const uint32_t k = *it;
        l.Remove(k);
        ref.Remove(k);
      } else {
        // ASSERT ends the test at the first difference, since later steps would compare states
        // that have already parted.
        ASSERT_EQ(l.Pop(), ref.Pop());
      }
      ASSERT_EQ(l.Length, ref.Length);
      for (const auto& [v, list] : ref.m) ASSERT_EQ(List(l.ByVertex(v)), list) << "vertex " << v;
      for (uint32_t k = 0; k < t.Len(); ++k) ASSERT_EQ(l.IsPending(k), ref.sizes.contains(k));
    }
  }
}

}  // namespace
}  // namespace cache
