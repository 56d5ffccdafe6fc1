#include "app/slicer/slice/slice.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "app/mlog/mlog.hpp"
#include "app/slicer/slice/fixtures.hpp"

namespace slice {
namespace {

using fixtures::Facets;

struct Drawn {
  point::Points segments;
  bool filled;
};

Tris Make(const Facets& f) {
  Tris t;
  t.InsertTris(f);
  t.Finalized();
  t.SortByZ();
  return t;
}

struct Result {
  bool ok;
  std::vector<Drawn> contours;
};

// Slices the whole table at z as the engine does, from window (0, 0).
Result Slice(const Tris& t, float z) {
  auto [s, e] = t.SameHeight(z, 0, 0);
  Result r;
  r.ok = t.SliceLayer(
      [&](const point::Points& p, bool f) {
        r.contours.push_back({p, f});
      },
      7, z, s, e);
  return r;
}

std::string LastLog() {
  const std::string all = mlog::Log.Display();
  const size_t nl = all.rfind('\n');
  return nl == std::string::npos ? all : all.substr(nl + 1);
}

bool Closed(const point::Points& c) {
  for (size_t i = 0; i < c.size(); ++i) {
    const auto& p = c[i];
    const auto& q = c[(i + 1) % c.size()];
    if (std::fabs(p.X2 - q.X1) > 1e-4f || std::fabs(p.Y2 - q.Y1) > 1e-4f) return false;
  }
  return true;
}

TEST(Slice, CubeGivesOneSolidChainOfEight) {
  const Tris t = Make(fixtures::Box(0, 0, 0, 2, 3, 1));
  ASSERT_EQ(t.Len(), 12u);
  const Result r = Slice(t, 0.5f);
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(r.contours.size(), 1u);
  EXPECT_TRUE(r.contours[0].filled);
  EXPECT_EQ(r.contours[0].segments.size(), 8u);
  EXPECT_TRUE(Closed(r.contours[0].segments));
  EXPECT_NEAR(std::fabs(fixtures::Area(r.contours[0].segments)), 6.0, 1e-5);
  EXPECT_NE(LastLog().find("Extracting Layer 7 - Z Level 0.5"), std::string::npos) << LastLog();

  cache::Layer index(t, 1);
  t.selectLayerTris(index, 0.5f, 0, t.Len() - 1);
  loopStruct st;
  const auto chain = t.groupTris(0.5f, index, st);
  EXPECT_EQ(chain.size(), 8u);
  EXPECT_TRUE(st.perfectLoop);
  EXPECT_TRUE(st.closeLoop);
  EXPECT_EQ(st.looseTriangle, 0);
}

TEST(Slice, TubeIsSolidAndHoleByTheVote) {
  const Tris t = Make(fixtures::Tube(24, 3, 5, 0, 2));
  const Result r = Slice(t, 1.0f);
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(r.contours.size(), 2u);
  int solid = 0;
  for (const Drawn& d : r.contours) {
    const double a = std::fabs(fixtures::Area(d.segments));
    // An n-gon of radius r has area n/2 r^2 sin(2 pi / n).
    const double expect = 12 * (d.filled ? 25 : 9) * std::sin(2 * M_PI / 24);
    EXPECT_NEAR(a, expect, 1e-3) << d.filled;
    solid += d.filled;
  }
  EXPECT_EQ(solid, 1);
}

TEST(Slice, TwoSeparateCubes) {
  Facets f = fixtures::Box(0, 0, 0, 1, 1, 1);
  const Facets g = fixtures::Box(3, 0, 0.2f, 4, 1, 1.5f);
  f.insert(f.end(), g.begin(), g.end());
  const Tris t = Make(f);
  const Result r = Slice(t, 0.6f);
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(r.contours.size(), 2u);
  EXPECT_TRUE(r.contours[0].filled && r.contours[1].filled);
}

TEST(Slice, RingWithOneTriangleMissingIsRepairedByACornerJoin) {
  Facets f = fixtures::Prism(fixtures::Polygon(12, 5), 0, 2);
  f.erase(f.begin() + 3 * 5, f.begin() + 3 * 6);  // the second facet of the third side
  const Tris t = Make(f);
  const Result r = Slice(t, 1.0f);
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.contours.size(), 1u);
  EXPECT_TRUE(r.contours[0].filled);
  EXPECT_EQ(r.contours[0].segments.size(), 23u);
  EXPECT_NE(LastLog().find("Issue on layer 7 detected - 0 faulty and 1 repaired from 1 total "
                           "contours ( 23 points) - Recovered triangles 1 / Segments 0"),
            std::string::npos)
      << LastLog();
}

TEST(Slice, OpenChainsAreMergedEndToEnd) {
  // Two halves of a prism wall whose seams miss each other by 0.01 mm: each half is an open
  // chain, and the merge step joins them into one contour.
  const auto p = fixtures::Polygon(16, 5);
  Facets f;
  for (int half = 0; half < 2; ++half) {
    std::vector<tri::Vertex> arc(p.begin() + 8 * half, p.begin() + 8 * half + 9 - half);
    if (half == 1) arc.push_back(p[0]);
    for (auto& v : arc) v.X += half * 0.01f;
    for (size_t i = 0; i + 1 < arc.size(); ++i) {
      const tri::Vertex b0 = fixtures::At(arc[i], 0), b1 = fixtures::At(arc[i + 1], 0);
      const tri::Vertex t0 = fixtures::At(arc[i], 2), t1 = fixtures::At(arc[i + 1], 2);
      f.insert(f.end(), {b0, b1, t1, b0, t1, t0});
    }
  }
  const Tris t = Make(f);
  const Result r = Slice(t, 1.0f);
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.contours.size(), 1u);
  EXPECT_TRUE(r.contours[0].filled);
  EXPECT_EQ(r.contours[0].segments.size(), 32u);
  EXPECT_NE(LastLog().find("2 faulty and 0 repaired from 2 total contours ( 32 points) - "
                           "Recovered triangles 0 / Segments 2"),
            std::string::npos)
      << LastLog();
}

