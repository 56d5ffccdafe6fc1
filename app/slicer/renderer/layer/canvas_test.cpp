#include "app/slicer/renderer/layer/canvas.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

const layer::Color kBlank{0, 0, 0, 255}, kFill{255, 255, 255, 255}, kGrey{90, 90, 90, 255};

std::vector<poly::Point> star(double cx, double cy, double r, int n) {
  std::vector<poly::Point> p;
  for (int i = 0; i < 2 * n; ++i) {
    const double a = M_PI * i / n, d = i % 2 ? r / 3 : r;
    p.push_back({float(cx + d * std::cos(a)), float(cy + d * std::sin(a))});
  }
  return p;
}

// The encoder trusts Touched(): no drawing may change a pixel outside it.
TEST(Canvas, TouchedHoldsEveryChangedPixel) {
  struct Case {
    const char* name;
    std::function<void(layer::Canvas&)> draw;
  };
  const std::vector<Case> cases = {
      {"nothing", [](layer::Canvas&) {}},
      {"fill", [](layer::Canvas& c) { c.FillPath(star(60, 40, 20.3, 5), kFill); }},
      {"fill and wide stroke",
       [](layer::Canvas& c) { c.FillPath(star(60, 40, 20.3, 5), kFill, 9.5, kGrey); }},
      {"sub-pixel sliver", [](layer::Canvas& c) {
         c.FillPath(std::vector<poly::Point>{{10.2f, 10.1f}, {90.7f, 10.3f}, {90.7f, 10.4f}}, kFill);
       }},
      {"past the edges", [](layer::Canvas& c) { c.FillPath(star(0, 79, 30, 4), kFill, 4, kGrey); }},
      {"off screen", [](layer::Canvas& c) { c.FillPath(star(-500, -500, 30, 4), kFill, 4, kGrey); }},
      {"lines", [](layer::Canvas& c) {
         c.Line(3, 70, 117, 5, kFill);
         c.Line(-40, 20, 200, 21, kGrey);
         c.Line(50, 50, 50, 50, kFill);
       }},
      {"two apart", [](layer::Canvas& c) {
         c.FillPath(star(15, 15, 6, 3), kFill);
         c.FillPath(star(100, 60, 6, 3), kFill);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    layer::Canvas c(120, 80, kBlank);
    tc.draw(c);
    const png::Box t = c.Touched();
    for (int y = 0; y < c.Height(); ++y)
      for (int x = 0; x < c.Width(); ++x) {
        const bool inside = x >= t.X0 && x < t.X1 && y >= t.Y0 && y < t.Y1;
        if (!inside) {
          ASSERT_EQ(c.At(x, y), kBlank) << "pixel " << x << "," << y;
        }
      }
    if (std::string(tc.name) == "nothing") {
      EXPECT_TRUE(t.X0 >= t.X1 || t.Y0 >= t.Y1);
    }
  }
}

}  // namespace

namespace {

// A recycled image comes back as a fresh canvas: every pixel the background again.
TEST(Canvas, RecycledImagesComeBackBlank) {
  const layer::Color other{7, 7, 7, 255};
  for (const layer::Color background : {kBlank, other}) {
    SCOPED_TRACE(int(background.R));
    layer::Canvas used(90, 70, kBlank);
    used.FillPath(star(40, 30, 25, 6), kFill, 3, kGrey);
    used.Line(0, 69, 89, 60, kFill);
    layer::Canvas::Recycle(std::move(used.Pix()), 90, 70, kBlank, used.Touched());
    layer::Canvas fresh(90, 70, background);
    for (int y = 0; y < 70; ++y)
      for (int x = 0; x < 90; ++x) ASSERT_EQ(fresh.At(x, y), background) << x << "," << y;
    EXPECT_TRUE(fresh.Touched().X0 >= fresh.Touched().X1);
  }
  layer::Canvas::ReleaseRecycled();
}

}  // namespace
