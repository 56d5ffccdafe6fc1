#include "app/slicer/renderer/elephant/elephant.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Image = std::vector<uint8_t>;

Image square(int w, int h, int x0, int x1) {
  Image img(size_t(w * h * 4), 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img[size_t(4 * (y * w + x))];
      const bool in = x >= x0 && x <= x1 && y >= x0 && y <= x1;
      p[0] = p[1] = p[2] = in ? 255 : 0;
      p[3] = 255;
    }
  return img;
}

TEST(Elephant, DimsABandAlongEveryEdge) {
  const int w = 40, h = 40;
  Image img = square(w, h, 10, 29);
  elephant::Dimming(w, h, 2, 3, 5, 2, 128, 255, 255, 255, 255, img);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      SCOPED_TRACE(testing::Message() << x << "," << y);
      const uint8_t* p = &img[size_t(4 * (y * w + x))];
      const bool in = x >= 10 && x <= 29 && y >= 10 && y <= 29;
      const int depth = std::min({x - 10, 29 - x, y - 10, 29 - y});
      const uint8_t want = !in ? 0 : depth < 4 ? 128 : 255;
      ASSERT_EQ(p[0], want);
      ASSERT_EQ(p[2], want);
      ASSERT_EQ(p[3], 255);
    }
}

TEST(Elephant, OnlyOnTheFirstLayersAndAtTheBorder) {
  const int w = 20, h = 20;
  Image img = square(w, h, 10, 29);
  const Image before = img;
  elephant::Dimming(w, h, 6, 3, 5, 2, 128, 255, 255, 255, 255, img);
  EXPECT_EQ(img, before);
  elephant::Dimming(w, h, 1, 0, 5, 2, 128, 255, 255, 255, 255, img);
  EXPECT_EQ(img, before);
  // The image border counts as blank: a square touching it is dimmed there too.
  elephant::Dimming(w, h, 1, 1, 5, 2, 0, 255, 255, 255, 255, img);
  EXPECT_EQ(img[size_t(4 * (19 * w + 19))], 0);
  EXPECT_EQ(img[size_t(4 * (18 * w + 18))], 0);
  EXPECT_EQ(img[size_t(4 * (17 * w + 17))], 255);
  EXPECT_EQ(img[size_t(4 * (17 * w + 19))], 0);
}

}  // namespace
