#include "app/estimate/estimate.hpp"

#include <gtest/gtest.h>

namespace {

// Bottom and normal layers that differ in everything, with speeds given.
profile::Struct Detailed() {
  profile::Struct f;
  f.SupportLayerNumber = 2;
  f.SupportCureTime = 30;
  f.CureTime = 5;
  f.SupportWaitBeforePrint = 1;
  f.WaitBeforePrint = 0.5;
  f.SupportWaitAfterPrint = 1;
  f.WaitAfterPrint = 0.5;
  f.SupportTopWait = 2;
  f.TopWait = 1;
  f.SupportWaitHeight = 8;
  f.WaitHeight = 6;
  f.SlowSectionStepWait = 60;  // mm/min: 1 mm/s
  f.ZStepWait = 120;           // 2 mm/s
  return f;
}

// No speeds and no bottom values: the fallbacks.
profile::Struct Sparse() {
  profile::Struct f;
  f.SupportLayerNumber = 1;
  f.CureTime = 8;
  f.WaitHeight = 5;
  return f;
}

TEST(Estimate, PrintTimeAgainstHandComputedTimes) {
  struct Case {
    const char* name;
    profile::Struct profile;
    std::vector<float> dynamic;  // layer tops, mm; empty = constant
    double nominal;              // µm
    int64_t layers;
    double seconds;
  } cases[] = {
      // bottom: 1 + 30 + 1 + 8/1 + 2 + 7.95/1 = 49.95; normal: 0.5 + 5 + 0.5 + 6/2 + 1 + 5.95/2
      // = 12.975
      {"detailed, constant", Detailed(), {}, 50, 4, 2 * 49.95 + 2 * 12.975},
      // the normal layers are 0.1 mm: 0.5 + 5 + 0.5 + 3 + 1 + 5.9/2 = 12.95
      {"detailed, dynamic", Detailed(), {0.05f, 0.1f, 0.2f, 0.3f}, 50, 4, 2 * 49.95 + 2 * 12.95},
      // every layer: 8 + 5/1 + 4.95/1 = 17.95 (60 mm/min when no speed is given)
      {"sparse, constant", Sparse(), {}, 50, 3, 3 * 17.95},
      // 0.1, 0.1, 0.05 mm: 17.9 + 17.9 + 17.95
      {"sparse, dynamic", Sparse(), {0.1f, 0.2f, 0.25f}, 50, 3, 17.9 + 17.9 + 17.95},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = estimate::Thicknesses(c.dynamic, c.nominal, c.layers);
    EXPECT_NEAR(estimate::PrintSeconds(c.profile, t), c.seconds, 1e-4);
  }
}

TEST(Estimate, LiftLowerThanTheLayerMovesTheLayer) {
  estimate::Motion m;
  m.Exposure = 2;
  m.Lift = 0;
  EXPECT_NEAR(estimate::LayerSeconds(m, 0.1), 2 + 0.1, 1e-9);  // 0.1 mm at 1 mm/s, no way back
}

TEST(Estimate, ThicknessesAndResin) {
  EXPECT_EQ(estimate::Thicknesses({}, 50, 2), (std::vector<double>{0.05, 0.05}));
  // A dynamic list that does not cover every layer is not used.
  EXPECT_EQ(estimate::Thicknesses({0.1f}, 25, 2), (std::vector<double>{0.025, 0.025}));

  plate::PlateStruct p;
  p.TotalSolidArea = 7;
  EXPECT_DOUBLE_EQ(estimate::ResinMl(p, {0.05, 0.05}), 7);  // no areas: the plate's figure
  p.FillAreas.resize(2);
  p.FillAreas[0].TotalSolidArea = 100;  // mm²
  p.FillAreas[1].TotalSolidArea = 300;
  EXPECT_NEAR(estimate::ResinMl(p, {0.1, 0.05}), (100 * 0.1 + 300 * 0.05) / 1000, 1e-12);
}

TEST(Estimate, Duration) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{0, "0 s"}, {44.6, "45 s"}, {750, "12 min 30 s"}, {3725, "1 h 02 min 05 s"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(estimate::Duration(c.seconds), c.text);
  }
}

}  // namespace
