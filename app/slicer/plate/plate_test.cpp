/*
 * Checks plate records against real files in a temporary directory that is made afresh for each
 * test. Most tests point CustomDir at that directory, so that saving and loading stay out of
 * public/plates. They cover the JSON form, the saving of numbered plates, the area list, selection
 * from the shared list and the opening of a whole directory. The shared list outlives a single
 * test, so it is emptied after each one.
 */
#include "app/slicer/plate/plate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/setting/setting.hpp"

namespace plate {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads in binary so that contents compare byte for byte; a file that cannot be opened gives an
// empty string.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PlateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp puts the name it chose in place of the X's.
    char tmpl[] = "/tmp/platetestXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Plates is global: a plate left in it would be found by later tests and would point at a
    // deleted directory.
    Plates.clear();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

// A custom directory wins even when the plate has a number.
TEST_F(PlateTest, Dir) {
  PlateStruct p;
  p.PlateID = 7;
  EXPECT_EQ(p.Dir(), "public/plates/7");
  p.CustomDir = "/tmp/slicer123";
  EXPECT_EQ(p.Dir(), "/tmp/slicer123");
}

// The working fields are filled first, so their absence from the text comes from the field table
// and not from their being empty. The expected start and end also fix the key order.
TEST_F(PlateTest, JsonFormEndsWithTheBoxAndHidesWorkingFields) {
  PlateStruct p;
  p.FillAreas.resize(2);
  p.Rectangles.resize(1);
  p.CustomDir = "/x";
  p.Status = 3;
  const std::string text = jsonio::Encode(p).value();
  EXPECT_TRUE(text.starts_with(
      R"({"PlateID":0,"ProfileID":0,"CreatedDate":"0001-01-01T00:00:00Z","StopLayers":"",)"));
  EXPECT_TRUE(text.ends_with(
      R"("PrintID":0,"MC":{"StartX":0,"StartY":0,"Width":0,"Height":0,"X":null,"Y":null,)"
      R"("Gap":0,"Count":0},"Xmin":0,"Xmax":0,"Ymin":0,"Ymax":0,"Zmin":0,"Zmax":0})"));
  for (const char* hidden : {"FillAreas", "Rectangles", "CustomDir", "Status"}) {
    EXPECT_THAT(text, Not(HasSubstr(hidden)));
  }
}

// Encoding the decoded plate again must give the same text, which compares all saved fields at
// once without an equality operator on the record.
TEST_F(PlateTest, RoundTrip) {
  PlateStruct p;
  p.PlateID = 3;
  p.CreatedDate = jsonio::ParseTime("2024-05-01T12:00:00.25Z").value();
  p.Path = "Advanced Plate 12";
  p.MaskEffect = 87.5f;
  p.CureTimes = {2.5, 3};
  p.DynamicThickness = {0.05f};
  p.OverHangs = {3, 4, 5};
  p.Risky = true;
  p.BlackoutData = R"([{"x1":1,"x2":2,"y1":3,"y2":4}])";
  p.MC.Count = 2;
  p.Box = {-1, 1, -2, 2, 0, 10.5f};
  const std::string text = jsonio::Encode(p, jsonio::Style::Tabs).value();
  EXPECT_THAT(text, HasSubstr("\"CreatedDate\": \"2024-05-01T12:00:00.25Z\""));
  // A single tab before Zmin and Zmax shows that the box's keys sit at the top level, not in a
  // nested object.
  EXPECT_TRUE(text.ends_with("\t\"Zmin\": 0,\n\t\"Zmax\": 10.5\n}"));
  PlateStruct back;
  ASSERT_TRUE(jsonio::Decode(text, back));
  EXPECT_EQ(jsonio::Encode(back, jsonio::Style::Tabs).value(), text);
  EXPECT_EQ(back.Box.Ymin, -2);
}

TEST_F(PlateTest, UpdateSavesNumberedPlatesOnly) {
  PlateStruct zero;
  zero.CustomDir = dir_;
  zero.Update();
  EXPECT_FALSE(fs::exists(dir_ / "plate.json"));
  EXPECT_EQ(zero.Updated, 0u);

  PlateStruct p;
  p.PlateID = 4;
  p.CustomDir = dir_;
  // Both clocks count whole seconds, so the update may fall in the same second; hence the
  // comparison allows equality.
  const auto before = static_cast<uint64_t>(::time(nullptr));
  p.Update();
  EXPECT_GE(p.Updated, before);
  PlateStruct back;
  ASSERT_TRUE(setting::Load((dir_ / "plate.json").string(), back));
  EXPECT_EQ(back.PlateID, 4);
  EXPECT_EQ(back.Updated, p.Updated);
}

TEST_F(PlateTest, FillAreas) {
  PlateStruct p;
  p.CustomDir = dir_;
  p.FillAreas.resize(2);
  p.FillAreas[0].TotalSolidArea = 200;
  p.FillAreas[1].TotalSolidArea = 100;
  p.FillAreas[1].AreaCount = 2;
  p.SaveInfoJSON(50);
  // 50 µm × (200 + 100) mm² / 1000000 = 0.015 ml.
  EXPECT_FLOAT_EQ(p.TotalSolidArea, 0.015f);
  const std::string info = Read(dir_ / "info.json");
  EXPECT_TRUE(info.starts_with("[\n\t{\n\t\t\"TotalSolidArea\": 200,\n\t\t\"LargestArea\": 0,"));
  EXPECT_EQ(jsonio::Parse(info).value().size(), 2u);

  PlateStruct other;
  other.CustomDir = dir_;
  other.LoadFillAreas();
  ASSERT_EQ(other.FillAreas.size(), 2u);
  EXPECT_EQ(other.FillAreas[1].AreaCount, 2);

  // Text where a number belongs makes decoding fail. The temporary stream closes at the end of the
  // statement, so the file is complete before it is read.
  std::ofstream(dir_ / "info.json") << "[{\"AreaCount\": \"many\"}]";
  other.LoadFillAreas();  // a bad file leaves the list as it was
  ASSERT_EQ(other.FillAreas.size(), 2u);
  EXPECT_EQ(other.FillAreas[1].AreaCount, 2);
}

TEST_F(PlateTest, Select) {
  auto listed = std::make_shared<PlateStruct>();
  listed->PlateID = 9;
  listed->CustomDir = dir_;
  listed->BlackoutData = R"([{"x1":1,"x2":5,"y1":2,"y2":6},{"x1":7}])";
  {
    // The block frees the lock before Select, which takes it again on the same thread.
    std::unique_lock guard(PlatesLock);
    Plates.push_back(listed);
  }
  std::ofstream(dir_ / "info.json") << R"([{"TotalSolidArea": 1.5}])";
  auto got = Plates.Select(9);
  // Compares pointers: Select hands out the listed plate itself, so the areas and rectangles it
  // loads land in the shared record.
  EXPECT_EQ(got, listed);
  ASSERT_EQ(got->FillAreas.size(), 1u);
  EXPECT_EQ(got->FillAreas[0].TotalSolidArea, 1.5f);
  ASSERT_EQ(got->Rectangles.size(), 2u);
  EXPECT_EQ(got->Rectangles[0].x2, 5u);
  // A rectangle that gives only one of its keys still makes an entry.
  EXPECT_EQ(got->Rectangles[1].x1, 7u);

  // No plate has this number, so a new one with number 0 comes back instead of null.
  auto fresh = Plates.Select(42);
  EXPECT_EQ(fresh->PlateID, 0);
  EXPECT_EQ(fresh->Dir(), "public/plates/0");

  listed->BlackoutData = "not json";
  // Removes the two rectangles decoded by the first Select; otherwise they could still be there
  // after the failed decoding.
  listed->Rectangles.clear();
  EXPECT_TRUE(Plates.Select(9)->Rectangles.empty());  // errors ignored
}

TEST_F(PlateTest, FileExists) {
  std::ofstream(dir_ / "f") << "abc";
  EXPECT_EQ(FileExists((dir_ / "f").string()), std::make_pair(int64_t{3}, true));
  EXPECT_EQ(FileExists((dir_ / "none").string()), std::make_pair(int64_t{0}, false));
}

// A plate directory opens whole, the options without their mask, or names the first file that
// cannot be read; nothing in it is changed.
TEST_F(PlateTest, OpenReadsTheDirectory) {
  const std::string dir = dir_.string();
  const std::string plate = R"({"PlateID": 7, "LayersCount": 3})";
  const std::string profile = R"({"ProfileID": 4})";
  // The mask is not empty here, so finding it empty after opening shows that it was skipped.
  const std::string options = R"({"PWidth": 400, "Mask": "AQIDBA=="})";
  using File = OpenFault::File;
  struct Case {
    const char* what;
    // An empty text means that the file is not written at all.
    std::string plate, profile, options;
    std::optional<File> fault;
  };
  const Case cases[] = {
      {"complete", plate, profile, options, std::nullopt},
      {"no plate.json", "", profile, options, File::Plate},
      {"bad profile.json", plate, "{", options, File::Profile},
      {"no options.json", plate, profile, "", File::Options},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from an empty directory, or a file from the case before would stand in for
    // the missing one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (auto [name, text] :
         {std::pair{"plate.json", c.plate}, std::pair{"profile.json", c.profile},
          std::pair{"options.json", c.options}}) {
      if (!text.empty()) std::ofstream(dir_ / name) << text;
    }
    auto opened = Open(dir);
    if (c.fault) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().file, *c.fault);
      EXPECT_FALSE(opened.error().error.message().empty());
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().error.message();
    EXPECT_EQ(opened->plate.PlateID, 7);
    EXPECT_EQ(opened->plate.LayersCount, 3);
    EXPECT_EQ(opened->plate.CustomDir, dir);
    EXPECT_EQ(opened->profile.ProfileID, 4);
    EXPECT_EQ(opened->options.PWidth, 400);
    EXPECT_TRUE(opened->options.Mask.empty());
    // The mask is still in the file: opening drops it from the record only and does not write the
    // options back.
    EXPECT_EQ(Read(dir_ / "options.json"), options);
  }
}

}  // namespace
}  // namespace plate
