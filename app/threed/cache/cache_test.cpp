#include "app/threed/cache/cache.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace cache {
namespace {

std::vector<uint32_t> List(std::span<const uint32_t> s) { return {s.begin(), s.end()}; }

// A fan of four triangles around the vertex (0, 0, 0), which gets index 0.
tri::Tris Fan() {
  tri::Tris t;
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
  EXPECT_EQ(List(l.ByVertex(0)), (std::vector<uint32_t>{2, 0, 3, 1}));
  // Vertex (1, 0, 1) is shared by triangles 0 and 3.
  const uint32_t v = t.GetVertexID(0, 1);
  EXPECT_EQ(List(l.ByVertex(v)), (std::vector<uint32_t>{0, 3}));
  l.Remove(0);
  EXPECT_EQ(l.Length, 3);
  EXPECT_FALSE(l.IsPending(0));
  EXPECT_EQ(List(l.ByVertex(0)), (std::vector<uint32_t>{2, 3, 1}));
  EXPECT_EQ(List(l.ByVertex(v)), (std::vector<uint32_t>{3}));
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
  l.Add(2);
  EXPECT_EQ(l.Pop(), 2u);
  EXPECT_EQ(l.Pop(), 0u);
}

TEST(Layer, RepeatedVertexIsListedTwice) {
  tri::Tris t;
  t.InsertTri({0, 0, 0}, {0, 0, 0}, {1, 1, 1});
  Layer l(t, 0);
  l.Add(0);
  EXPECT_EQ(List(l.ByVertex(t.GetVertexID(0, 0))), (std::vector<uint32_t>{0, 0}));
  l.Remove(0);
  EXPECT_TRUE(l.ByVertex(t.GetVertexID(0, 0)).empty());
}

}  // namespace
}  // namespace cache
