/*
 * Tests segment ordering, the point-in-polygon test, the closeness test and chain merging with
 * tables of small contours whose results can be checked by hand. Segment ids serve the merge test,
 * where they show which segments ended up in which chain and in what order.
 */
#include "app/threed/point/point.hpp"

#include <gtest/gtest.h>

namespace point {
namespace {

Point Seg(float x1, float y1, float x2, float y2, uint32_t id = 0) { return {x1, y1, x2, y2, id}; }

TEST(Points, OrderLines) {
  // In the "gaps" row the chain stands at (1, 0): (1.5, 2) is about 2.06 away and (1.1, 0.1) about
  // 0.14, so the second segment flips.
  struct Case {
    const char* name;
    Points in, want;
  } cases[] = {
      {"already ordered", {Seg(0, 0, 1, 0), Seg(1, 0, 1, 1)}, {Seg(0, 0, 1, 0), Seg(1, 0, 1, 1)}},
      {"first reversed", {Seg(1, 0, 0, 0), Seg(1, 0, 1, 1)}, {Seg(0, 0, 1, 0), Seg(1, 0, 1, 1)}},
      {"later ones reversed",
       {Seg(0, 0, 1, 0), Seg(1, 1, 1, 0), Seg(0, 1, 1, 1), Seg(0, 1, 0, 0)},
       {Seg(0, 0, 1, 0), Seg(1, 0, 1, 1), Seg(1, 1, 0, 1), Seg(0, 1, 0, 0)}},
      // Not touching: the nearer endpoint leads.
      {"gaps",
       {Seg(0, 0, 1, 0), Seg(1.5f, 2, 1.1f, 0.1f)},
       {Seg(0, 0, 1, 0), Seg(1.1f, 0.1f, 1.5f, 2)}},
      // Equal distances flip.
      {"tie", {Seg(0, 0, 1, 0), Seg(1, 1, 1, -1)}, {Seg(0, 0, 1, 0), Seg(1, -1, 1, 1)}},
      {"single", {Seg(1, 0, 0, 0)}, {Seg(1, 0, 0, 0)}},
      {"empty", {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.in.OrderLines();
    EXPECT_EQ(c.in, c.want);
  }
}

TEST(Points, InPolygon) {
  const Points square = {Seg(0, 0, 1, 0), Seg(1, 0, 1, 1), Seg(1, 1, 0, 1), Seg(0, 1, 0, 0)};
  // An L shape, concave at (1, 1).
  const Points ell = {Seg(0, 0, 2, 0), Seg(2, 0, 2, 1), Seg(2, 1, 1, 1),
                      Seg(1, 1, 1, 2), Seg(1, 2, 0, 2), Seg(0, 2, 0, 0)};
  // The point (1.5, 1.5) lies in the notch of the L, inside its bounding box but outside its
  // outline, so a plain box test would fail this row.
  struct Case {
    const Points* poly;
    float x, y;
    bool want;
  } cases[] = {
      {&square, 0.5f, 0.5f, true},  {&square, 1.5f, 0.5f, false}, {&square, -0.5f, 0.5f, false},
      {&square, 0.5f, 1.5f, false}, {&ell, 0.5f, 1.5f, true},     {&ell, 1.5f, 1.5f, false},
      {&ell, 1.5f, 0.5f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(c.poly->InPolygon(c.x, c.y), c.want);
  }
  // With no segments n - 1 wraps around, but the loop body does not run and the result stays
  // false.
  EXPECT_FALSE(Points{}.InPolygon(0, 0));
}

TEST(Points, Close) {
  const Point a = Seg(0, 0, 10, 10);
  // (5, 5) is far from both ends of a, so each row depends on its other endpoint alone.
  struct Case {
    Point b;
    bool want;
  } cases[] = {
      {Seg(0.05f, -0.05f, 5, 5), true},  // a1 near b1
      {Seg(5, 5, 10.09f, 9.95f), true},  // a2 near b2
      {Seg(5, 5, 0.1f, 0), false},       // exactly the tolerance is not close
      {Seg(0.05f, 0.2f, 5, 5), false},   // near in X only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.b.X1 << "," << c.b.Y1 << " " << c.b.X2 << "," << c.b.Y2);
    EXPECT_EQ(Close(a, c.b, 0.1), c.want);
  }
}

TEST(Points, MergeFaultyLoops) {
  // Two pieces of an open outline: A runs (0,0)->(1,0)->(1,1), B (1.04,1)->(0,1)->(0,0.5).
  const Points A = {Seg(0, 0, 1, 0, 1), Seg(1, 0, 1, 1, 2)};
  // B starts 0.04 from the end of A, within the 0.1 limit, while its far end stays 0.5 from the
  // start of A. The pieces can therefore join at one place only.
  const Points B = {Seg(1.04f, 1, 0, 1, 3), Seg(0, 1, 0, 0.5f, 4)};
  // Compares ids and not coordinates, since merging reorders segments without turning their
  // endpoints.
  auto ids = [](const Points& p) {
    std::vector<uint32_t> out;
    for (const auto& s : p) out.push_back(s.TriID);
    return out;
  };
  // These reverse the order of the segments but not each segment's direction, which is the form
  // merging itself produces.
  Points Arev(A.rbegin(), A.rend()), Brev(B.rbegin(), B.rend());
  // "three pieces" needs the repeated scan: 1 and 3 do not touch, 1 takes 2, and only then does
  // the longer chain reach 3, giving two joins. "empty chain stays" checks that an empty input
  // chain is returned and not mistaken for a used one.
  struct Case {
    const char* name;
    std::vector<Points> in;
    std::vector<std::vector<uint32_t>> want;
    int joins;
  } cases[] = {
      {"end to start", {A, B}, {{1, 2, 3, 4}}, 1},
      {"start to start", {Arev, B}, {{1, 2, 3, 4}}, 1},
      {"end to end", {A, Brev}, {{1, 2, 3, 4}}, 1},
      {"start to end", {B, A}, {{1, 2, 3, 4}}, 1},
      {"far apart", {A, {Seg(5, 5, 6, 6, 9)}}, {{1, 2}, {9}}, 0},
      {"single chain touching itself", {{Seg(0, 0, 1, 0, 1), Seg(1, 0, 0.01f, 0, 2)}}, {{1, 2}}, 0},
      {"three pieces",
       {{Seg(0, 0, 1, 0, 1)}, {Seg(2, 0, 3, 0, 3)}, {Seg(1, 0, 2, 0, 2)}},
       {{1, 2, 3}},
       2},
      {"empty chain stays", {A, {}, B}, {{1, 2, 3, 4}, {}}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parameter is taken by value, so merging works on a copy of the row's chains.
    const MergeResult got = MergeFaultyLoops(c.in);
    EXPECT_EQ(got.Joins, c.joins);
    std::vector<std::vector<uint32_t>> gotIds;
    for (const auto& p : got.Loops) gotIds.push_back(ids(p));
    EXPECT_EQ(gotIds, c.want);
  }
  EXPECT_TRUE(MergeFaultyLoops({}).Loops.empty());
}

}  // namespace
}  // namespace point
