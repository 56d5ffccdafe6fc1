/*
 * Checks the drawing and geometry functions directly on small canvases, with no drawer, settings
 * or image files involved. Shapes come from small builders that also fill in the polygon's area,
 * because the statistics read that stored value instead of measuring the points. Expected pixels
 * and sizes are worked out from the coordinates, and the log is read where a message is part of
 * the result.
 */
#include "app/slicer/renderer/layer/render.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app/mlog/mlog.hpp"

namespace {

const layer::Color kWhite{255, 255, 255, 255}, kBlack{0, 0, 0, 255};
const layer::Style kStyle{kWhite, kBlack, true, false};

// Lists four corners without a closing point; the area is computed from them, so the statistics
// see the true size.
poly::Polygon rect(float x0, float y0, float x1, float y1, bool filled) {
  poly::Polygon p{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, filled, 0};
  p.Area = poly::ContourArea(p.Points);
  return p;
}

// Builds a regular polygon with `n` corners on the circle. Its area is that of the polygon,
// slightly below that of the circle.
poly::Polygon circle(float cx, float cy, float r, int n, bool filled) {
  poly::Polygon p{{}, filled, 0};
  for (int i = 0; i < n; ++i) {
    const double a = 2 * M_PI * i / n;
    p.Points.push_back({float(cx + r * std::cos(a)), float(cy + r * std::sin(a))});
  }
  p.Area = poly::ContourArea(p.Points);
  return p;
}

// Red alone stands for the grey level, as these tests draw white on black.
int value(const layer::Canvas& c, int x, int y) { return c.At(x, y).R; }

TEST(Render, NestedSquaresGiveAreasAndHoleColour) {
  layer::Canvas c(130, 130, kBlack);
  poly::Area list;
  // The solid comes first because drawing follows list order; a hole drawn before it would find
  // blank ground and be skipped.
  list.Polygon = {rect(10, 10, 110, 110, true), rect(35, 35, 85, 85, false)};
  layer::Stats st;
  std::mt19937 rng;
  layer::renderAreas(c, list, 0, kStyle, &st, 1, rng);
  // 100 × 100 less 50 × 50. The hole changes the total alone, so the largest and smallest areas
  // stay at 10000.
  EXPECT_FLOAT_EQ(st.TotalSolidArea, 7500);
  EXPECT_EQ(st.AreaCount, 1);
  EXPECT_FLOAT_EQ(st.LargestArea, 10000);
  EXPECT_FLOAT_EQ(st.SmallestArea, 10000);
  EXPECT_EQ(st.SkipAreas, 0);
  for (int y = 0; y < 130; ++y)
    for (int x = 0; x < 130; ++x) {
      // Half-open ranges: the edge at 110 leaves pixel 110 blank.
      const bool solid =
          x >= 10 && x < 110 && y >= 10 && y < 110 && !(x >= 35 && x < 85 && y >= 35 && y < 85);
      ASSERT_EQ(c.At(x, y), solid ? kWhite : kBlack) << x << "," << y;
    }
}

TEST(Render, HoleOnBlankIsSkipped) {
  layer::Canvas c(60, 60, kBlack);
  poly::Area list;
  list.Polygon = {rect(0, 0, 20, 20, true), rect(30, 30, 50, 50, false), rect(40, 2, 45, 7, false)};
  // Moves the third polygon inside the solid. The second one starts on the blank pixel (30, 30)
  // and is skipped, while this one starts on the white pixel (5, 5) and is drawn.
  list.Polygon[2].Points = {{5, 5}, {10, 5}, {10, 10}, {5, 10}};  // hole inside the solid square
  list.Polygon[2].Area = 25;
  layer::Stats st;
  std::mt19937 rng;
  layer::renderAreas(c, list, 0, kStyle, &st, 1, rng);
  EXPECT_EQ(st.SkipAreas, 1);
  // The skipped 20 × 20 hole is not subtracted; the 25 px² one is.
  EXPECT_FLOAT_EQ(st.TotalSolidArea, 400 - 25);
  EXPECT_EQ(c.At(7, 7), kBlack);
  EXPECT_EQ(c.At(15, 15), kWhite);
}

TEST(Render, NegativeTotalIsLoggedAndClamped) {
  layer::Canvas c(40, 40, {255, 255, 255, 255});  // nothing blank: the hole is drawn
  poly::Area list;
  // With no solid to offset it, this 25 × 25 hole takes the total to -625 before it is clamped.
  list.Polygon = {rect(5, 5, 30, 30, false)};
  layer::Stats st;
  std::mt19937 rng;
  // Marks the place in the shared log from which the message is searched, so earlier tests cannot
  // satisfy the check.
  mlog::Add("test", mlog::Info, "render_test negative marker");
  layer::renderAreas(c, list, 0, kStyle, &st, 42, rng);
  EXPECT_EQ(st.TotalSolidArea, 0);
  const std::string log = mlog::Log.Display();
  EXPECT_NE(log.find("Total solid area is negative 42", log.rfind("render_test negative marker")),
            std::string::npos);
}

// The anti-aliased coverage adds up to the polygon's area, and edge pixels are partial.
TEST(Render, CoverageMatchesArea) {
  // Covers a few long edges, 3000 edges of about 0.12 px each, and a case in between, all centred
  // off the pixel grid.
  for (auto [r, n] : {std::pair{40.3f, 7}, {55.5f, 3000}, {12.25f, 64}}) {
    SCOPED_TRACE(testing::Message() << r << " " << n);
    layer::Canvas c(160, 160, kBlack);
    poly::Area list;
    list.Polygon = {circle(80.3f, 79.7f, r, n, true)};
    std::mt19937 rng;
    // Null statistics are allowed; the polygons are then drawn without being counted.
    layer::renderAreas(c, list, 0, kStyle, nullptr, 1, rng);
    double sum = 0;
    int partial = 0;
    for (size_t i = 0; i < c.Pix().size(); i += 4) {
      sum += c.Pix()[i] / 255.0;
      partial += c.Pix()[i] != 0 && c.Pix()[i] != 255;
    }
    const double perimeter = 2 * M_PI * r;
    // Allows roughly one grey level of rounding for each pixel along the outline, plus one pixel:
    // about 2 px for the first shape.
    EXPECT_NEAR(sum, list.Polygon[0].Area, perimeter / 255 + 1);
    EXPECT_GT(partial, 0);
  }
  // Half-covered edge pixels blend to half the fill.
  layer::Canvas c(30, 30, kBlack);
  poly::Area list;
  list.Polygon = {rect(10.5f, 10.5f, 20.5f, 20.5f, true)};
  std::mt19937 rng;
  layer::renderAreas(c, list, 0, kStyle, nullptr, 1, rng);
  // The edge at 10.5 covers half of pixel 10, and 255 / 2 is about 128. The corner pixel is
  // covered by half in both directions, so it gets a quarter, about 64.
  EXPECT_NEAR(value(c, 10, 15), 128, 1);
  EXPECT_NEAR(value(c, 10, 10), 64, 1);
  EXPECT_EQ(value(c, 15, 15), 255);
  EXPECT_EQ(value(c, 21, 15), 0);
}

TEST(Render, AliasedEdgesGetFullFillLines) {
  layer::Canvas c(30, 30, kBlack);
  poly::Area list;
  list.Polygon = {rect(10.5f, 10.5f, 20.5f, 20.5f, true)};
  layer::Style s = kStyle;
  s.AntiAlias = false;
  std::mt19937 rng;
  layer::renderAreas(c, list, 0, s, nullptr, 1, rng);
  // Line ends are truncated, so 10.5 and 20.5 become pixels 10 and 20, and the lines turn those
  // half-covered pixels fully white.
  for (int i = 10; i <= 20; ++i) {
    EXPECT_EQ(value(c, i, 10), 255) << i;  // first edge
    EXPECT_EQ(value(c, 20, i), 255) << i;  // second edge
    EXPECT_EQ(value(c, i, 20), 255) << i;  // third edge
  }
  EXPECT_EQ(value(c, 10, 15), 128);  // the closing edge gets no line
}

TEST(Render, WallStrokeShrinksSolidsByHalfItsWidth) {
  layer::Canvas c(80, 80, kBlack);
  poly::Area list;
  list.Polygon = {rect(20, 20, 60, 60, true)};
  std::mt19937 rng;
  // Wall 5 strokes the outline 10 px wide in black, and the inner half removes 5 px from each side
  // of the solid.
  layer::renderAreas(c, list, 5, kStyle, nullptr, 1, rng);
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 80; ++x) {
      const bool solid = x >= 25 && x < 55 && y >= 25 && y < 55;
      ASSERT_EQ(c.At(x, y), solid ? kWhite : kBlack) << x << "," << y;
    }
}

