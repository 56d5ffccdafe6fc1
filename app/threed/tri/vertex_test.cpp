/*
 * Pins down the vector, matrix, clip and box operations on small hand-computed inputs. Results
 * that floats represent or round to identically are compared exactly, while those that pass
 * through normalising or trigonometry mostly get a tolerance. Table-driven cases use SCOPED_TRACE
 * so that a failure names its row.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "app/threed/tri/tri.hpp"

namespace tri {
namespace {

// The tolerance is absolute and applies to each component separately, so it suits values of around
// 1.
void ExpectNear(Vertex got, Vertex want, float tol = 1e-6f) {
  EXPECT_NEAR(got.X, want.X, tol);
  EXPECT_NEAR(got.Y, want.Y, tol);
  EXPECT_NEAR(got.Z, want.Z, tol);
}

TEST(Vertex, RoundPlaces) {
  struct Case {
    Vertex in;
    int n;
    Vertex want;
  } cases[] = {
      {{0.25f, -0.25f, 0.04f}, 1, {0.3f, -0.3f, 0}},
      {{2.5f, -2.5f, 0.49f}, 0, {3, -3, 0}},
      {{1.23456f, -9.87654f, 100}, 3, {1.235f, -9.877f, 100}},
      {{1, 2, 3}, 16, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto got = c.in.RoundPlaces(c.n);
    // ASSERT leaves the test here, before a failed result would be dereferenced.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(Vertex(2.5f, -0.5f, 0.4f).Round(), (Vertex{3, -1, 0}));
  // The nearest values on either side of the accepted range.
  for (int n : {17, -1}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(Vertex(1, 2, 3).RoundPlaces(n).has_value());
  }
}

TEST(Vertex, ComponentOperations) {
  const Vertex a{-3.5f, 2, 7}, b{2, 4, -1};
  // The last component has a negative divisor: 7 - (-1) * floor(-7) = 0.
  EXPECT_EQ(a.Mod(b), (Vertex{0.5f, 2, 0}));
  EXPECT_EQ(a.Min(b), (Vertex{-3.5f, 2, -1}));
  EXPECT_EQ(a.Max(b), (Vertex{2, 4, 7}));
  EXPECT_EQ(a.MinComponent(), -3.5f);
  EXPECT_EQ(a.MaxComponent(), 7);
  EXPECT_EQ(a.Floor(), (Vertex{-4, 2, 7}));
  EXPECT_EQ(a.Ceil(), (Vertex{-3, 2, 7}));
  EXPECT_EQ(a.Abs(), (Vertex{3.5f, 2, 7}));
  EXPECT_EQ(a.Negate(), (Vertex{3.5f, -2, -7}));
  EXPECT_EQ(Vertex(1, 0, 0).Cross({0, 1, 0}), (Vertex{0, 0, 1}));
  EXPECT_EQ(Vertex(3, 4, 0).Length(), 5);
  EXPECT_EQ(Vertex(0, 0, 0).Distance({3, 0, 4}), 5);
  EXPECT_EQ(Vertex(0, 0, 0).Lerp({2, 4, 6}, 0.5f), (Vertex{1, 2, 3}));
  ExpectNear(Vertex(1, 1, 1).LerpDistance({1, 1, 11}, 2), {1, 1, 3});
  // The dot product is -1, so twice the normal is added and only Y changes sign.
  EXPECT_EQ(Vertex(1, -1, 0).Reflect({0, 1, 0}), (Vertex{1, 1, 0}));
  // 1 / 0 is infinite, and 0 times infinity is NaN.
  EXPECT_TRUE(Vertex(0, 0, 0).Normalize().IsDegenerate());
  EXPECT_TRUE(Vertex(1, 2, 3).Less({1, 2, 4}));
  EXPECT_FALSE(Vertex(1, 2, 3).Less({1, 2, 3}));
  EXPECT_TRUE(Vertex(0, 5, 5).Less({1, 0, 0}));
}

TEST(Vertex, Perpendicular) {
  ExpectNear(Vertex(3, 4, 9).Perpendicular(), {-0.8f, 0.6f, 0});
  EXPECT_EQ(Vertex(0, 0, -2).Perpendicular(), (Vertex{0, 1, 0}));
  EXPECT_EQ(Vertex(0, 0, 0).Perpendicular(), (Vertex{0, 0, 0}));
}

TEST(Vertex, SegmentDistance) {
  const Vertex v{0, 0, 0}, w{10, 0, 0};
  struct Case {
    Vertex p;
    // The projections fall at t = 0.5, -0.3, 1.3 and 0, covering the inside, both clamped ends and
    // a point on v itself.
    float want;
  } cases[] = {{{5, 3, 0}, 3}, {{-3, 4, 0}, 5}, {{13, 0, 4}, 5}, {{0, 0, 0}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_FLOAT_EQ(c.p.SegmentDistance(v, w), c.want);
  }
  EXPECT_FLOAT_EQ(Vertex(3, 4, 0).SegmentDistance(v, v), 5);  // zero-length segment
}

TEST(Matrix, TransformsAndBuilders) {
  // Scaling comes first and translation second: (1, 1, 1) becomes (2, 2, 2), then (3, 4, 5). The
  // reverse order would give (4, 6, 8).
  const Matrix m = Identity().Scale({2, 2, 2}).Translate({1, 2, 3});
  EXPECT_EQ(m.MulPosition({1, 1, 1}), (Vertex{3, 4, 5}));
  EXPECT_EQ(Vertex(1, 1, 1).Transform(m), (Vertex{3, 4, 5}));
  EXPECT_EQ(m.MulPositionW({1, 1, 1}), (VectorW{3, 4, 5, 1}));
  // The scale turns (0, 3, 0) into (0, 6, 0), normalising removes the factor, and the translation
  // does not show.
  ExpectNear(m.MulDirection({0, 3, 0}), {0, 1, 0});
  EXPECT_EQ(Identity().Mul(m), m);
  EXPECT_EQ(Translation({1, 2, 3}).X13, 2);

  // The camera sits at the origin of view space looking down -Z.
  const Matrix view = LookAt({0, 0, 10}, {0, 0, 0}, {0, 1, 0});
  ExpectNear(view.MulPosition({0, 0, 10}), {0, 0, 0});
  ExpectNear(view.MulPosition({0, 0, 0}), {0, 0, -10});

  // The near plane maps to -1 and the far plane to +1 after division by W.
  const Matrix proj = Perspective(90, 2, 1, 100);
  for (const auto& [z, want] : {std::pair{-1.0f, -1.0f}, std::pair{-100.0f, 1.0f}}) {
    const VectorW c = proj.MulPositionW({0, 0, z});
    EXPECT_NEAR(c.Z / c.W, want, 1e-5f);
  }
  EXPECT_NEAR(proj.X11, 1, 1e-6f);  // tan(45 degrees) = 1
  // An aspect of 2 doubles the width of the near plane, which halves the X scale relative to X11.
  EXPECT_NEAR(proj.X00, 0.5f, 1e-6f);
  EXPECT_EQ(Identity().Perspective(90, 2, 1, 100), proj);
  EXPECT_EQ(Frustum(-1, 1, -1, 1, 1, 3).X32, -1);
}

TEST(VectorW, ClipTests) {
  // Components equal to W or -W still count as inside, since the comparisons are strict.
  EXPECT_FALSE((VectorW{1, -1, 0.5f, 1}).Outside());
  EXPECT_TRUE((VectorW{1.01f, 0, 0, 1}).Outside());
  // Dividing by W has to come before Vector, which discards it.
  EXPECT_EQ((VectorW{2, 4, 6, 2}).DivScalar(2).Vector(), (Vertex{1, 2, 3}));
  EXPECT_EQ(Vertex(1, 2, 3).VectorW(), (VectorW{1, 2, 3, 1}));
  EXPECT_EQ((VectorW{1, 2, 3, 4}).Dot({1, 1, 1, 1}), 10);
}

TEST(Box, Size) { EXPECT_EQ((Box{{1, 2, 3}, {4, 6, 8}}).Size(), (Vertex{3, 4, 5})); }

}  // namespace
}  // namespace tri
