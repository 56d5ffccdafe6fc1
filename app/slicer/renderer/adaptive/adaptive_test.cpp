#include "app/slicer/renderer/adaptive/adaptive.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/setting/setting.hpp"
#include "app/slicer/slice/fixtures.hpp"

namespace adaptive {
namespace {

slice::Tris Make(const slice::fixtures::Facets& f) {
  slice::Tris t;
  t.InsertTris(f);
  t.Finalized();
  t.SortByZ();
  return t;
}

format::Options Job(float zmin, float zmax) {
  format::Options o;
  o.AdaptSlicing = 1;
  o.Boundary = std::make_shared<boundary::Boundaries>(boundary::Boundaries{0, 1, 0, 1, zmin, zmax});
  return o;
}

// Heights increase, end at the last sample, and no gap exceeds the largest layer height by more
// than the gap rule allows (it places a boundary once a gap reaches twice the largest height).
void ExpectWellFormed(const format::Options& o, float maxGap) {
  const auto& h = o.DynamicThickness;
  ASSERT_FALSE(h.empty());
  float prev = 0;
  for (float z : h) {
    EXPECT_GT(z, prev);
    EXPECT_LE(z - prev, 2 * maxGap + 1e-4f) << z;
    prev = z;
  }
  EXPECT_NEAR(h.back(), o.Boundary->Zmax - o.Boundary->Zmin, o.AdaptSlicingMin / 2000 + 1e-4f);
}

TEST(Adaptive, DefaultsAndConstantCrossSection) {
  const slice::Tris t = Make(slice::fixtures::Box(0, 0, 0, 10, 10, 2));
  format::Options o = Job(0, 2);
  AdaptiveSlicing(t, o, "STL");
  EXPECT_EQ(o.AdaptSlicingMin, 20);
  EXPECT_EQ(o.AdaptSlicingMax, 40);
  // Vertical walls only: every inner sample rates the same, and the layers stay between the
  // count at the largest height and the total budget (trunc(2 / (60 / 2500)) = 83).
  ExpectWellFormed(o, 0.04f);
  EXPECT_GE(o.DynamicThickness.size(), 50u);
  EXPECT_LE(o.DynamicThickness.size(), 84u);
  auto samples = calculateRates(t, 0.01f, 0, 2, 0);
  ASSERT_EQ(samples.size(), 201u);
  for (size_t i = 2; i + 1 < samples.size(); ++i) EXPECT_EQ(samples[i].rate, samples[1].rate);
}

TEST(Adaptive, SlopedModelStaysWithinTheBudget) {
  // A low square pyramid: shallow faces everywhere.
  const tri::Vertex a{0, 0, 0}, b{20, 0, 0}, c{20, 20, 0}, d{0, 20, 0}, top{10, 10, 2};
  const slice::Tris pyramid = Make({a, b, top, b, c, top, c, d, top, d, a, top, a, c, b, a, d, c});
  format::Options o = Job(0, 2);
  o.AdaptSlicingMin = 25;
  o.AdaptSlicingMax = 100;
  AdaptiveSlicing(pyramid, o, "STL");
  ExpectWellFormed(o, 0.1f);
  // At least the count at the largest height; the gap and cumulative rules may go past the
  // budget trunc(2 / (125 / 2500)) = 40, but not by as much again.
  EXPECT_GE(o.DynamicThickness.size(), 20u);
  EXPECT_LE(o.DynamicThickness.size(), 80u);
}

TEST(Adaptive, SupportLayersComeFirstAndExportMatches) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("adaptive_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const slice::Tris t = Make(slice::fixtures::Box(0, 0, 0, 10, 10, 1));
  format::Options o = Job(0, 1);
  o.SupportLayerNumber = 2;
  o.SupportDepth = 50;
  o.AdaptExport = dir.string();
  AdaptiveSlicing(t, o, "STL");
  ASSERT_GE(o.DynamicThickness.size(), 3u);
  EXPECT_FLOAT_EQ(o.DynamicThickness[0], 0.05f);
  EXPECT_FLOAT_EQ(o.DynamicThickness[1], 0.1f);
  EXPECT_GT(o.DynamicThickness[2], 0.1f);
  DynThck read;
  ASSERT_TRUE(setting::Load((dir / "dynamicthickness.json").string(), read));
  EXPECT_EQ(read.DynamicThickness, o.DynamicThickness);
  std::filesystem::remove_all(dir);
}

TEST(Adaptive, EdgeSettings) {
  const slice::Tris t = Make(slice::fixtures::Box(0, 0, 0, 10, 10, 1));
  struct Case {
    const char* name;
    float min, max;
    float gap;
  };
  // Equal heights must not divide by zero; a negative minimum would never end the sampling.
  for (const Case& c : {Case{"equal", 50, 50, 0.05f}, Case{"negative", -5, 0, 0.04f},
                        Case{"max below min", 30, 10, 0.06f}}) {
    SCOPED_TRACE(c.name);
    format::Options o = Job(0, 1);
    o.AdaptSlicingMin = c.min;
    o.AdaptSlicingMax = c.max;
    AdaptiveSlicing(t, o, "STL");
    ExpectWellFormed(o, c.gap);
  }
  format::Options off = Job(0, 1);
  off.AdaptSlicing = 0;
  off.DynamicThickness = {1, 2};
  AdaptiveSlicing(t, off, "STL");
  EXPECT_TRUE(off.DynamicThickness.empty());
  format::Options tall = Job(0, 1);  // supports reach above the model: no sample
  tall.SupportLayerNumber = 30;
  tall.SupportDepth = 50;
  AdaptiveSlicing(t, tall, "STL");
  EXPECT_TRUE(tall.DynamicThickness.empty());
}

TEST(Adaptive, TagForPrintKeepsTheGap) {
  std::vector<adpLayer> s(20);
  for (int i = 0; i < 20; ++i) s[i].id = i;
  s[0].use = s[19].use = true;
  EXPECT_TRUE(tagForPrint(s, 10, 2, 8));
  EXPECT_FALSE(tagForPrint(s, 10, 2, 8));  // already used
  EXPECT_TRUE(tagForPrint(s, 11, 2, 8));   // crowded on the left: moves right until 2 are free
  EXPECT_TRUE(s[13].use);
  EXPECT_FALSE(s[11].use || s[12].use);
  EXPECT_FALSE(tagForPrint(s, -1, 1, 4));
}

}  // namespace
}  // namespace adaptive
