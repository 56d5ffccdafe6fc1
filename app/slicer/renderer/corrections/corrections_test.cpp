#include "app/slicer/renderer/corrections/corrections.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "app/slicer/renderer/distortion/distortion.hpp"
#include "app/slicer/renderer/mask/mask.hpp"

namespace corrections {
namespace {

constexpr int W = 64, H = 48;

Settings plain() {
  Settings s;
  s.PWidth = W;
  s.PHeight = H;
  return s;
}

// Which layers each correction changes: the tests the corrections themselves make.
TEST(Corrections, ChangesFollowTheCorrectionsOwnTests) {
  struct Case {
    std::string name;
    void (*set)(Settings&);
    int64_t layer;
    bool whole;
  };
  const Case cases[] = {
      {"none", [](Settings&) {}, 1, false},
      {"dimming", [](Settings& s) { s.Dimming = 1, s.Wall = 4; }, 1, true},
      {"dimming without wall", [](Settings& s) { s.Dimming = 1; }, 1, false},
      {"dimming skipped layer", [](Settings& s) { s.Dimming = 1, s.Wall = 4, s.DimSkip = 3; }, 3,
       false},
      {"dimming after skip", [](Settings& s) { s.Dimming = 1, s.Wall = 4, s.DimSkip = 3; }, 4,
       true},
      {"elephant layer",
       [](Settings& s) { s.ElephantType = 1, s.ElephantWall = 2, s.ElephantLayers = 5; }, 5, true},
      {"elephant above",
       [](Settings& s) { s.ElephantType = 1, s.ElephantWall = 2, s.ElephantLayers = 5; }, 6, false},
      {"dimming and elephant",
       [](Settings& s) {
         s.Dimming = 1, s.Wall = 4, s.ElephantType = 1, s.ElephantWall = 2, s.ElephantLayers = 5;
       },
       5, true},
      {"distortion", [](Settings& s) { s.BarrelFactor = 0.1; }, 9, true},
      {"distortion mid exposure",
       [](Settings& s) {
         s.BarrelFactor = 0.1, s.ElephantMidExposure = true, s.SupportLayerNumber = 9;
       },
       9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = plain();
    c.set(s);
    EXPECT_EQ(ChangesWhole(s, c.layer), c.whole);
    EXPECT_EQ(Changes(s, c.layer), c.whole);
    // On a coverage plane: every layer without a mask or with a grey one (which then scales the
    // plane); with a coloured mask, which comes first, only the layers it alone changes (it is
    // applied as rows are written).
    EXPECT_TRUE(OnCoverage(s, c.layer));
    const std::vector<uint8_t> mask(size_t(W) * H * 4, 128);
    s.Mask = &mask;
    EXPECT_TRUE(Changes(s, c.layer));
    EXPECT_EQ(MaskOnWrite(s, c.layer), !c.whole);
    EXPECT_EQ(OnCoverage(s, c.layer), !c.whole);
    s.GreyMask = std::make_shared<const std::vector<uint8_t>>(size_t(W) * H, 128);
    EXPECT_TRUE(OnCoverage(s, c.layer));
    EXPECT_FALSE(MaskOnWrite(s, c.layer));  // a grey mask scales the plane
  }
}

// A white square on `bg`; the box around it.
img::Pixels square(std::array<uint8_t, 4> bg) {
  img::Pixels pix(size_t(W) * H * 4);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      uint8_t* p = &pix[(size_t(y) * W + x) * 4];
      const bool in = x >= 10 && x < 30 && y >= 10 && y < 20;
      p[0] = in ? 255 : bg[0], p[1] = in ? 255 : bg[1], p[2] = in ? 255 : bg[2];
      p[3] = in ? 255 : bg[3];
    }
  return pix;
}

// The mask scales colours, so on black the drawn box still bounds the layer; on another
// background, or after dimming, it does not. Either way every pixel is scaled.
TEST(Corrections, ApplyKeepsTheBoxOnlyWhereItStillHolds) {
  const png::Box box{10, 10, 30, 20};
  const std::vector<uint8_t> mask(size_t(W) * H * 4, 128);
  for (auto [bg, keeps] : {std::pair{std::array<uint8_t, 4>{0, 0, 0, 255}, true},
                           {std::array<uint8_t, 4>{40, 0, 0, 255}, false}}) {
    SCOPED_TRACE(int(bg[0]));
    Settings s = plain();
    s.Mask = &mask;
    img::Pixels pix = square(bg);
    auto after = Apply(s, 1, pix, box, bg);
    EXPECT_EQ(after.has_value(), keeps);
    EXPECT_EQ(pix[(size_t(15) * W + 15) * 4], 128);  // inside: 255 × 128/255
    EXPECT_EQ(pix[(size_t(40) * W + 50) * 4], uint8_t(bg[0] * 128 / 255));  // outside
    EXPECT_EQ(pix[(size_t(15) * W + 15) * 4 + 3], 255);                     // alpha kept

    img::Pixels already = square(bg);
    EXPECT_TRUE(Apply(s, 1, already, box, bg, true));  // mask applied before: nothing to do
    EXPECT_EQ(already, square(bg));
  }
}

// Interior and elephant-foot dimming change only solid pixels: the box holds through them unless
// the background itself can pass for solid, and searching only the box dims the same pixels as
// searching the whole image.
TEST(Corrections, DimmingsKeepTheBoxAndDimTheSame) {
  const png::Box box{10, 10, 30, 20};
  Settings dim = plain();
  dim.Dimming = 2, dim.Wall = 2, dim.DimAmount = 100;
  Settings foot = plain();
  foot.ElephantType = 1, foot.ElephantWall = 2, foot.ElephantLayers = 5, foot.ElephantAmount = 90;
  struct Case {
    const char* name;
    const Settings& s;
    std::array<uint8_t, 4> bg;
    bool keeps;
  } cases[] = {
      {"dimming on black", dim, {0, 0, 0, 255}, true},
      {"dimming on green, compared for white", dim, {0, 255, 0, 255}, false},
      {"elephant foot on black", foot, {0, 0, 0, 255}, true},
      {"elephant foot on red", foot, {40, 0, 0, 255}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    img::Pixels boxed = square(c.bg), whole = square(c.bg);
    EXPECT_EQ(Apply(c.s, 1, boxed, box, c.bg).has_value(), c.keeps);
    Apply(c.s, 1, whole, std::nullopt, c.bg);
    EXPECT_EQ(boxed, whole);
    EXPECT_NE(whole, square(c.bg));  // something was dimmed
  }
}

// Barrel distortion on black moves the drawn box: Apply answers the box of the corrected layer,
// outside which it is opaque black, and the pixels are those of the correction without a box.
// On opaque black the correction is made in place around the box; on transparent black it is
// made on a copy and the box is lost (the result is opaque black around it, not the background).
TEST(Corrections, DistortionAnswersTheMovedBox) {
  distortion::Calc(W, H, W / 2.0, H / 2.0, 0.4);
  Settings s = plain();
  s.BarrelFactor = 0.4;
  struct Case {
    const char* name;
    std::array<uint8_t, 4> bg;
    png::Box box;
    bool keeps;
  } cases[] = {
      {"opaque black", {0, 0, 0, 255}, {10, 10, 30, 20}, true},
      {"opaque black, loose box", {0, 0, 0, 255}, {5, 8, 40, 30}, true},
      {"opaque black, box at the edge", {0, 0, 0, 255}, {0, 10, 30, 20}, false},
      {"transparent black", {0, 0, 0, 0}, {10, 10, 30, 20}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    img::Pixels boxed = square(c.bg), whole = square(c.bg);
    const auto moved = Apply(s, 1, boxed, c.box, c.bg);
    Apply(s, 1, whole, std::nullopt, c.bg);
    EXPECT_EQ(boxed, whole);
    EXPECT_NE(whole, square(c.bg));
    ASSERT_EQ(moved.has_value(), c.keeps);
    if (!moved) continue;
    EXPECT_FALSE(moved->Empty());
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        if (x >= moved->X0 && x < moved->X1 && y >= moved->Y0 && y < moved->Y1) continue;
        const uint8_t* p = &whole[(size_t(y) * W + size_t(x)) * 4];
        ASSERT_EQ(p[0] | p[1] | p[2], 0) << x << "," << y;
        ASSERT_EQ(p[3], 255) << x << "," << y;
      }
  }
  distortion::Calc(0, 0, 0, 0, 0);
}

// A layer of white on black as coverage: a large solid block (interior dimming finds sectors in
// it), a disc with anti-aliased edges, a hole and specks, inside `box`.
img::Pixels coverageLayer(int w, int h, const png::Box& box, uint32_t seed) {
  img::Pixels plane(size_t(w) * size_t(h), 0);
  uint32_t r = seed;
  auto next = [&r] { return r = r * 1664525u + 1013904223u, r >> 24; };
  for (int64_t y = box.Y0; y < box.Y1; ++y)
    for (int64_t x = box.X0; x < box.X1; ++x) {
      const double dx = double(x - box.X0) - 12, dy = double(y - box.Y0) - 10;
      const double d = std::sqrt(dx * dx + dy * dy);
      uint8_t v = d < 8 ? 255 : d < 9 ? uint8_t(255 * (9 - d)) : 0;
      if (x >= box.X0 + 22 && y >= box.Y0 + 4 && x < box.X1 - 2 && y < box.Y1 - 2) v = 255;
      if (x >= box.X0 + 30 && x < box.X0 + 33 && y >= box.Y0 + 12 && y < box.Y0 + 15) v = 0;
      if (next() < 6) v = uint8_t(next());
      plane[size_t(y * w + x)] = v;
    }
  return plane;
}

// Every correction, alone and together, gives a coverage plane of white on black the bytes its
// RGBA image gets (R = G = B = the byte, alpha 255) and the same box afterwards.
TEST(Corrections, CoveragePlaneIsCorrectedAsRgba) {
  constexpr int w = 96, h = 72;
  const png::Box drawn{20, 15, 70, 50};
  std::vector<uint8_t> mask(size_t(w) * h * 4, 255);
  for (size_t i = 0; i < mask.size(); i += 4)
    mask[i] = mask[i + 1] = mask[i + 2] = uint8_t(180 + i / 4 % w * 75 / w);
  auto base = [] {
    Settings s;
    s.PWidth = w, s.PHeight = h;
    return s;
  };
  const auto grey = std::make_shared<const std::vector<uint8_t>>(*mask::AsCoverage(mask));
  auto masked = [&](Settings& s) { s.Mask = &mask, s.GreyMask = grey; };
  auto dim = [](Settings& s) { s.Dimming = 1, s.Wall = 4, s.DimAmount = 150; };
  auto foot = [](Settings& s) {
    s.ElephantType = 1, s.ElephantWall = 3, s.ElephantLayers = 8, s.ElephantAmount = 100;
  };
  auto warp = [](Settings& s) { s.BarrelFactor = 0.3; };
  struct Case {
    const char* name;
    std::vector<std::function<void(Settings&)>> set;
  } cases[] = {
      {"grey mask alone", {masked}},
      {"interior dimming", {dim}},
      {"mask and interior dimming", {masked, dim}},
      {"elephant foot", {foot}},
      {"elephant foot, every pixel", {foot, [](Settings& s) { s.ElephantType = 2; }}},
      {"distortion", {warp}},
      {"mask and distortion", {masked, warp}},
      {"everything", {masked, dim, foot, warp}},
  };
  for (const Case& c : cases) {
    Settings s = base();
    for (const auto& set : c.set) set(s);
    distortion::Calc(w, h, w / 2.0, h / 2.0 + 3, s.BarrelFactor);  // the job's table
    for (int64_t n : {3, 4, 12}) {
      for (bool boxed : {true, false}) {
        SCOPED_TRACE(testing::Message() << c.name << ", layer " << n << (boxed ? ", box" : ""));
        img::Pixels plane = coverageLayer(w, h, drawn, uint32_t(n));
        img::Pixels rgba(plane.size() * 4);
        for (size_t i = 0; i < plane.size(); ++i)
          rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = plane[i], rgba[4 * i + 3] = 255;
        const std::optional<png::Box> box = boxed ? std::optional(drawn) : std::nullopt;
        const auto rgbaBox = Apply(s, n, rgba, box);
        const auto planeBox = ApplyToCoverage(s, n, plane, box);
        for (size_t i = 0; i < plane.size(); ++i) {
          ASSERT_EQ(rgba[4 * i], plane[i]) << "pixel " << i;
          ASSERT_EQ(rgba[4 * i + 1], plane[i]) << "pixel " << i;
          ASSERT_EQ(rgba[4 * i + 3], 255) << "pixel " << i;
        }
        ASSERT_EQ(rgbaBox.has_value(), planeBox.has_value());
        if (rgbaBox) {
          EXPECT_EQ(rgbaBox->X0, planeBox->X0);
          EXPECT_EQ(rgbaBox->Y0, planeBox->Y0);
          EXPECT_EQ(rgbaBox->X1, planeBox->X1);
          EXPECT_EQ(rgbaBox->Y1, planeBox->Y1);
        }
        if (n == 3) {
          EXPECT_NE(plane, coverageLayer(w, h, drawn, 3));  // something changed
        }
      }
    }
  }
  distortion::Calc(0, 0, 0, 0, 0);
}

}  // namespace
}  // namespace corrections
