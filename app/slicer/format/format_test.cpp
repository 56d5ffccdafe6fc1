/*
 * Checks the slicing options with small jobs whose expected figures can be worked out by hand:
 * layer heights and counts, validation, pixel conversion, the grid of copies, the pause and kill
 * flags, and the JSON form. WithBox and MultiCureJob fill in just what the formulas under test
 * read. The file tests run in a temporary directory made by their fixture and end with
 * options.json read without its mask.
 */
#include "app/slicer/format/format.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <limits>

#include <filesystem>
#include <future>
#include <thread>

#include "app/mlog/mlog.hpp"
#include "app/setting/setting.hpp"

namespace format {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Thickness is in thousandths of a Z unit, so 50 means a step of 0.05 between zmin and zmax.
Options WithBox(float zmin, float zmax, double thickness) {
  Options o;
  o.Thickness = thickness;
  o.Boundary = std::make_shared<boundary::Boundaries>();
  o.Boundary->Zmin = zmin;
  o.Boundary->Zmax = zmax;
  return o;
}

// Layers are numbered from 1 and a height is the middle of its layer: layer 3 at thickness 50
// gives 0.05 * 2 + 0.025 = 0.125. Layers 0 and -5 are clamped to layer 1.
TEST(Options, LayerHeights) {
  const Options o = WithBox(0, 10, 50);
  const std::pair<int64_t, float> cases[] = {
      {1, 0.025f}, {3, 0.125f}, {0, 0.025f}, {-5, 0.025f}, {200, 9.975f}};
  for (auto [layer, z] : cases) {
    SCOPED_TRACE(layer);
    EXPECT_FLOAT_EQ(o.LayerToZ(layer).value(), z);
  }
  // The first middle is at 0.025, so (10 - 0.025) * 1000 / 50 = 199.5, cut to 199, plus one for
  // the first layer.
  EXPECT_EQ(o.CountLayers().value(), 200);

  // List entries are heights above Zmin, not thicknesses to add up: layer 2 is 1 + 0.1 = 1.1, and
  // Thickness plays no part.
  Options dyn = WithBox(1, 2, 50);
  dyn.DynamicThickness = {0.05f, 0.1f, 0.2f};
  dyn.LayerCount = 3;
  EXPECT_FLOAT_EQ(dyn.LayerToZ(2).value(), 1.1f);
  EXPECT_EQ(dyn.CountLayers().value(), 3);
  EXPECT_FLOAT_EQ(dyn.PlateHeight().value(), 1.2f);
  // Past the list is reported, never read.
  EXPECT_FALSE(dyn.LayerToZ(4));
  dyn.LayerCount = 5;
  EXPECT_FALSE(dyn.PlateHeight());

  // Without a box the bottom is taken as 0: layer 2 is 0.1 + 1 + 0.05 = 1.15. A LayerCount of 0 is
  // read as 1, which gives a plate height of 1 + 0.05.
  Options from_zero;
  from_zero.SliceFromZero = true;
  from_zero.Thickness = 100;
  from_zero.ZOffset = 1;
  from_zero.LayerCount = 0;
  EXPECT_FLOAT_EQ(from_zero.LayerToZ(2).value(), 1.15f);
  EXPECT_FLOAT_EQ(from_zero.PlateHeight().value(), 1.05f);
  from_zero.SliceFromZero = false;  // now the box is needed and missing
  EXPECT_FALSE(from_zero.LayerToZ(1));
  // CountLayers needs Zmax, so it fails without a box whatever SliceFromZero says.
  EXPECT_FALSE(from_zero.CountLayers());

  Options flat = WithBox(0, 10, 0);
  EXPECT_FALSE(flat.CountLayers());  // zero thickness gives no count

  Options absurd = WithBox(0, 1e30f, 50);  // a damaged model: the count saturates, never wraps
  EXPECT_EQ(absurd.CountLayers().value(), std::numeric_limits<int64_t>::max());
}

TEST(Options, UpdateLayerCount) {
  std::vector<std::string> echoed;
  static std::vector<std::string>* sink = nullptr;
  sink = &echoed;
  mlog::Log.SetEchoForTest([](const std::string& line) { sink->push_back(line); });

  Options empty = WithBox(5, 1, 50);
  empty.LayerCount = 7;
  EXPECT_EQ(empty.UpdateLayerCount(), 7);

  Options o = WithBox(0, 10, 50);
  EXPECT_EQ(o.UpdateLayerCount(), 200);
  EXPECT_EQ(o.LayerCount, 200);

  Options ns = WithBox(0, 4.9f, 50);  // 98 layers by height
  ns.Type = "nslice";
  ns.LayerCount = 100;
  // For this type the stored count wins over the computed one and the mismatch is logged: (4.9 -
  // 0.025) * 1000 / 50 = 97.5, hence 98 against 100.
  EXPECT_EQ(ns.UpdateLayerCount(), 100);
  EXPECT_EQ(ns.LayerCount, 100);
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_THAT(echoed[0], HasSubstr("Layer count does not match with height and resolution. Z "
                                   "resolution is not correct 100 98"));
  // The sink points at a local vector, so the hook has to go before that vector does.
  mlog::Log.SetEchoForTest(nullptr);
}

TEST(Options, Verify) {
  struct Case {
    double xps, yps;
    int64_t w, h;
    double xres, yres, thick;
    const char* want;
  };
  const double nan = std::nan("");
  // The first row breaks all three rules and shows that pixel size is reported first. NaN does not
  // compare equal to zero, so the NaN row passes.
  const Case cases[] = {
      {0, 0.05, 0, 0, 0, 0, 0, "Pixel size is zero"},
      {0.05, 0, 10, 10, 50, 50, 50, "Pixel size is zero"},
      {0.05, 0.05, 0, 10, 50, 50, 50, "Screen size is zero"},
      {0.05, 0.05, 10, 10, 50, 50, 0, "Resolution is zero"},
      {0.05, 0.05, 10, 10, 0, 50, 50, "Resolution is zero"},
      {nan, nan, 10, 10, nan, nan, nan, ""},
      {0.05, 0.05, 10, 10, 50, 50, 50, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Options o;
    o.XPixelSize = c.xps, o.YPixelSize = c.yps, o.PWidth = c.w, o.PHeight = c.h;
    o.XRes = c.xres, o.YRes = c.yres, o.Thickness = c.thick;
    auto r = o.Verify();
    EXPECT_EQ(r ? "" : r.error().message(), c.want);
  }
}

TEST(Options, PixelConversions) {
  Options o;
  o.XPixelSize = o.YPixelSize = 0.05;
  o.XOffset = 400;
  o.YOffset = 300;
  // MMToPix converts a length, with no offset: 0.1 / 0.05 = 2. ToPix converts a point and turns Y
  // over, so (1, 1) lands 20 pixels right of and 20 above (400, 300).
  EXPECT_EQ(o.MMToPix(0.1f, 0.1f), std::make_pair(int64_t{2}, int64_t{2}));
  EXPECT_EQ(o.ToPix(0, 0), std::make_pair(400.f, 300.f));
  EXPECT_EQ(o.ToPix(1, 1), std::make_pair(420.f, 280.f));
}

Options MultiCureJob(int64_t count) {
  Options o;
  o.XPixelSize = o.YPixelSize = 0.05;
  o.PWidth = 1000;
  o.PHeight = 600;
  o.Boundary = std::make_shared<boundary::Boundaries>();
  o.Boundary->Xmax = 5;    // 100 pixels
  o.Boundary->Ymax = 2.5;  // 50 pixels
  o.MC.Gap = 7;            // 140 pixels
  o.MC.Count = count;
  return o;
}

TEST(Options, PackMultiCure) {
  // One step is gap plus copy, 240 by 190 pixels, so (1000 - 140) / 240 gives 3 columns and (600 -
  // 140) / 190 gives 2 rows. That grid holds at most six copies.
  Options o = MultiCureJob(4);
  ASSERT_TRUE(o.PackMultiCure());
  EXPECT_EQ(o.MC.Count, 4);
  EXPECT_EQ(o.MC.Width, 100);
  EXPECT_EQ(o.MC.Height, 50);
  // 140, 380, 620 in row 0 and 140 in row 1, then centred by (70, 40).
  EXPECT_THAT(o.MC.X, ElementsAre(210, 450, 690, 210));
  EXPECT_THAT(o.MC.Y, ElementsAre(180, 180, 180, 370));
  ASSERT_TRUE(o.PackMultiCure());  // a second layout replaces the first
  EXPECT_THAT(o.MC.X, ElementsAre(210, 450, 690, 210));

  Options many = MultiCureJob(10);
  ASSERT_TRUE(many.PackMultiCure());
  EXPECT_EQ(many.MC.Count, 6);
  EXPECT_EQ(many.MC.X.size(), 6u);

  Options none = MultiCureJob(0);
  ASSERT_TRUE(none.PackMultiCure());
  EXPECT_TRUE(none.MC.X.empty());

  // Both steps come out as 0 pixels, and the call fails before it writes to MC, so Count keeps its
  // 3.
  Options degenerate = MultiCureJob(3);
  degenerate.XPixelSize = degenerate.YPixelSize = 1000;  // gap and model below one pixel
  EXPECT_FALSE(degenerate.PackMultiCure());
  EXPECT_EQ(degenerate.MC.Count, 3);

  Options centred = MultiCureJob(2);
  centred.MC.X = {0, 100};
  centred.MC.Y = {0, 0};
  // The group is 200 by 50 pixels, so the shifts are (1000 - 200) / 2 = 400 and (600 - 50) / 2 =
  // 275.
  centred.CenterMultiObject(0, 200, 0, 50);
  EXPECT_THAT(centred.MC.X, ElementsAre(400, 500));
  EXPECT_THAT(centred.MC.Y, ElementsAre(275, 275));
}

TEST(Options, FlagsAcrossThreads) {
  Options o;
  std::vector<std::thread> workers;
  // Four threads append 100 layers each to one list; the total of 400 relies on AddFaulty locking
  // around the append.
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&o, t] {
      for (int i = 0; i < 100; ++i) o.AddFaulty(t * 100 + i);
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_TRUE(o.IsFaulty);
  EXPECT_EQ(o.FaultyLayers.size(), 400u);

  // A paused worker is released by a kill, and Kill returns once the work stops.
  o.Pause();
  // Running is set before the worker starts, so Kill cannot find it false and return early.
  o.Running = true;
  auto worker = std::async(std::launch::async, [&o] {
    o.PauseEnforce();
    o.Running = false;
  });
  o.Kill();
  EXPECT_TRUE(o.IsKilled());
  EXPECT_EQ(worker.wait_for(std::chrono::seconds(5)), std::future_status::ready);

  Options copy = o;  // flags and locks do not stand in the way of copies
  EXPECT_TRUE(copy.KillKey);
  EXPECT_EQ(copy.PauseKey, 1);
}

// Fields come out in the order of the table in records.cpp; empty lists, an empty mask and absent
// pointers are written as null.
TEST(Options, JsonForm) {
  Options o;
  std::string text = jsonio::Encode(o).value();
  EXPECT_TRUE(text.starts_with(R"({"File":"","Type":"","URL":"","OutputPath":"","XRes":0,)"));
  EXPECT_THAT(text, HasSubstr(R"("FillColor":{"R":0,"G":0,"B":0,"A":0},)"));
  EXPECT_THAT(text, HasSubstr(R"("Mask":null,)"));
  EXPECT_THAT(text, HasSubstr(R"("Running":false,"KillKey":false,"PauseKey":0,)"));
  EXPECT_TRUE(text.ends_with(
      R"("Boundary":null,"Area":null,"MC":{"StartX":0,"StartY":0,"Width":0,"Height":0,"X":null,)"
      R"("Y":null,"Gap":0,"Count":0},"DynamicThickness":null,"ExportPath":""})"));
  // These members are not in the table. The pattern for R includes an opening brace so that the R
  // of a colour does not match.
  for (const char* hidden : {"faultyLock", "\"R\":{", "OFile", "DFile"}) {
    EXPECT_THAT(text, ::testing::Not(HasSubstr(hidden)));
  }

  o.File = "/m/<cube>.stl";
  o.Type = "stl";
  o.XRes = o.YRes = 47.25;
  o.Thickness = 50;
  o.FillColor = {255, 255, 255, 255};
  o.Mask = {1, 2, 3, 4};
  o.PauseKey = 1;
  o.FaultyLayers = {3, 9};
  o.LayerStatus = {{2, 1}};
  o.Boundary =
      std::make_shared<boundary::Boundaries>(boundary::Boundaries{-1.5f, 1.5f, 0, 2, 0, 10});
  o.Area = std::make_shared<area::AreaStruct>();
  o.Area->Layers.resize(2);
  o.Area->Layers[1].TotalSolidArea = 0.25f;
  o.Area->path = "/not/saved";
  o.MC.X = {1, 2};
  o.DynamicThickness = {0.05f, 0.1f};
  text = jsonio::Encode(o, jsonio::Style::Tabs).value();
  EXPECT_THAT(text, HasSubstr("\"File\": \"/m/\\u003ccube\\u003e.stl\""));
  EXPECT_THAT(text, HasSubstr("\"Mask\": \"AQIDBA==\""));
  EXPECT_THAT(text, HasSubstr("\"DynamicThickness\": [\n\t\t0.05,\n\t\t0.1\n\t]"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("/not/saved")));

  Options back;
  ASSERT_TRUE(jsonio::Decode(text, back));
  // Encoding the decoded copy again and comparing the texts checks the saved fields without
  // listing them.
  EXPECT_EQ(jsonio::Encode(back, jsonio::Style::Tabs).value(), text);
  EXPECT_EQ(back.PauseKey, 1);
  ASSERT_TRUE(back.Area);
  EXPECT_EQ(back.Area->Layers.size(), 2u);

  // A host-side file with null mask and box reads back into no mask and no box.
  Options nulls = back;
  ASSERT_TRUE(jsonio::Decode(R"({"Mask":null,"Boundary":null,"Area":null})", nulls));
  EXPECT_TRUE(nulls.Mask.empty());
  EXPECT_FALSE(nulls.Boundary);
  EXPECT_FALSE(nulls.Area);
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/formattestXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FilesTest, OpenCopyAndSize) {
  const std::string src = dir_ / "model.stl";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before its size is taken.
  std::ofstream(src, std::ios::binary) << std::string(5000, 'm');
  EXPECT_EQ(FileSize(src), 5000);
  EXPECT_EQ(FileSize((dir_ / "none").string()), 0);

  Options o;
  o.File = src;
  auto opened = o.OpenFile();
  ASSERT_TRUE(opened);
  std::string head(4, '\0');
  opened->reader->read(head.data(), 4);
  EXPECT_EQ(head, "mmmm");
  EXPECT_EQ(o.R, opened->reader);
  EXPECT_EQ(o.FilePath(), src);

  Options missing;
  missing.File = (dir_ / "none.stl").string();
  auto r = missing.OpenFile();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("it does not exist"));
  EXPECT_FALSE(missing.OFile);

  const std::string dst = dir_ / "copy.stl";
  ASSERT_TRUE(CopyFile(src, dst));
  EXPECT_EQ(FileSize(dst), 5000);
  EXPECT_FALSE(CopyFile((dir_ / "none").string(), dst));
  EXPECT_FALSE(CopyFile(src, (dir_ / "no" / "dir").string()));
}

TEST_F(FilesTest, TemporaryOutput) {
  Options o;
  ASSERT_TRUE(o.SetTemporaryOutput());
  EXPECT_TRUE(fs::path(o.OutputPath).filename().string().starts_with("slicer"));
  EXPECT_TRUE(fs::is_directory(o.OutputPath));
  // SetTemporaryOutput knows nothing of dir_, so its directory is removed here and not left to
  // TearDown.
  fs::remove_all(o.OutputPath);
}

// options.json read without its mask; other fields as setting::Load reads them,
// and a malformed file fails with setting::Load's message.
TEST_F(FilesTest, OptionsAreReadWithoutTheMask) {
  // An escaped quote and backslash before the mask, a nested "Mask" that is not the mask.
  std::ofstream(dir_ / "options.json")
      << R"({"Note": "a \"Mask\": \"b\\", "PWidth": 3840, "Mask" :  "AQIDBA==", "PHeight": 2400, )"
         R"("XPixelSize": 0.035, "Thickness": 50, "Boundary": {"Mask": 1}})";
  Options o;
  ASSERT_TRUE(LoadWithoutMask((dir_ / "options.json").string(), o));
  EXPECT_EQ(o.PWidth, 3840);
  // PHeight stands after the mask, so reading it shows that the cut ended at the right closing
  // quote.
  EXPECT_EQ(o.PHeight, 2400);
  EXPECT_DOUBLE_EQ(o.XPixelSize, 0.035);
  EXPECT_TRUE(o.Mask.empty());
  std::ofstream(dir_ / "bad.json") << "{\"PWidth\": ";
  Options a, b;
  // The text stops before the value, so decoding fails and LoadWithoutMask falls back on
  // setting::Load; that is why the messages match.
  auto mine = LoadWithoutMask((dir_ / "bad.json").string(), a);
  auto theirs = setting::Load((dir_ / "bad.json").string(), b);
  ASSERT_FALSE(mine);
  ASSERT_FALSE(theirs);
  EXPECT_EQ(mine.error().message(), theirs.error().message());
}

}  // namespace
}  // namespace format