TEST(Render, RotateAndMirror) {
  poly::Area a;
  a.Polygon = {{{{3, 4}}, true, 0}};
  // 100 - 3 = 97 and 50 - 4 = 46. The following calls work on the same point, so each expected
  // value builds on the one before.
  layer::mirrorArea(a, 3, 100, 50);
  EXPECT_EQ(a.Polygon[0].Points[0], (poly::Point{97, 46}));
  layer::mirrorArea(a, 1, 100, 50);
  EXPECT_EQ(a.Polygon[0].Points[0], (poly::Point{3, 46}));
  layer::mirrorArea(a, 2, 100, 50);
  EXPECT_EQ(a.Polygon[0].Points[0], (poly::Point{3, 4}));
  layer::mirrorArea(a, 0, 100, 50);
  EXPECT_EQ(a.Polygon[0].Points[0], (poly::Point{3, 4}));
  layer::rotateArea(a, 1);
  EXPECT_EQ(a.Polygon[0].Points[0], (poly::Point{-4, 3}));
  layer::rotateArea(a, 2);
  EXPECT_EQ(a.Polygon[0].Points[0], (poly::Point{4, -3}));
  // Three quarter turns take (X, Y) to (Y, -X), so (4, -3) becomes (-3, -4).
  layer::rotateArea(a, 3);
  EXPECT_EQ(a.Polygon[0].Points[0], (poly::Point{-3, -4}));
  layer::rotateArea(a, 0);
  EXPECT_EQ(a.Polygon[0].Points[0], (poly::Point{-3, -4}));

  // The rotated point has negative coordinates, which puts it off the screen.
  EXPECT_TRUE(layer::leavesScreen(a, 100, 50));
  a.Polygon[0].Points[0] = {100, 50};  // the far edge is still on the screen
  EXPECT_FALSE(layer::leavesScreen(a, 100, 50));
  a.Polygon[0].Points[0] = {100, 50.5f};
  EXPECT_TRUE(layer::leavesScreen(a, 100, 50));
}

