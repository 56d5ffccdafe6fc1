/*
 * Drives the nslice reader over archives in a temporary directory and checks the PNG files it
 * renders. The archives come from two sources: an STL job run in export mode, whose replay must
 * match the direct slicing, and the fixture's Archive helper, which packs hand-made entries to try
 * gaps, broken layers and refused names. Rendering runs in tasks, so images are read only after
 * the engine's gate has been waited on, either by the Run helper or by the test itself.
 */
#include "app/slicer/readers/nslice/nslice.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "app/compress/compress.hpp"
#include "app/mlog/mlog.hpp"
#include "app/slicer/readers/reader/testing.hpp"
#include "app/slicer/readers/stl/stl.hpp"
#include "app/slicer/renderer/engine.hpp"
#include "app/slicer/renderer/poly/poly.hpp"
#include "app/slicer/slice/fixtures.hpp"
#include "tests/support/artifacts.hpp"

namespace nslice {
namespace {

namespace fs = std::filesystem;
using slice::fixtures::BinaryStl;

// Gives each test an STL tube and several output directories, so that 1.png of one job does not
// overwrite 1.png of the job it is compared with.
class Nslice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; remove_all then clears
    // what an aborted run with the same id left behind.
    dir = fs::temp_directory_path() / ("nslice_test_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    for (const char* d : {"direct", "export", "back", "other", "out"}) {
      fs::create_directories(dir / d);
    }
    model = (dir / "tube.stl").string();
    // The stream is a temporary, closed at the end of this statement, so the model is complete on
    // disk before a job opens it.
    std::ofstream(model, std::ios::binary) << BinaryStl(slice::fixtures::Tube(40, 3, 8, 0, 0.8f));
  }
  void TearDown() override { fs::remove_all(dir); }

  // An archive with the given entries.
  std::string Archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    // Every call uses this one path, so an archive has to be consumed before the next is made.
    const std::string path = (dir / "made.nslice").string();
    auto storage = compress::Storage::NewStorage(path);
    EXPECT_TRUE(storage);
    for (const auto& [name, data] : entries) EXPECT_TRUE((*storage)->AddStringFile(name, data));
    EXPECT_TRUE((*storage)->Close());
    return path;
  }

  fs::path dir;
  std::string model;
};

