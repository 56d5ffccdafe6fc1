/*
 * Checks the dimming from two sides. Two tests run the whole of Dimming on solid squares and
 * compare colours at known depths from an edge; the third bypasses it and compares the four scans,
 * on random reds, with a plain one-line-at-a-time marker. That marker shares no code with the
 * scans, which handle columns a row at a time.
 */
#include "app/slicer/renderer/elephant/elephant.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tests/support/render.hpp"

namespace {

using Image = std::vector<uint8_t>;

using testsupport::Square;

TEST(Elephant, DimsABandAlongEveryEdge) {
  const int w = 40, h = 40;
  Image img = Square(w, h, 10, 29);
  elephant::Dimming({.Width = w, .Height = h, .Wall = 3, .Limit = 5, .Type = 2, .Amount = 128}, 2,
                    img);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      const uint8_t* p = &img[size_t(4 * (y * w + x))];
      const bool in = x >= 10 && x <= 29 && y >= 10 && y <= 29;
      const int depth = std::min({x - 10, 29 - x, y - 10, 29 - y});
      // Depth 0 is the outermost solid pixel, so Wall 3 dims depths 0 to 3, here x = 10 … 13 and
      // 26 … 29. Corner pixels are marked by several scans but dimmed once: 128, not 64.
      const uint8_t want = !in ? 0 : depth < 4 ? 128 : 255;
      ASSERT_EQ(p[0], want);
      ASSERT_EQ(p[2], want);
      // Marked pixels must have lost their 127 by now.
      ASSERT_EQ(p[3], 255);
    }
}

TEST(Elephant, OnlyOnTheFirstLayersAndAtTheBorder) {
  const int w = 20, h = 20;
  Image img = Square(w, h, 10, 29);
  const Image before = img;
  elephant::Dimming({.Width = w, .Height = h, .Wall = 3, .Limit = 5, .Type = 2, .Amount = 128}, 6,
                    img);
  EXPECT_EQ(img, before);
  // Wall 0 turns dimming off altogether, not down to a band of one pixel.
  elephant::Dimming({.Width = w, .Height = h, .Wall = 0, .Limit = 5, .Type = 2, .Amount = 128}, 1,
                    img);
  EXPECT_EQ(img, before);
  // The image border counts as blank: a square touching it is dimmed there too.
  elephant::Dimming({.Width = w, .Height = h, .Wall = 1, .Limit = 5, .Type = 2, .Amount = 0}, 1,
                    img);
  EXPECT_EQ(img[size_t(4 * (19 * w + 19))], 0);
  EXPECT_EQ(img[size_t(4 * (18 * w + 18))], 0);
  // Two pixels in from the border, just past the band of Wall + 1 = 2.
  EXPECT_EQ(img[size_t(4 * (17 * w + 17))], 255);
  EXPECT_EQ(img[size_t(4 * (17 * w + 19))], 0);
}

}  // namespace

namespace {

// One line as described: marking starts at a blank-to-solid step (the border counts as blank)
// and covers wall + 1 solid pixels.
void referenceLine(Image& img, int w, int x0, int y0, int dx, int dy, int n, int wall) {
  int prev = 0, count = 0;
  bool marking = false;
  for (int i = 0; i < n; ++i) {
    uint8_t* p = &img[size_t(4 * ((y0 + dy * i) * w + x0 + dx * i))];
    if (p[0] == 0) {
      marking = false;
      count = 0;
    } else {
      if (prev == 0) marking = true, count = 0;
      if (marking) {
        // Only alpha changes, never the red being tested, so the order of the scans cannot matter.
        p[3] = 127;
        if (++count >= wall + 1) marking = false;
      }
    }
    prev = p[0];
  }
}

TEST(Elephant, ScansMatchOneLineAtATime) {
  std::mt19937 rng(5);
  for (auto [w, h] : {std::pair{37, 23}, {5, 64}, {64, 1}}) {
    // Called directly, a scan with wall 0 still marks one pixel per run.
    for (int wall : {0, 1, 3, 7}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " wall " << wall);
      Image img(size_t(w * h * 4), 255);
      // Solid reds stay within 1 … 255; frequent zeros give runs shorter than the band, which must
      // restart the count.
      for (size_t i = 0; i < img.size(); i += 4)
        img[i] = rng() % 3 == 0 ? 0 : uint8_t(1 + rng() % 255);
      Image want = img, got = img;
      for (int x = 0; x < w; ++x) referenceLine(want, w, x, 0, 0, 1, h, wall);
      for (int x = 0; x < w; ++x) referenceLine(want, w, x, h - 1, 0, -1, h, wall);
      for (int y = 0; y < h; ++y) referenceLine(want, w, 0, y, 1, 0, w, wall);
      for (int y = 0; y < h; ++y) referenceLine(want, w, w - 1, y, -1, 0, w, wall);
      elephant::scanTTB(w, h, wall, got);
      elephant::scanBTT(w, h, wall, got);
      elephant::scanLTR(w, h, wall, got);
      elephant::scanRTL(w, h, wall, got);
      ASSERT_EQ(got, want);
    }
  }
}

}  // namespace
