#include "app/slicer/renderer/distortion/distortion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <tuple>

namespace {

img::Pixels gradient(int w, int h) {
  img::Pixels img(size_t(w * h * 4));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img[size_t(4 * (y * w + x))];
      p[0] = uint8_t(x * 255 / (w - 1));
      p[1] = uint8_t(y * 255 / (h - 1));
      p[2] = uint8_t((x + y) % 256);
      p[3] = 255;
    }
  return img;
}

uint32_t pixel(const img::Pixels& img, int w, int x, int y) {
  uint32_t v;
  std::memcpy(&v, &img[size_t(4 * (y * w + x))], 4);
  return v;
}

TEST(Distortion, ZeroFactorLeavesLayersAlone) {
  distortion::Calc(64, 48, 32, 24, 0);
  auto img = gradient(64, 48);
  EXPECT_EQ(distortion::ApplyFix(img), img);
  EXPECT_EQ(distortion::SourceOf(3, 3).x, -1);
}

TEST(Distortion, ScreensTooLargeGetNoTable) {
  distortion::Calc(60000, 60000, 100, 100, 0.5);
  EXPECT_EQ(distortion::SourceOf(100, 100).x, -1);
  img::Pixels small(64, 9);
  EXPECT_EQ(distortion::ApplyFix(small), small);
}

// Every destination's source is the barrel formula's, to the last bit, wherever the centre lies:
// on a whole or a half pixel (whose sides share their scales), between pixels, off the screen.
TEST(Distortion, TableFollowsTheBarrelFormula) {
  const int w = 64, h = 48;
  for (auto [cx, cy, f] : {std::tuple{32.0, 24.0, 0.5},
                           {31.5, 23.5, 0.5},
                           {32.0, 23.5, -0.3},
                           {20.25, 30.0, 0.5},
                           {0.0, 47.0, 0.5},
                           {63.5, 10.0, 2.0},
                           {80.0, -6.0, 0.9},
                           {-3.5, 24.0, 0.9}}) {
    distortion::Calc(w, h, cx, cy, f);
    const double R = std::sqrt((double(w) * w + double(h) * h) / std::fabs(f));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double dx = x - cx, dy = y - cy, r = std::sqrt(dx * dx + dy * dy) / R;
        const double t = r == 0 ? 1 : std::atan(r) / r;
        double sx = cx + dx * t, sy = cy + dy * t;
        if (sx < 0 || sx >= w || sy < 0 || sy >= h) sx = sy = -1;
        const distortion::Source got = distortion::SourceOf(x, y);
        ASSERT_EQ(got.x, sx) << cx << "," << cy << " at " << x << "," << y;
        ASSERT_EQ(got.y, sy) << cx << "," << cy << " at " << x << "," << y;
      }
  }
  distortion::Calc(w, h, 0, 0, 0);
}

TEST(Distortion, GatherKeepsTheCentreScatterStaysNearIt) {
  const int w = 64, h = 48;
  for (double f : {0.8, -0.8}) {
    SCOPED_TRACE(f);
    distortion::Calc(w, h, 32, 24, f);
    auto img = gradient(w, h);
    auto out = distortion::ApplyFix(img);
    ASSERT_EQ(out.size(), img.size());
    if (f > 0) {
      EXPECT_EQ(pixel(out, w, 32, 24), pixel(img, w, 32, 24));
    } else {
      // Scattering: neighbours just right of and below the centre land on it too, the last wins.
      bool near = false;
      for (int y = 24; y <= 25; ++y)
        for (int x = 32; x <= 33; ++x) near |= pixel(out, w, 32, 24) == pixel(img, w, x, y);
      EXPECT_TRUE(near);
    }
    for (size_t i = 3; i < out.size(); i += 4) ASSERT_EQ(out[i], 255);
    // Gathering pulls towards the centre: the corner shows a pixel from nearer the middle.
    if (f > 0) {
      EXPECT_GT(out[0], img[0]);
    }
  }
  // Buffers of another size than the table are clamped, never overrun.
  distortion::Calc(w, h, 32, 24, 0.8);
  img::Pixels small(40, 7);
  EXPECT_EQ(distortion::ApplyFix(small).size(), 40u);
  EXPECT_TRUE(distortion::ApplyFix({}).empty());
  distortion::Calc(w, h, 32, 24, 0);
}

TEST(Distortion, SampleIsExactAtWholePositionsAndBlendsBetween) {
  // A factor this small makes t ≈ 1 everywhere: every pixel is sampled at (almost) itself.
  const int w = 8, h = 8;
  distortion::Calc(w, h, 4, 4, 1e-12);
  auto img = gradient(w, h);
  auto out = distortion::ApplyFix(img);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(out[size_t(4 * (y * w + x) + c)], img[size_t(4 * (y * w + x) + c)], 1)
            << x << "," << y;
      }
    }
  distortion::Calc(w, h, 4, 4, 0);
}

}  // namespace