// Measures the horizontal extent, which does not depend on the corner at which Clipper starts its
// result.
float width(const poly::Polygon& p) {
  float lo = 1e9f, hi = -1e9f;
  for (auto pt : p.Points) lo = std::min(lo, pt.X), hi = std::max(hi, pt.X);
  return hi - lo;
}

TEST(Render, OffsetGrowsSolidsAndShrinksHoles) {
  poly::Area a;
  a.Polygon = {rect(10, 10, 20, 20, true), rect(40, 40, 60, 60, false)};
  auto grown = layer::OffsetPolygons(a, 1);
  ASSERT_EQ(grown.Polygon.size(), 2u);
  // Both sides move by 1 px, so 10 becomes 12 while the hole goes from 20 to 18. The tolerance
  // covers the rounding to Clipper's 0.00001 px steps.
  EXPECT_NEAR(width(grown.Polygon[0]), 12, 1e-4);
  EXPECT_NEAR(width(grown.Polygon[1]), 18, 1e-4);
  EXPECT_TRUE(grown.Polygon[0].Filled);
  EXPECT_FALSE(grown.Polygon[1].Filled);
  EXPECT_EQ(grown.Polygon[0].Area, 100);    // area is carried, not recomputed
  EXPECT_NEAR(width(a.Polygon[0]), 10, 0);  // input untouched

  auto shrunk = layer::OffsetPolygons(a, -2);
  // A negative offset works the other way: the solid loses 2 px a side and the hole gains as much.
  EXPECT_NEAR(width(shrunk.Polygon[0]), 6, 1e-4);
  EXPECT_NEAR(width(shrunk.Polygon[1]), 24, 1e-4);

  // A square shrunk away vanishes; the hole list entry goes with it.
  EXPECT_EQ(layer::OffsetPolygons({{rect(0, 0, 2, 2, true)}}, -1.5).Polygon.size(), 0u);
}

