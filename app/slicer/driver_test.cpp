/*
 * Checks how job options are derived from machine, profile and plate records, and how a vector
 * archive job is set up. Most tests run a small table of cases, filling fresh records or changing
 * a few fields, and compare the resulting options. No model file is needed, since only settings
 * are examined.
 */
#include <gtest/gtest.h>

#include "app/mlog/mlog.hpp"
#include "app/slicer/driver.hpp"

namespace slicer {
namespace {

TEST(Builder, Resolutions) {
  // Inputs come first, then the expected X, Y and Z. The profile's and plate's own Y resolutions
  // are not set, so Y comes from the machine.
  struct Case {
    std::string what;
    double machine_xy, machine_y, profile_xy, profile_perc, plate_x;
    float depth, zperc;
    double x, y, z;
  };
  // The second row is 50 / 1.25 = 40 on both axes. In the third, the profile's 35 replaces X only.
  // In the fifth, a Z percentage of 100 halves the depth of 50 to 25. The last two rows reach the
  // fallbacks to 100.
  const Case cases[] = {
      {"machine only", 50, 0, 0, 0, 0, 50, 0, 50, 50, 50},
      {"25 % finer", 50, 0, 0, 25, 0, 50, 0, 40, 40, 50},
      {"profile over machine", 50, 60, 35, 0, 0, 25, 0, 35, 60, 25},
      {"plate override", 50, 0, 0, 0, 47, 50, 0, 47, 50, 50},
      {"z percentage", 50, 0, 0, 0, 0, 50, 100, 50, 50, 25},
      {"no depth", 50, 0, 0, 0, 0, 0, 0, 50, 50, 100},
      {"no resolution", 0, 0, 0, 0, 0, 50, 0, 100, 100, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    machine::Configuration m;
    m.XYRes = c.machine_xy;
    m.YRes = c.machine_y;
    profile::Struct f;
    f.XYRes = c.profile_xy;
    f.XYResPerc = c.profile_perc;
    f.Depth = c.depth;
    f.ZResPerc = c.zperc;
    plate::PlateStruct p;
    p.XRes = c.plate_x;
    auto [x, y, z] = calcRes(m, f, p);
    EXPECT_DOUBLE_EQ(x, c.x);
    EXPECT_DOUBLE_EQ(y, c.y);
    EXPECT_DOUBLE_EQ(z, c.z);
  }
  // Looked up after the loop, because the rows without depth and without resolution each log one
  // of these messages.
  EXPECT_NE(mlog::Log.Display().find("No Z resolution set, will use 100"), std::string::npos);
  EXPECT_NE(mlog::Log.Display().find("No X/Y resolution set, will use 100"), std::string::npos);
}

TEST(Builder, OptionsFromMachineProfileAndPlate) {
  machine::Configuration m;
  m.XYRes = 50;
  m.ProjectorWidth = 3840;
  m.ProjectorHeight = 2400;
  m.PreviewGenerate = 0;
  profile::Struct f;
  f.Depth = 50;
  f.FillColor = "#ff0000";
  f.IgnoreMask = 1;
  f.ImageRotate = 2;

  struct Case {
    float dim;
    uint8_t aa, plate_rotate;
    uint8_t want_dim;
    bool want_aa;
    uint8_t want_rotate;
  };
  // A dim amount of 50 gives 255 - 127.5 = 127.5, truncated to 127. Plate rotation 0 keeps the
  // profile's 2, while plate rotation 1 replaces it with code 0. AntiAlias 0 is expected to read
  // as on.
  for (const Case& c : {Case{0, 0, 0, 255, true, 2}, Case{50, 1, 0, 127, false, 2},
                        Case{100, 0, 3, 0, true, 2}, Case{50, 0, 1, 127, true, 0}}) {
    SCOPED_TRACE(std::to_string(c.dim) + " " + std::to_string(c.plate_rotate));
    f.DimAmount = c.dim;
    f.AntiAlias = c.aa;
    plate::PlateStruct p;
    p.ImageRotate = c.plate_rotate;
    format::Options o = Options(m, f, p, {});
    EXPECT_EQ(o.DimAmount, c.want_dim);
    EXPECT_EQ(o.AntiAlias, c.want_aa);
    EXPECT_EQ(o.ImageRotate, c.want_rotate);
    EXPECT_DOUBLE_EQ(o.XPixelSize, 0.05);
    EXPECT_EQ(o.PWidth, 3840);
    EXPECT_TRUE(o.PreviewGenerate);
    EXPECT_TRUE(o.IgnoreMask);
    EXPECT_TRUE(o.Mask.empty());
    EXPECT_EQ(o.FillColor, (profile::RGBA{255, 0, 0, 255}));
    ASSERT_TRUE(o.Boundary);
  }
  // An empty plate in mode 0 puts the model's origin at the screen centre: with the profile's
  // half turn, the origin is placed at (-1920, -1200) and turned onto (1920, 1200).
  format::Options o = Options(m, f, plate::PlateStruct{}, {});
  // The centre of a 3840 by 2400 screen is (1920, 1200), and the half turn adds a shift of (-3840,
  // -2400).
  EXPECT_FLOAT_EQ(o.XOffset, -1920);
  EXPECT_FLOAT_EQ(o.YOffset, -1200);
  f.ImageRotate = 0;
  o = Options(m, f, plate::PlateStruct{}, {});
  EXPECT_FLOAT_EQ(o.XOffset, 1920);
  EXPECT_FLOAT_EQ(o.YOffset, 1200);
}

// The job takes the mask its caller gives, unless the profile ignores masks; a plate's mask
// effect and any mask.png in the working directory play no part.
TEST(Builder, MaskIsTheCallersUnlessIgnored) {
  machine::Configuration m;
  m.XYRes = 50;
  m.ProjectorWidth = 2;
  m.ProjectorHeight = 1;
  // Two RGBA pixels, matching the screen of 2 by 1 set above.
  const std::vector<uint8_t> mask = {1, 2, 3, 255, 4, 5, 6, 255};
  struct Case {
    uint8_t ignore;
    float effect;
    std::vector<uint8_t> want;
  };
  for (const Case& c : {Case{0, 0, mask}, Case{0, 100, mask}, Case{1, 0, {}}}) {
    SCOPED_TRACE(std::to_string(c.ignore) + " " + std::to_string(c.effect));
    profile::Struct f;
    f.Depth = 50;
    f.IgnoreMask = c.ignore;
    plate::PlateStruct p;
    p.MaskEffect = c.effect;
    EXPECT_EQ(Options(m, f, p, mask).Mask, c.want);
    // An empty mask must stay empty whether or not the profile ignores masks.
    EXPECT_TRUE(Options(m, f, p, {}).Mask.empty());
  }
}

// A vector archive job: the model type by extension, export mode, the built-in machine's screen
// with the model origin at its centre.
TEST(Builder, VectorOptions) {
  struct Case {
    const char* file;
    const char* type;
  };
  // The extension is matched without regard to case, and a directory ending in .obj does not
  // count. The paths need not exist, because FileSize answers 0 for a file it cannot examine.
  for (const Case& c :
       {Case{"/m/part.OBJ", "obj"}, Case{"/m/part.stl", "stl"}, Case{"/m.obj/part", "stl"}}) {
    SCOPED_TRACE(c.file);
    const format::Options o = VectorOptions(c.file, 50);
    EXPECT_EQ(o.File, c.file);
    EXPECT_EQ(o.Type, c.type);
    EXPECT_EQ(o.Thickness, 50);
    EXPECT_EQ(o.ExportType, 1);
    EXPECT_EQ(o.AutoCenter, 1);
    EXPECT_TRUE(o.PreviewGenerate);
    // A positive width shows that the built-in machine was decoded. Without this check the pixel
    // size comparison below would also hold with zero on both sides.
    ASSERT_GT(o.PWidth, 0);
    EXPECT_DOUBLE_EQ(o.XPixelSize, o.XRes * 0.001);
    EXPECT_TRUE(o.OutputPath.empty());
  }
}

}  // namespace
}  // namespace slicer
