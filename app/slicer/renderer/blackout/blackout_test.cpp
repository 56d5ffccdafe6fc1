#include "app/slicer/renderer/blackout/blackout.hpp"

#include <gtest/gtest.h>

namespace blackout {
namespace {

TEST(Blackout, NewColorAndLine) {
  Image im = NewColor(20, 10, {200, 100, 50, 7}, {1, 2, 3, 255});
  ASSERT_EQ(im.Dest.size(), 20u * 10 * 4);
  EXPECT_EQ(im.Dest[0], 1);
  EXPECT_EQ(im.Dest[3], 255);
  EXPECT_EQ(im.Stroke.A, 255);
  // A horizontal stroke 4 px wide along y = 5: rows 3..6 covered fully, rows 2 and 7 blank.
  im.Line(4, 2, 5, 18, 5);
  auto px = [&](int x, int y) { return &im.Dest[(size_t(y) * 20 + x) * 4]; };
  for (int y = 3; y <= 6; ++y) {
    SCOPED_TRACE(y);
    EXPECT_EQ(px(10, y)[0], 200);
    EXPECT_EQ(px(10, y)[1], 100);
  }
  EXPECT_EQ(px(10, 2)[0], 1);
  EXPECT_EQ(px(10, 7)[0], 1);
  // A stroke on a half-pixel edge is anti-aliased: partial coverage gives an in-between value.
  im.Line(1, 0, 0.5, 20, 0.5);
  EXPECT_EQ(px(10, 0)[0], 200);
  im.Line(1, 0, 8, 20, 8);  // covers half of rows 7 and 8
  EXPECT_GT(px(10, 8)[0], 1);
  EXPECT_LT(px(10, 8)[0], 200);
  // Nothing drawn for a zero width or outside the image, and no crash.
  Image copy = im;
  im.Line(0, 0, 0, 20, 10);
  im.Line(3, -100, -100, -50, -50);
  EXPECT_TRUE(std::equal(im.Dest.begin(), im.Dest.end(), copy.Dest.begin()));
  Image empty = NewColor(0, 0, {}, {});
  empty.Line(3, 0, 0, 10, 10);
}

}  // namespace
}  // namespace blackout
