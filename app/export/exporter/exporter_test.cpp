#include "app/export/exporter/exporter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/export/formats/formats.hpp"
#include "app/export/pngzip/pngzip.hpp"

namespace {

namespace fs = std::filesystem;

// A plate directory of `count` layers of the sample job (as RGB PNGs, like the slicer writes
// them) and a 3-D preview.
class Plate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken once: the tests point TMPDIR below it.
    static const fs::path base = fs::temp_directory_path();
    dir_ = base / ("exportertest" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "tmp");
    // Conversions leave their archive and working directory in the temporary directory.
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    plate_.CustomDir = dir_.string();
    options_.PWidth = 23;  // portrait, as every target printer's screen is
    options_.PHeight = 37;
    options_.XRes = options_.YRes = 50;
    options_.XPixelSize = options_.YPixelSize = 0.05;
    profile_.Depth = 50;
    profile_.CureTime = 8;
    profile_.WaitBeforePrint = 1;
    profile_.WaitHeight = 5;
    profile_.ZStepWait = 60;
    profile_.SupportWaitHeight = 6;
    profile_.SlowSectionStepWait = 40;
    profile_.SupportLayerNumber = 2;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteLayers(size_t count) {
    sample_ = std::make_unique<printjob::Held>(printjob::SampleJob(23, 37, count));
    plate_.LayersCount = int64_t(count);
    for (size_t i = 0; i < count; ++i) Save(std::to_string(i + 1) + ".png", *sample_->LayerImage(i));
    Save("3d.png", printjob::Grey{5, 4, std::vector<uint8_t>(20, 90)});
  }
  void Save(const std::string& name, const printjob::Grey& g) {
    png::RGBA rgba{g.Width, g.Height, {}};
    for (uint8_t v : g.Pix) rgba.Pix.insert(rgba.Pix.end(), {v, v, v, 255});
    std::ofstream(dir_ / name, std::ios::binary) << *printjob::EncodePNG(rgba);
  }

  fs::path dir_;
  plate::PlateStruct plate_;
  format::Options options_;
  profile::Struct profile_;
  std::unique_ptr<printjob::Held> sample_;
};

