/*
 * Checks the canvas by drawing star shapes and lines and then reading back every pixel. The tests
 * cover three promises: changes stay inside Touched(), recycled buffers come back blank, and a
 * coverage plane coloured through its palette equals the RGBA drawing. Spares live in a
 * process-wide list, so the recycling tests end with ReleaseRecycled to keep their buffers from
 * later tests.
 */
#include "app/slicer/renderer/layer/canvas.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

const layer::Color kBlank{0, 0, 0, 255}, kFill{255, 255, 255, 255}, kGrey{90, 90, 90, 255};

// Makes 2n vertices, alternating between radius r and r / 3, the first at angle 0. star(60, 40,
// 30, 5) starts at (90, 40) and gives ten points, with slanted edges that produce partial
// coverage.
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
      {"sub-pixel sliver",
       [](layer::Canvas& c) {
         // At most 0.3 pixels high, so no pixel is fully covered, yet faint changes must be boxed
         // too.
         c.FillPath(std::vector<poly::Point>{{10.2f, 10.1f}, {90.7f, 10.3f}, {90.7f, 10.4f}},
                    kFill);
       }},
      {"past the edges", [](layer::Canvas& c) { c.FillPath(star(0, 79, 30, 4), kFill, 4, kGrey); }},
      {"off screen",
       [](layer::Canvas& c) { c.FillPath(star(-500, -500, 30, 4), kFill, 4, kGrey); }},
      {"lines",
       [](layer::Canvas& c) {
         c.Line(3, 70, 117, 5, kFill);
         // Both ends lie outside the 120-pixel width, so this goes through clipping; the next line
         // is a single point, drawn once.
         c.Line(-40, 20, 200, 21, kGrey);
         c.Line(50, 50, 50, 50, kFill);
       }},
      {"two apart",
       [](layer::Canvas& c) {
         // The box is one rectangle around both stars, so it also holds untouched pixels between
         // them. That is allowed: the loop below checks just the outside.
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
      // A box over the whole image would pass the loop above, so the case without drawing must
      // report an empty one.
      EXPECT_TRUE(t.X0 >= t.X1 || t.Y0 >= t.Y1);
    }
  }
}

}  // namespace

namespace {

// A recycled image comes back as a fresh canvas: every pixel the background again.
TEST(Canvas, RecycledImagesComeBackBlank) {
  const layer::Color other{7, 7, 7, 255};
  // The spare is filed under kBlank both times. The first round can reuse it and must clear it;
  // the second asks for another background and must not get it.
  for (const layer::Color background : {kBlank, other}) {
    SCOPED_TRACE(int(background.R));
    layer::Canvas used(90, 70, kBlank);
    used.FillPath(star(40, 30, 25, 6), kFill, 3, kGrey);
    used.Line(0, 69, 89, 60, kFill);
    // The box goes with the buffer because the next canvas clears nothing else.
    layer::Canvas::Recycle(std::move(used.Pix()), 90, 70, kBlank, used.Touched());
    layer::Canvas fresh(90, 70, background);
    for (int y = 0; y < 70; ++y)
      for (int x = 0; x < 90; ++x) ASSERT_EQ(fresh.At(x, y), background) << x << "," << y;
    EXPECT_TRUE(fresh.Touched().X0 >= fresh.Touched().X1);
  }
  layer::Canvas::ReleaseRecycled();
}

}  // namespace

namespace {

TEST(Canvas, CoverageFitsOpaqueColoursThatDifferByFullChannels) {
  struct Case {
    layer::Color fill, blank;
    bool fits;
  };
  const Case cases[] = {
      {{255, 255, 255, 255}, {0, 0, 0, 255}, true},
      {{255, 255, 255, 255}, {255, 0, 0, 255}, true},  // red background
      {{0, 0, 0, 255}, {255, 255, 255, 255}, true},    // inverted
      {{0, 255, 40, 255}, {255, 0, 40, 255}, true},    // one channel the same
      {{200, 200, 200, 255}, {0, 0, 0, 255}, false},   // grey fill
      {{255, 255, 255, 255}, {32, 0, 0, 255}, false},  // dark red background
      {{255, 255, 255, 128}, {0, 0, 0, 255}, false},   // translucent
      {{9, 9, 9, 255}, {9, 9, 9, 255}, false},         // nothing to draw with
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layer::CoverageFits(c.fill, c.blank), c.fits)
        << int(c.fill.R) << "," << int(c.fill.G) << "," << int(c.fill.B) << "," << int(c.fill.A)
        << " on " << int(c.blank.R) << "," << int(c.blank.G) << "," << int(c.blank.B);
  }
}

