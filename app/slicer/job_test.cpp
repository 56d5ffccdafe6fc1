#include "app/slicer/job.hpp"

#include <gtest/gtest.h>

#include "tests/support/stl_fixture.hpp"
#include <stdlib.h>

#include <filesystem>

#include "app/mlog/mlog.hpp"
#include "app/slicer/driver.hpp"

namespace slicer {
namespace {

namespace fs = std::filesystem;


class Job : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "slicerjobXXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    testsupport::WriteBoxStl(dir_ / "box.stl", -2, -2, 2, 2, 0.5);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<format::Options> Make(const std::string& type, const std::string& output) {
    machine::Configuration m;
    m.XYRes = 50;
    m.ProjectorWidth = 200;
    m.ProjectorHeight = 120;
    m.PreviewGenerate = 1;  // no preview
    profile::Struct f;
    f.Depth = 100;
    f.IgnoreMask = 1;
    auto o =
        std::make_shared<format::Options>(Options(m, output, plate::PlateStruct{}, f, 0, nullptr));
    o->File = (dir_ / "box.stl").string();
    o->Type = type;
    return o;
  }

  fs::path dir_;
};

TEST_F(Job, SlicesAModelIntoAPlate) {
  auto o = Make("stl", dir_.string());
  SliceStruct s;
  Sliced sliced = RemoteSliceHost(s, o);
  ASSERT_TRUE(sliced.error) << sliced.error.error().message();
  EXPECT_EQ(sliced.plate.LayersCount, 5);
  for (std::string name : {"1.png", "5.png", "plate.json", "info.json"}) {
    EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  }
  EXPECT_EQ(s.Info().at("layerCount"), "5");
}

TEST_F(Job, JobsThatCannotRunAreFailures) {
  struct Case {
    std::string type, output, error, logged;
  };
  const Case cases[] = {
      {"xyz", "", "Source file does not get processed", "File type is not defined xyz"},
      // Layers that could not be written must not make a finished plate.
      {"stl", "/nonexistent-plate-directory", "Layer images missing: 1, 2, 3, 4, 5",
       "Layer images missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.output);
    auto o = Make(c.type, c.output.empty() ? dir_.string() : c.output);
    o->LayerCount = 5;  // as a plate record would give it
    SliceStruct s;
    Sliced sliced = RemoteSliceHost(s, o);
    ASSERT_FALSE(sliced.error);
    EXPECT_EQ(sliced.error.error().message(), c.error);
    EXPECT_NE(mlog::Log.Display().find(c.logged), std::string::npos);
  }
  auto empty = Make("stl", dir_.string());
  empty->File = (dir_ / "missing.stl").string();
  SliceStruct s;
  EXPECT_FALSE(RemoteSliceHost(s, empty).error);
  EXPECT_NE(mlog::Log.Display().find("Number of layers is invalid"), std::string::npos);
}

}  // namespace
}  // namespace slicer
