#include "app/slicer/renderer/dimming/dimming.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "tests/support/render.hpp"

namespace {

using Image = std::vector<uint8_t>;

using testsupport::Square;

// Which pixels (by blue value) differ from 255 inside the image, as a predicate check.
void expectDimmed(const Image& img, int w, int h, const std::function<bool(int, int)>& dimmed,
                  uint8_t to) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* p = &img[size_t(4 * (y * w + x))];
      const Image before = {p[0], p[1], p[2], p[3]};
      if (dimmed(x, y)) {
        ASSERT_EQ(before, (Image{to, to, to, 255})) << x << "," << y;
      } else {
        ASSERT_TRUE(p[0] == 0 || p[0] == 255) << x << "," << y;
        ASSERT_EQ(p[3], 255);
      }
    }
}

TEST(Dimming, InteriorKeepsWallAndMargins) {
  const int w = 100, h = 100;
  Image img = Square(w, h, 10, 89);
  dimming::Dimming({.Width = w, .Height = h, .Wall = 4, .Skip = 0, .Type = 2, .Amount = 128}, 5,
                   img);
  expectDimmed(
      img, w, h, [](int x, int y) { return x >= 14 && x <= 85 && y >= 14 && y <= 85; }, 128);

  // A full image: only the border margins (3h at left/top, sector end at right/bottom) stay.
  Image full = Square(w, h, 0, 99);
  dimming::Dimming({.Width = w, .Height = h, .Wall = 4, .Skip = 0, .Type = 2, .Amount = 128}, 5,
                   full);
  expectDimmed(
      full, w, h, [](int x, int y) { return x >= 6 && x <= 95 && y >= 6 && y <= 95; }, 128);
}

TEST(Dimming, SkipsWhenOff) {
  struct Case {
    const char* name;
    int layer, wall, skip, type;
  } cases[] = {{"type 0", 5, 4, 0, 0}, {"layer up to skip", 3, 4, 3, 2}, {"wall 0", 5, 0, 0, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image img = Square(60, 60, 5, 55);
    const Image before = img;
    dimming::Dimming(
        {.Width = 60, .Height = 60, .Wall = c.wall, .Skip = c.skip, .Type = c.type, .Amount = 100},
        c.layer, img);
    EXPECT_EQ(img, before);
  }
}

TEST(Dimming, CheckerboardFlipsBetweenLayers) {
  const int w = 60, h = 60;
  Image a = Square(w, h, 0, 59), b = a;
  dimming::Dimming({.Width = w, .Height = h, .Wall = 2, .Skip = 0, .Type = 1, .Amount = 0}, 2, a);
  dimming::Dimming({.Width = w, .Height = h, .Wall = 2, .Skip = 0, .Type = 1, .Amount = 0}, 3, b);
  int dimA = 0;
  for (int y = 10; y < 50; ++y)
    for (int x = 10; x < 50; ++x) {
      const size_t i = size_t(4 * (y * w + x));
      EXPECT_NE(a[i] == 0, b[i] == 0) << x << "," << y;
      EXPECT_EQ(a[i] == 0, a[i + 4] != 0) << x << "," << y;  // alternates along the row
      dimA += a[i] == 0;
    }
  EXPECT_EQ(dimA, 40 * 40 / 2);
}

TEST(Dimming, PositionsFollowSectorColumnsAndChannel) {
  const int w = 40, h = 40;
  Image img = Square(w, h, 0, 39);
  auto pos = dimming::DimmablePos(w, h, 2, 1, 255, img);
  // h = 1, w = 2: sectors are single pixels from (3, 3), visited column by column.
  ASSERT_GE(pos.size(), 3u);
  EXPECT_EQ(pos[0], uint32_t(4 * (3 * w + 3)));
  EXPECT_EQ(pos[1], uint32_t(4 * (4 * w + 3)));
  // A sector whose channel differs from the reference is skipped.
  EXPECT_TRUE(dimming::DimmablePos(w, h, 2, 1, 200, img).empty());
  // Red fill dims on the red channel: a white-free image with red 255 still dims.
  for (size_t i = 0; i < img.size(); i += 4) img[i + 1] = img[i + 2] = 0;
  dimming::Dimming(
      {.Width = w, .Height = h, .Wall = 2, .Skip = 0, .Type = 2, .Amount = 51, .Fill = {255, 0, 0}},
      5, img);
  EXPECT_EQ(img[size_t(4 * (20 * w + 20))], 51);
  // Short buffers are refused, not overrun.
  EXPECT_TRUE(
      dimming::DimmablePos(w, h, 2, 1, 255, std::span<const uint8_t>(img).first(100)).empty());
}

}  // namespace