namespace {

// The correction written out plainly, pixel by pixel, from the table.
img::Pixels plainCorrection(const img::Pixels& img, int w, int h, double f) {
  const int64_t len = int64_t(img.size());
  auto off = [&](int64_t x, int64_t y) {
    return size_t(std::clamp<int64_t>(4 * (x + w * y), 0, len - 4));
  };
  img::Pixels want(img.size(), 0);
  if (f < 0) {
    for (size_t i = 3; i < want.size(); i += 4) want[i] = 255;
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const auto [sx, sy] = distortion::SourceOf(x, y);
      uint8_t* d = &want[off(x, y)];
      if (sx < 0 || int64_t(sx) >= w || sy < 0 || int64_t(sy) >= h) {
        d[0] = d[1] = d[2] = 0;
        d[3] = 255;
      } else if (f > 0) {
        uint8_t acc[4] = {0, 0, 0, 255};
        for (int64_t px = int64_t(std::floor(sx)); px <= int64_t(std::floor(sx + 0.99)); ++px)
          for (int64_t py = int64_t(std::floor(sy)); py <= int64_t(std::floor(sy + 0.99)); ++py) {
            const double weight =
                (1 - std::fabs(sx - double(px))) * (1 - std::fabs(sy - double(py)));
            for (int c = 0; c < 3; ++c)
              acc[c] = uint8_t(std::min(255.0, acc[c] + weight * img[off(px, py) + size_t(c)]));
          }
        std::memcpy(d, acc, 4);
      } else {
        std::memcpy(&want[off(int64_t(sx), int64_t(sy))], &img[off(x, y)], 4);
      }
    }
  return want;
}

// ApplyFix against the plain correction on random pixels.
TEST(Distortion, MatchesThePlainCorrection) {
  const int w = 61, h = 37;
  std::mt19937 rng(9);
  img::Pixels img(size_t(w * h * 4));
  // Colour noise, grey noise and blank blocks, so every way of sampling is exercised.
  for (size_t i = 0; i < img.size(); i += 4) {
    const size_t x = i / 4 % w, y = i / 4 / w;
    const int kind = int((x / 7 + y / 5 * 3) % 3);
    const uint8_t v = uint8_t(rng() % 3 == 0 ? 255 : rng());
    for (int c = 0; c < 4; ++c)
      img[i + size_t(c)] = kind == 0 ? uint8_t(rng() % 3 == 0 ? 255 : rng()) : kind == 1 ? v : 0;
  }
  for (double f : {0.7, 2.5, -0.7}) {
    SCOPED_TRACE(f);
    distortion::Calc(w, h, 29.5, 17, f);
    EXPECT_EQ(distortion::ApplyFix(img), plainCorrection(img, w, h, f));
  }
  distortion::Calc(w, h, 0, 0, 0);
}

// On an opaque black screen with content in a box, the correction made on a copy or in place
// around the box equals the plain correction, and the answered box bounds what is not black.
TEST(Distortion, InPlaceAroundABoxEqualsTheWholeCorrection) {
  const int w = 64, h = 48;
  std::mt19937 rng(3);
  for (int trial = 0; trial < 120; ++trial) {
    SCOPED_TRACE(trial);
    // A small factor moves sources by less than a pixel: many fall within 0.01 of a whole
    // number and take one column or row of samples.
    const double f = trial < 60 ? 0.9 : 0.02;
    if (trial % 60 == 0) distortion::Calc(w, h, 31.5, 23, f);
    const int x0 = 1 + int(rng() % 50), y0 = 1 + int(rng() % 36);
    const int x1 = std::min(w - 1, x0 + 1 + int(rng() % 20));
    const int y1 = std::min(h - 1, y0 + 1 + int(rng() % 14));
    img::Pixels img(size_t(w * h * 4));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &img[size_t(4 * (y * w + x))];
        // Colour noise in a third of the trials, grey (anti-aliased or masked layers) in the
        // rest, with black holes either way.
        const bool in = x >= x0 && x < x1 && y >= y0 && y < y1 && rng() % 4 != 0;
        const uint8_t v = in ? uint8_t(rng()) : 0;
        const bool colour = trial % 3 == 0;
        p[0] = v, p[1] = colour && in ? uint8_t(rng()) : v, p[2] = v, p[3] = 255;
      }
    const img::Pixels want = plainCorrection(img, w, h, f);
    EXPECT_EQ(distortion::ApplyFix(img), want);  // on a copy: the box is found, not given
    std::optional<png::Box> black;
    const uint8_t* before = img.data();
    const img::Pixels got = distortion::ApplyFix(std::move(img), png::Box{x0, y0, x1, y1}, &black);
    EXPECT_EQ(got.data(), before);  // made in place
    EXPECT_EQ(got, want);
    ASSERT_TRUE(black);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (x >= black->X0 && x < black->X1 && y >= black->Y0 && y < black->Y1) continue;
        ASSERT_EQ(pixel(got, w, x, y), 0xff000000u) << x << "," << y;
      }
  }
  distortion::Calc(w, h, 0, 0, 0);
}