TEST(Render, OffsetThatShattersKeepsTheOriginal) {
  // Squares joined by bridges 1 px wide: shrinking by 1 cuts them apart.
  auto chain = [](int squares) {
    poly::Polygon p{{}, true, 0};
    // Walk the top edge left to right, then the bottom edge right to left.
    p.Points = {{0, 0}};
    // Squares are 10 px wide and 20 px apart. Between them the outline drops to y = 4.5 and
    // returns below at 5.5, which leaves the 1 px bridge.
    for (int i = 0; i < squares; ++i) {
      const float x = 20.0f * i;
      p.Points.insert(p.Points.end(), {{x + 10, 0}, {x + 10, 4.5f}});
      if (i + 1 < squares) p.Points.insert(p.Points.end(), {{x + 20, 4.5f}, {x + 20, 0}});
    }
    // Returns along the bottom from right to left, so the outline stays one closed loop.
    for (int i = squares - 1; i >= 0; --i) {
      const float x = 20.0f * i;
      if (i + 1 < squares)
        p.Points.insert(p.Points.end(), {{x + 20, 10}, {x + 20, 5.5f}, {x + 10, 5.5f}});
      p.Points.push_back({x + 10, 10});
      p.Points.push_back({x, 10});
      if (i > 0) p.Points.push_back({x, 5.5f});
    }
    p.Area = poly::ContourArea(p.Points);
    return p;
  };
  auto two = layer::OffsetPolygons({{chain(2)}}, -1);
  // Two parts are still accepted, so the cut chain is returned as two polygons.
  EXPECT_EQ(two.Polygon.size(), 2u);
  const poly::Area three{{chain(3)}};
  auto kept = layer::OffsetPolygons(three, -1);
  ASSERT_EQ(kept.Polygon.size(), 1u);
  // Three parts exceed the limit, so the source polygon comes back with exactly the same points.
  EXPECT_EQ(kept.Polygon[0].Points, three.Polygon[0].Points);
}

TEST(Render, FarOffAndBrokenGeometryIsHarmless) {
  layer::Canvas c(20, 20, kBlack);
  // Both ends lie far off the canvas, so the line must be cut to the visible row.
  c.Line(-1000000000000LL, 5, 1000000000000LL, 5, kWhite);
  for (int x = 0; x < 20; ++x) EXPECT_EQ(c.At(x, 5), kWhite);
  poly::Area list;
  list.Polygon = {
      {{{NAN, 1}, {5, 5}, {1, 9}}, true, 3},
      {{{-1e30f, -1e30f}, {1e30f, -1e30f}, {1e30f, 1e30f}, {-1e30f, 1e30f}}, true, 1e30f}};
  std::mt19937 rng;
  layer::Style s = kStyle;
  // Without anti-aliasing the edges also go through the conversion to pixel indices, which has to
  // cope with NaN and 1e30.
  s.AntiAlias = false;
  layer::renderAreas(c, list, 0, s, nullptr, 1, rng);
  EXPECT_EQ(c.At(10, 10), kWhite);  // the huge square covers everything
  auto off = layer::OffsetPolygons(list, 1);
  // Both polygons fail the coordinate check and are copied unchanged instead of being passed to
  // Clipper.
  EXPECT_EQ(off.Polygon.size(), 2u);
}

}  // namespace