namespace {

// The sliding-count search Dimming uses finds exactly the pixels of the sector walk with its
// per-pixel wall check, on random blocky images, for several walls and awkward sizes.
TEST(Dimming, FastSearchMatchesTheWalk) {
  std::mt19937 rng(23);
  for (auto [w, h] : {std::pair{97, 61}, {40, 40}, {203, 77}, {9, 9}}) {
    for (int wall : {1, 2, 3, 4, 5, 8, -3}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " wall " << wall);
      Image img(size_t(w * h * 4), 0);
      const int cell = 3 + int(rng() % 9);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const uint32_t c = uint32_t((x / cell) * 31 + (y / cell) * 17) * 2654435761u;
          const uint8_t v = (c >> 28) < 11 ? 255 : (c >> 28) < 13 ? 200 : 0;
          uint8_t* p = &img[size_t(4 * (y * w + x))];
          p[0] = p[1] = p[2] = v;
          p[3] = 255;
          if (rng() % 500 == 0) p[1] = 254;  // stray specks break squares
        }
      auto walk = dimming::DimmablePos(w, h, wall, 1, 255, img);
      std::sort(walk.begin(), walk.end());
      EXPECT_EQ(dimming::DimPlanePositions(w, h, wall, 1, 255, img), walk);
      if (w == 97 && wall == 2) {
        EXPECT_FALSE(walk.empty());
      }
    }
  }
}

// A white-on-black coverage plane is dimmed exactly as its RGBA image: both dimming types, odd
// and even layers, searched whole or around the drawn box.
TEST(Dimming, CoveragePlaneDimsAsRgba) {
  std::mt19937 rng(7);
  for (auto [w, h] : {std::pair{97, 61}, {64, 48}}) {
    for (int type : {1, 2}) {
      for (int layer : {4, 5}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << " type " << type << " layer " << layer);
        Image rgba(size_t(w * h * 4), 0);
        std::vector<uint8_t> plane(size_t(w * h), 0);
        png::Box box{w, h, 0, 0};
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const bool lit = x > 8 && x < w - 12 && y > 6 && y < h - 9 && rng() % 200 != 0;
            const uint8_t v = lit ? 255 : (rng() % 7 == 0 ? uint8_t(rng()) : 0);
            uint8_t* p = &rgba[size_t(4 * (y * w + x))];
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
            plane[size_t(y * w + x)] = v;
            if (v != 0)
              box = {std::min<int64_t>(box.X0, x), std::min<int64_t>(box.Y0, y),
                     std::max<int64_t>(box.X1, x + 1), std::max<int64_t>(box.Y1, y + 1)};
          }
        for (bool boxed : {false, true}) {
          Image want = rgba;
          std::vector<uint8_t> got = plane;
          dimming::Dimming(
              {.Width = w, .Height = h, .Wall = 4, .Skip = 0, .Type = type, .Amount = 90}, layer,
              want, boxed ? &box : nullptr);
          dimming::Dimming(
              {.Width = w, .Height = h, .Wall = 4, .Skip = 0, .Type = type, .Amount = 90}, layer,
              got, boxed ? &box : nullptr, 1);
          ASSERT_NE(want, rgba);  // something was dimmed
          for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[4 * i]) << i;
        }
      }
    }
  }
}

}  // namespace