// A coverage plane of white on black is corrected as its RGBA image would be: each byte equals
// the red of the plain correction, on a box or across the screen (content at an edge, unknown
// content, scattering), and nothing but 0 lies outside the answered box; no byte past the plane
// is sampled. With every vector width this processor has, and without.
TEST(Distortion, CoveragePlaneCorrectsAsRgba) {
  const int w = 67, h = 45;
  for (int bits : {512, 256, 0}) {
    SCOPED_TRACE(bits);
    distortion::LimitVectorWidth(bits);
    std::mt19937 rng(5);
    struct Table {
      double f, cx, cy;
    };
    // Centres on the screen and off it (whose sources all lie to one side).
    for (const Table& table : {Table{0.9, 33.5, 21},
                               {0.02, 33.5, 21},
                               {2.5, 33.5, 21},
                               {-0.7, 33.5, 21},
                               {0.9, 80, -6},
                               {0.9, -3.25, 30},
                               {0.9, 20.5, 52},
                               {0.9, 70.5, 22}}) {
      const double f = table.f;
      distortion::Calc(w, h, table.cx, table.cy, f);
      for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE(testing::Message() << f << " " << table.cx << " " << trial);
        // Boxes of every width, so the four-at-a-time path meets its row ends; some touch an edge.
        const int x0 = trial % 10 == 0 ? 0 : 1 + int(rng() % 50);
        const int y0 = 1 + int(rng() % 30);
        const int x1 = std::min(w - (trial % 7 == 0 ? 0 : 1), x0 + 1 + int(rng() % 40));
        const int y1 = trial % 5 == 0 ? h : std::min(h - 1, y0 + 1 + int(rng() % 14));
        img::Pixels rgba(size_t(w * h * 4), 0), plane(size_t(w * h + 2 * w), 255);
        // Bytes past the plane's end are 255: a gather that reads beyond it shows.
        plane.resize(size_t(w * h));
        std::fill(plane.begin(), plane.end(), 0);
        // Every other part is a diamond in its box: rows of the box stay black beside it.
        const bool diamond = trial % 2 == 1;
        for (int y = y0; y < y1; ++y)
          for (int x = x0; x < x1; ++x) {
            // Solid runs, anti-aliased edges and holes.
            const uint32_t r = rng() % 8;
            uint8_t v = r < 4 ? 255 : r < 7 ? uint8_t(rng()) : 0;
            const double across = std::fabs(x - (x0 + x1 - 1) / 2.0) / (x1 - x0) +
                                  std::fabs(y - (y0 + y1 - 1) / 2.0) / (y1 - y0);
            if (diamond && across > 0.5) v = 0;
            plane[size_t(y * w + x)] = v;
            uint8_t* p = &rgba[size_t(4 * (y * w + x))];
            p[0] = p[1] = p[2] = v;
          }
        for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
        const img::Pixels want = plainCorrection(rgba, w, h, f);
        const bool boxed = trial % 3 != 0;
        const std::optional<png::Box> box =
            boxed ? std::optional<png::Box>(png::Box{x0, y0, x1, y1}) : std::nullopt;
        // The correction walks the whole screen when the part (or its given box) meets a side.
        bool atSide = boxed && (x0 == 0 || x1 == w || y1 == h);
        for (int y = 0; y < h; ++y) atSide |= plane[size_t(y * w)] || plane[size_t(y * w + w - 1)];
        for (int x = 0; x < w; ++x) atSide |= plane[size_t((h - 1) * w + x)] != 0;
        const std::optional<png::Box> black = distortion::ApplyFixToCoverage(plane, box);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const uint8_t got = plane[size_t(y * w + x)];
            ASSERT_EQ(got, want[size_t(4 * (y * w + x))]) << x << "," << y;
            if (black && !(x >= black->X0 && x < black->X1 && y >= black->Y0 && y < black->Y1)) {
              ASSERT_EQ(got, 0) << x << "," << y;
            }
          }
        EXPECT_EQ(black.has_value(), f > 0 && !atSide);
      }
    }
  }
  distortion::LimitVectorWidth(512);
  distortion::Calc(w, h, 0, 0, 0);
}

}  // namespace
