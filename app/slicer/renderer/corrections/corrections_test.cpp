#include "app/slicer/renderer/corrections/corrections.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/slicer/renderer/distortion/distortion.hpp"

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
    bool onCoverage = true;  // without a mask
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
       [](Settings& s) { s.ElephantType = 1, s.ElephantWall = 2, s.ElephantLayers = 5; }, 5, true,
       false},
      {"elephant above",
       [](Settings& s) { s.ElephantType = 1, s.ElephantWall = 2, s.ElephantLayers = 5; }, 6, false},
      {"dimming and elephant",
       [](Settings& s) {
         s.Dimming = 1, s.Wall = 4, s.ElephantType = 1, s.ElephantWall = 2, s.ElephantLayers = 5;
       },
       5, true, false},
      {"distortion", [](Settings& s) { s.BarrelFactor = 0.1; }, 9, true, false},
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
    // On a coverage plane: the layers that only dimming changes, and only without a mask, which
    // comes before it; a mask alone is applied as the rows are written.
    EXPECT_EQ(OnCoverage(s, c.layer), c.onCoverage);
    const std::vector<uint8_t> mask(size_t(W) * H * 4, 128);
    s.Mask = &mask;
    EXPECT_TRUE(Changes(s, c.layer));
    EXPECT_EQ(OnCoverage(s, c.layer), c.onCoverage && !c.whole);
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

}  // namespace
}  // namespace corrections