TEST_F(Plate, TheArchiveDescribesThePlate) {
  WriteLayers(4);
  auto uvj = exporter::BuildUVJ(plate_, options_, profile_);
  ASSERT_TRUE(uvj) << uvj.error().message();
  EXPECT_TRUE(uvj->path.ends_with(".uvj"));
  // The working tree the archive was packed from.
  for (std::string entry : {"config.json", "slice/00000003.png", "preview/huge.png"}) {
    EXPECT_TRUE(fs::exists(fs::path(uvj->workDir) / entry)) << entry;
  }
  EXPECT_EQ(fs::status(uvj->workDir + "/config.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto src = pngzip::Open(uvj->path, pngzip::Kind::Uvj);
  ASSERT_TRUE(src) << src.error().message();
  const printjob::Job& j = (*src)->Header();
  EXPECT_EQ(j.Width, 23);
  EXPECT_FLOAT_EQ(j.LayerHeight, 0.05f);
  // The screen's size, not the model's box.
  EXPECT_FLOAT_EQ(j.ScreenX, 1.15f);
  EXPECT_FLOAT_EQ(j.ScreenY, 1.85f);
  ASSERT_EQ(j.Layers.size(), 4u);
  const float z[] = {0.05f, 0.1f, 0.15f, 0.2f};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(j.Layers[i].Z, z[i]);
    // Count 2 plus one transition layer carry the bottom lift.
    EXPECT_EQ(j.Layers[i].Exposure.LiftHeight, i < 3 ? 6 : 5);
    EXPECT_EQ(j.Layers[i].Exposure.LightPWM, 255);  // written as 0, read as full power
    EXPECT_EQ((*src)->LayerImage(i)->Pix, sample_->LayerImage(i)->Pix);
  }
  EXPECT_EQ(j.BottomCount, 2);
  EXPECT_EQ(j.Transition, 1);
  EXPECT_EQ(j.Huge.Width, 5);

  // An independent reader sees the exact entry names and the keys as written.
  const std::string script =
      "import json, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "c = json.loads(z.read('config.json'))\n"
      "p = c['Properties']\n"
      "print(sorted(z.namelist()))\n"
      "print(p['Size'], sorted(p['Exposure']), p['Bottom']['Count'], p['Bottom']['Transition'])\n"
      "print([l['Z'] for l in c['Layers']])\n";
  std::ofstream(dir_ / "check.py") << script;
  FILE* out = ::popen(("python3 " + (dir_ / "check.py").string() + " " + uvj->path).c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  EXPECT_EQ(::pclose(out), 0);
  EXPECT_EQ(text,
            "['config.json', 'preview/huge.png', 'preview/tiny.png', 'slice/00000000.png', "
            "'slice/00000001.png', 'slice/00000002.png', 'slice/00000003.png']\n"
            "{'X': 23, 'Y': 37, 'Millimeter': {'X': 1.15, 'Y': 1.85}, 'Layers': 4, 'LayerHeight': "
            "0.05} ['LiftHeight', 'LiftSpeed', 'LightOffTime', 'LightOnTime', 'RetractHeight', "
            "'RetractSpeed'] 2 1\n"
            "[0.05, 0.1, 0.15, 0.2]\n");
  fs::remove(uvj->path);
  fs::remove_all(uvj->workDir);
}

TEST_F(Plate, ZeroRetractValuesAreLeftOut) {
  WriteLayers(1);
  profile_.WaitHeight = 0;
  profile_.ZStepWait = 0;
  auto j = exporter::UVJJob(plate_, options_, profile_);
  ASSERT_TRUE(j);
  auto config = pngzip::UVJConfig(*j);
  ASSERT_TRUE(config);
  const auto normal = config->substr(config->find("\"Exposure\""), config->find("\"Bottom\"") - config->find("\"Exposure\""));
  EXPECT_THAT(normal, ::testing::Not(::testing::HasSubstr("Retract")));
  EXPECT_THAT(normal, ::testing::Not(::testing::HasSubstr("LightPWM")));
  EXPECT_THAT(*config, ::testing::HasSubstr("\n  \"Properties\": {\n    \"Size\": {\n      \"X\": 23,"));
}

TEST_F(Plate, FailuresNameTheirCause) {
  WriteLayers(3);
  struct Case {
    std::string name, format, error;
    std::function<void()> spoil;
    size_t left = 0;  // the archive and its tree stay once built, as after every conversion
  };
  const Case cases[] = {
      {"unknown key", "stl", "file type/format suffix is not valid", [] {}},
      {"thickness list", "ctb", "DynamicThickness array length doesn't match layers count",
       [&] { plate_.DynamicThickness = {0.05f, 0.1f}; }},
      {"unreadable layer", "ctb", "Layer 2: image cannot be decoded",
       [&] {
         plate_.DynamicThickness.clear();
         std::ofstream(dir_ / "2.png") << "not a png";
       },
       2},
      {"no preview", "ctb", "cannot copy", [&] { fs::remove(dir_ / "3d.png"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    auto r = exporter::ConvertTo(plate_, options_, profile_, c.format);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr(c.error));
    // No converted file is left, and no half-built archive or working directory.
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir_ / "tmp")) left.push_back(e.path());
    EXPECT_EQ(left.size(), c.left);
    for (const fs::path& p : left) EXPECT_TRUE(p.extension() == ".uvj" || fs::is_directory(p)) << p;
    fs::remove_all(dir_ / "tmp");
    fs::create_directories(dir_ / "tmp");
  }
}

TEST_F(Plate, EveryKeyConvertsToAFileThatReadsBackToTheLayers) {
  WriteLayers(3);
  plate_.DynamicThickness = {0.05f, 0.12f, 0.2f};
  for (const std::string& key : formats::Keys()) {
    SCOPED_TRACE(key);
    auto file = exporter::ConvertTo(plate_, options_, profile_, key);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_TRUE(file->ends_with("." + key));
    EXPECT_FALSE(fs::exists(*file + ".tmp"));
    auto back = formats::Open(*file);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ((*back)->Header().Layers.size(), 3u);
    // Formats with per-layer heights keep the plate's own; lgs and sl1 know only the nominal one.
    const bool nominal = key == "lgs" || key == "lgs30" || key == "sl1";
    EXPECT_NEAR((*back)->Header().Layers[1].Z, nominal ? 0.1f : 0.12f, 1e-5);
    for (size_t i = 0; i < 3; ++i) {
      auto got = (*back)->LayerImage(i);
      ASSERT_TRUE(got) << got.error().message();
      // Lit and dark stay apart in every format.
      const std::vector<uint8_t> want = sample_->LayerImage(i)->Pix;
      for (size_t p = 0; p < want.size(); ++p) {
        if (want[p] == 0 || want[p] == 255) {
          ASSERT_EQ(got->Pix[p] > 127, want[p] == 255) << p;
        }
      }
    }
    fs::remove(*file);
  }
}

// A caller is told every path a conversion makes in the temporary directory, as it appears, and
// the temporary directory holds nothing else afterwards.
TEST_F(Plate, EveryPathMadeIsToldAsItAppears) {
  WriteLayers(2);
  std::vector<std::string> told;
  auto file = exporter::ConvertTo(plate_, options_, profile_, "ctb", [&](const std::string& path) {
    EXPECT_TRUE(fs::exists(path)) << path;
    told.push_back(path);
  });
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_EQ(told.size(), 3u);
  EXPECT_TRUE(fs::is_directory(told[0]));
  EXPECT_TRUE(told[1].ends_with(".uvj"));
  EXPECT_EQ(told[2], *file);
  std::vector<std::string> present;
  for (const auto& entry : fs::directory_iterator(dir_ / "tmp")) present.push_back(entry.path());
  EXPECT_THAT(present, ::testing::UnorderedElementsAreArray(told));
}

}  // namespace