TEST(Slice, AHoleInTheMeshLeavesAnOpenContourThatIsStillDrawn) {
  Facets f = fixtures::Prism(fixtures::Polygon(12, 5), 0, 2);
  f.erase(f.begin() + 3 * 4, f.begin() + 3 * 6);  // both facets of the third side
  const Tris t = Make(f);
  const Result r = Slice(t, 1.0f);
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.contours.size(), 1u);
  EXPECT_EQ(r.contours[0].segments.size(), 22u);
  EXPECT_NE(LastLog().find("1 faulty and 0 repaired"), std::string::npos) << LastLog();
}

TEST(Slice, PlanesThroughVerticesAndFaces) {
  const Tris t = Make(fixtures::Box(0, 0, 0, 2, 2, 1));
  struct Case {
    float z;
    size_t contours;
    double area;
  };
  // At the bottom the walls' lowest vertices lie in the plane and are selected; at the top only
  // their tops touch it, and the horizontal caps are never selected.
  for (const Case& c : {Case{0.0f, 1, 4.0}, Case{1.0f, 0, 0}, Case{0.25f, 1, 4.0}}) {
    SCOPED_TRACE(c.z);
    const Result r = Slice(t, c.z);
    ASSERT_EQ(r.contours.size(), c.contours);
    if (c.contours) {
      EXPECT_TRUE(r.ok);
      EXPECT_TRUE(r.contours[0].filled);
      EXPECT_NEAR(std::fabs(fixtures::Area(r.contours[0].segments)), c.area, 1e-5);
    }
  }
}

TEST(Slice, ConnectionAcceptsAnEdgeEndingAtThePlane) {
  Tris t;
  // Two facets sharing the edge (1,0,0)-(0,1,1).
  t.InsertTri({0, 0, 0}, {1, 0, 0}, {0, 1, 1});
  t.InsertTri({1, 0, 0}, {1, 1, 0.5f}, {0, 1, 1});
  t.Finalized();
  int fp = -1;
  EXPECT_TRUE(t.IsConnected(0, 1, 1.0f, fp));
  EXPECT_TRUE(t.IsConnected(0, 1, 0.0f, fp));
  EXPECT_FALSE(t.IsConnected(0, 1, 1.01f, fp));
  EXPECT_FALSE(t.IsConnected(0, 0, 0.5f, fp));
}

TEST(Slice, WindowFollowsTheHeightWithItsAllowance) {
  Tris t;
  // Small upright facets whose lowest vertex sits at the given heights, 0.5 mm tall.
  const float lows[] = {0.0f, 0.2f, 0.59f, 0.61f, 1.0f};
  for (float z : lows) t.InsertTri({0, 0, z}, {1, 0, z}, {0, 1, z + 0.5f});
  t.Finalized();
  t.SortByZ();
  struct Case {
    float z;
    uint32_t start, end;
  };
  // z = 0.5: the facet at 0.59 (0.09 above) is in, the one at 0.61 (0.11 above) is out.
  auto w = t.SameHeight(0.5f, 0, 0);
  EXPECT_EQ(w, std::make_pair(0u, 2u));
  // z = 0.8: facets ending at 0.5 and 0.7 lie wholly below; the start moves to the last of them.
  w = t.SameHeight(0.8f, w.first, w.second);
  EXPECT_EQ(w, std::make_pair(1u, 3u));
  // The start scan stops at the previous window's end, which the next layer moves on.
  w = t.SameHeight(5.0f, w.first, w.second);
  EXPECT_EQ(w, std::make_pair(3u, 4u));
  Tris empty;
  EXPECT_EQ(empty.SameHeight(1.0f, 0, 0), std::make_pair(0u, 0u));
  EXPECT_TRUE(empty.SliceLayer([](const point::Points&, bool) { ADD_FAILURE(); }, 1, 1.0f, 0, 0));
}

TEST(Slice, NearlyEqual) {
  EXPECT_TRUE(nearlyEqual(1.0f, 1.0f));
  EXPECT_TRUE(nearlyEqual(10.0f, 10.0005f));
  EXPECT_FALSE(nearlyEqual(10.0f, 10.01f));
  EXPECT_FALSE(nearlyEqual(0.0f, 1e-6f));
  EXPECT_TRUE(nearlyEqual(0.0f, -0.0f));
}

}  // namespace
}  // namespace slice