TEST_F(Nslice, RoundTripGivesTheSameImages) {
  auto direct = reader::testing::Job(model, "stl", (dir / "direct").string());
  direct->AntiAlias = true;
  const auto sliced = reader::testing::Run<stl::STL>(*direct, "STL");
  ASSERT_TRUE(sliced.first);
  ASSERT_GT(sliced.second, 5);

  // Export mode: the same job stores polygons instead of images.
  const std::string archive = (dir / "tube.nslice").string();
  auto exported = reader::testing::Job(model, "stl", (dir / "export").string());
  exported->AntiAlias = true;
  exported->ExportType = 1;
  exported->ExportPath = archive;
  {
    // The steps of Run are written out here because options.json has to go into DFile after the
    // render tasks end and before it is closed; Run would close it first.
    auto engine = *renderer::Engine::New(*exported);
    stl::STL reader(engine);
    reader.Info();
    reader.Parse(0, 0).SortByZ();
    ASSERT_TRUE(reader.SliceRender("STL").first);
    engine->Gate().Wait();
    ASSERT_TRUE(exported->DFile->AddJSON("options.json", *exported));
    ASSERT_TRUE(exported->DFile->Close());
  }
  EXPECT_FALSE(fs::exists(dir / "export" / "1.png"));
  // One entry per layer, plus options.json.
  EXPECT_EQ(testsupport::ZipNames(archive).size(), size_t(sliced.second) + 1);

  auto back = reader::testing::Job(archive, "nslice", (dir / "back").string());
  back->AntiAlias = true;
  EXPECT_EQ(reader::testing::Run<NSLICE>(*back, "NSLICE"), sliced);
  EXPECT_EQ(back->LayerCount, sliced.second);  // from options.json
  for (int n = 1; n <= sliced.second; ++n) {
    SCOPED_TRACE(n);
    const std::string name = std::to_string(n) + ".png";
    const std::string a = testsupport::ReadAll(dir / "direct" / name);
    // Two empty reads would compare equal and prove nothing.
    ASSERT_FALSE(a.empty());
    // Compared inside EXPECT_TRUE, so a mismatch does not print whole PNG files.
    EXPECT_TRUE(a == testsupport::ReadAll(dir / "back" / name));
  }

  // Another printer: a larger screen of smaller pixels keeps the stored pixel coordinates.
  auto other = reader::testing::Job(archive, "nslice", (dir / "other").string());
  other->AntiAlias = true;
  other->PWidth = 500;
  other->PHeight = 420;
  other->XPixelSize = other->YPixelSize = 0.05;
  other->XRes = other->YRes = 50;
  ASSERT_TRUE(reader::testing::Run<NSLICE>(*other, "NSLICE").first);
  for (int n : {1, int(sliced.second)}) {
    auto a = testsupport::DecodePngFile(dir / "direct" / (std::to_string(n) + ".png"));
    auto b = testsupport::DecodePngFile(dir / "other" / (std::to_string(n) + ".png"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->width, 500u);
    // Equal lit counts speak against cropping or scaling; the samples at every seventh pixel below
    // catch a shift, which would keep the count.
    EXPECT_EQ(a->Lit(), b->Lit());
    for (uint32_t y = 0; y < a->height; y += 7) {
      for (uint32_t x = 0; x < a->width; x += 7)
        ASSERT_EQ(a->Red(x, y), b->Red(x, y)) << x << ' ' << y;
    }
  }
}

TEST_F(Nslice, LayersEndAtTheFirstMissingNumber) {
  const poly::Area square{{{{{100, 100}, {200, 100}, {200, 200}, {100, 200}}, true, 10000}}};
  const std::string layer = poly::EncodeArea(square);
  const std::string empty = poly::EncodeArea({});
  // The explicit length keeps the final zero byte, where a plain C string would end.
  EXPECT_EQ(empty.substr(empty.size() - 4), std::string("\x03\xff\x82\x00", 4));
  const std::string path =
      Archive({{"1", layer},
               {"2", empty},
               {"4", layer},
               {"options.json", "{\"LayerCount\":4,\"Boundary\":{\"Xmax\":3}}\n"}});
  auto o = reader::testing::Job(path, "nslice", (dir / "out").string());
  auto engine = *renderer::Engine::New(*o);
  NSLICE reader(engine);
  reader.Info();
  // The stored count is taken as it stands, 4, although only two layers are reached below.
  EXPECT_EQ(o->LayerCount, 4);
  ASSERT_TRUE(o->Boundary);
  EXPECT_EQ(o->Boundary->Xmax, 3);
  EXPECT_EQ(reader.SliceRender("NSLICE"), std::make_pair(true, int64_t(2)));
  engine->Gate().Wait();
  auto one = testsupport::DecodePngFile(dir / "out" / "1.png");
  auto two = testsupport::DecodePngFile(dir / "out" / "2.png");
  ASSERT_TRUE(one && two);
  // The square is 100 by 100 pixels, 10000 in area. With both border rows and columns filled it
  // would be 101 × 101 = 10201, which is just the allowed difference of 2 * 100 + 1.
  EXPECT_NEAR(double(one->Lit()), 10000, 2 * 100 + 1);
  EXPECT_EQ(two->Lit(), 0u);
  EXPECT_FALSE(fs::exists(dir / "out" / "4.png"));
}

TEST_F(Nslice, DamagedAndHostileArchives) {
  const poly::Area square{{{{{10, 10}, {20, 10}, {20, 20}, {10, 20}}, true, 100}}};
  const std::string layer = poly::EncodeArea(square);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    const char* says;
  } cases[] = {
      {"a layer that does not decode",
       {{"1", layer}, {"2", layer.substr(0, 40)}},
       "NSLICE Decode Problem"},
      {"an entry climbing out", {{"1", layer}, {"../escape", "x"}}, "outside its directory"},
      {"an absolute entry", {{"1", layer}, {"/tmp/escape", "x"}}, "outside its directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = reader::testing::Job(Archive(c.entries), "nslice", (dir / "out").string());
    // In the first case layer 1 has already been submitted when layer 2 fails, yet the result is
    // (false, 0) and not the count so far.
    EXPECT_EQ(reader::testing::Run<NSLICE>(*o, "NSLICE"), std::make_pair(false, int64_t(0)));
    EXPECT_FALSE(o->Running);
    EXPECT_NE(mlog::Log.Display().find(c.says), std::string::npos);
  }
  EXPECT_FALSE(fs::exists("/tmp/escape"));

  // Random damage to the archive's bytes and cuts of it.
  const std::string good = testsupport::ReadAll(Archive({{"1", layer}, {"2", layer}}));
  // The fixed seed repeats the same 200 files in every run.
  std::mt19937 rng(4);
  for (int i = 0; i < 200; ++i) {
    // The length runs from 0 to the full size, so an empty file and an uncut one can both occur;
    // after that up to three bytes are overwritten.
    std::string bad = good.substr(0, rng() % (good.size() + 1));
    for (int k = int(rng() % 4); k > 0 && !bad.empty(); --k) bad[rng() % bad.size()] = char(rng());
    const std::string path = (dir / "bad.nslice").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
    auto o = reader::testing::Job(path, "nslice", (dir / "out").string());
    (void)reader::testing::Run<NSLICE>(*o, "NSLICE");
    // Either result will do, as the damage may miss everything that matters; the job just has to
    // come back with Running cleared.
    EXPECT_FALSE(o->Running);
  }
}

}  // namespace
}  // namespace nslice