// The point of coverage: the same drawing, coloured through the palette, gives the RGBA image
// pixel for pixel, for anti-aliased fills, holes drawn over fills, wide strokes and lines.
TEST(Canvas, CoverageColouredEqualsRgba) {
  const std::pair<layer::Color, layer::Color> colours[] = {
      {{255, 255, 255, 255}, {0, 0, 0, 255}},
      {{255, 255, 255, 255}, {255, 0, 0, 255}},
      {{0, 0, 0, 255}, {255, 255, 255, 255}},
      {{0, 255, 40, 255}, {255, 0, 40, 255}},
  };
  for (const auto& [fill, blank] : colours) {
    // Packs three channels into one decimal number: white on red reads 255255000.
    SCOPED_TRACE(int(fill.R) * 1000000 + int(blank.R) * 1000 + int(blank.G));
    ASSERT_TRUE(layer::CoverageFits(fill, blank));
    layer::Canvas rgba(121, 83, blank);
    layer::Canvas cover = layer::Canvas::Coverage(121, 83, fill, blank);
    for (layer::Canvas* c : {&rgba, &cover}) {
      // The shapes use just `fill` and `blank`, as a coverage canvas stores any other colour as
      // blank.
      c->FillPath(star(60, 40, 35.3, 7), fill);
      c->FillPath(star(61.2, 40.7, 14.1, 5), blank);  // a hole over the fill
      c->FillPath(star(20, 20, 9.7, 4), fill, 5.5, blank);
      c->FillPath(star(100, 70, 12, 3), fill);
      c->FillPath(star(102.4, 69.1, 12, 3), fill);  // overlapping grey edges
      c->Line(3, 80, 117, 2, fill);
      c->Line(-40, 20, 200, 21, fill);
    }
    EXPECT_EQ(cover.BytesPerPixel(), 1);
    EXPECT_EQ(cover.Touched().X0, rgba.Touched().X0);
    EXPECT_EQ(cover.Touched().Y1, rgba.Touched().Y1);
    const png::Palette palette = layer::CoveragePalette(fill, blank);
    int grey = 0;
    for (int y = 0; y < 83; ++y)
      for (int x = 0; x < 121; ++x) {
        const uint8_t v = cover.Pix()[size_t(y) * 121 + size_t(x)];
        // Counts partly covered pixels. Without them, values of 0 and 255 alone could match and
        // prove nothing about blending.
        grey += v != 0 && v != 255;
        const auto& p = palette[v];
        ASSERT_EQ(rgba.At(x, y), (layer::Color{p[0], p[1], p[2], p[3]})) << x << "," << y;
        // At() mixes the colours itself instead of using the palette, so it is compared
        // separately.
        ASSERT_EQ(cover.At(x, y), rgba.At(x, y)) << x << "," << y;
      }
    EXPECT_GT(grey, 100);  // the edges were anti-aliased
  }
}

// Coverage images and RGBA images of the same size are kept apart when recycled.
TEST(Canvas, RecycledCoverageComesBackBlank) {
  layer::Canvas used = layer::Canvas::Coverage(90, 70, kFill, kBlank);
  used.FillPath(star(40, 30, 25, 6), kFill);
  layer::Canvas::Recycle(std::move(used.Pix()), 90, 70, kBlank, used.Touched(), 1);
  // Same size and background as the spare, but four bytes a pixel: it must get its own 25200 bytes
  // and leave the 6300-byte plane for `fresh`.
  layer::Canvas rgba(90, 70, kBlank);
  EXPECT_EQ(rgba.Pix().size(), size_t(90) * 70 * 4);
  layer::Canvas fresh = layer::Canvas::Coverage(90, 70, kFill, kBlank);
  ASSERT_EQ(fresh.Pix().size(), size_t(90) * 70);
  // The raw values are read, since the star's old coverage would show here if the box had not been
  // cleared.
  for (uint8_t v : fresh.Pix()) ASSERT_EQ(v, 0);
  layer::Canvas::ReleaseRecycled();
}

}  // namespace
