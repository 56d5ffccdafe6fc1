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
#include "app/export/longer/longer.hpp"
#include "app/export/pngzip/pngzip.hpp"
#include "app/export/printjob/testing.hpp"
#include "app/setting/setting.hpp"

namespace {

namespace fs = std::filesystem;

void longerTurn(const printjob::Grey& in, printjob::Grey& out) { longer::TurnClockwise(in, out); }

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
    sample_ =
        std::make_unique<printjob::testing::Held>(printjob::testing::SampleJob(23, 37, count));
    plate_.LayersCount = int64_t(count);
    for (size_t i = 0; i < count; ++i)
      Save(std::to_string(i + 1) + ".png", *sample_->LayerImage(i));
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
  std::unique_ptr<printjob::testing::Held> sample_;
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

// Every format carries what the plate's profile asks for, on landscape and portrait screens of
// the usual proportions, read back by our readers: bottom and normal exposure, the bottom count,
// lift and retract, the slicer's print time and resin, and the layers.
TEST_F(Plate, EveryFormatCarriesTheProfile) {
  profile_.CureTime = 8;
  profile_.SupportCureTime = 40;
  profile_.SupportLayerNumber = 4;
  profile_.WaitBeforePrint = 1;
  profile_.WaitHeight = 6;
  profile_.SupportWaitHeight = 8;
  profile_.ZStepWait = 0;  // not set: 60 mm/min
  profile_.SlowSectionStepWait = 90;
  plate_.TotalSolidArea = 1.25f;  // ml, with no area table
  // 4 bottom layers: 1 + 40 s, lift 8 mm up and 7.95 down at 90 mm/min; 4 normal: 1 + 8 s, 6
  // and 5.95 mm at 60 mm/min.
  const double seconds = 4 * (41 + (8 + 7.95) / 90 * 60) + 4 * (9 + 6 + 5.95);
  struct Format {
    std::string key;
    bool motion, time, volume;
  };
  const Format formats[] = {
      {"uvj", true, false, false},    {"sl1", false, true, true},    {"zip", true, true, true},
      {"cws", true, false, false},    {"zcodex", true, true, true},  {"cbddlp", true, true, true},
      {"photon", false, true, false}, {"ctb", true, true, true},     {"phz", true, true, true},
      {"fdg", true, true, true},      {"pws", true, true, true},     {"pw0", true, true, true},
      {"lgs", true, false, false},    {"lgs30", true, false, false},
  };
  struct Screen {
    int64_t width, height;
  };
  for (const Screen screen : {Screen{64, 40}, Screen{36, 64}}) {
    options_.PWidth = screen.width;
    options_.PHeight = screen.height;
    sample_ = std::make_unique<printjob::testing::Held>(
        printjob::testing::SampleJob(screen.width, screen.height, 8));
    plate_.LayersCount = 8;
    for (size_t i = 0; i < 8; ++i) Save(std::to_string(i + 1) + ".png", *sample_->LayerImage(i));
    for (const Format& f : formats) {
      SCOPED_TRACE(f.key + " " + std::to_string(screen.width) + "x" +
                   std::to_string(screen.height));
      auto file = exporter::ConvertTo(plate_, options_, profile_, f.key);
      ASSERT_TRUE(file) << file.error().message();
      auto back = formats::Open(*file);
      ASSERT_TRUE(back) << back.error().message();
      const printjob::Job& j = (*back)->Header();
      ASSERT_EQ(j.Layers.size(), 8u);
      const printjob::Exposure& first = j.Layers.front().Exposure;
      const printjob::Exposure& last = j.Layers.back().Exposure;
      EXPECT_FLOAT_EQ(j.Bottom.LightOnTime, 40);
      EXPECT_FLOAT_EQ(first.LightOnTime, 40);
      EXPECT_FLOAT_EQ(j.Normal.LightOnTime, 8);
      EXPECT_FLOAT_EQ(last.LightOnTime, 8);
      // uvj keeps Count and Transition apart; the others count every bottom layer.
      EXPECT_EQ(j.BottomCount, f.key == "uvj" ? 4 : 5);
      if (f.motion) {
        EXPECT_FLOAT_EQ(first.LiftHeight, 8);
        EXPECT_FLOAT_EQ(first.LiftSpeed, 90);
        EXPECT_FLOAT_EQ(last.LiftHeight, 6);
        EXPECT_FLOAT_EQ(last.LiftSpeed, 60);
        EXPECT_FLOAT_EQ(last.RetractSpeed, 60);
        EXPECT_FLOAT_EQ(j.Normal.LiftSpeed, 60);
      }
      if (f.time) {
        EXPECT_NEAR(j.PrintTime, seconds, seconds / 100);
      }
      if (f.volume) {
        EXPECT_NEAR(j.Volume, 1.25, 0.0125);
      }
      // Landscape Longer files store rows of the short side: the layers come back turned.
      const bool turned = f.key.starts_with("lgs") && screen.width > screen.height;
      EXPECT_EQ(j.Width, turned ? screen.height : screen.width);
      // The screen's size in mm (0.05 mm pixels), turned with the layers.
      EXPECT_NEAR(j.ScreenX, 0.05 * double(turned ? screen.height : screen.width), 1e-4);
      EXPECT_NEAR(j.ScreenY, 0.05 * double(turned ? screen.width : screen.height), 1e-4);
      for (size_t i = 0; i < 8; ++i) {
        auto got = (*back)->LayerImage(i);
        ASSERT_TRUE(got) << got.error().message();
        printjob::Grey want = *sample_->LayerImage(i);
        if (turned) {
          printjob::Grey t;
          longerTurn(want, t);
          want = t;
        }
        ASSERT_EQ(got->Pix.size(), want.Pix.size());
        for (size_t p = 0; p < want.Pix.size(); ++p) {
          if (want.Pix[p] == 0 || want.Pix[p] == 255) {
            ASSERT_EQ(got->Pix[p] > 127, want.Pix[p] == 255) << p;
          }
        }
      }
      fs::remove(*file);
    }
  }
}

// The archive formats read by independent decoders (python3's zipfile and PIL): every entry's
// checksum, a layer of the screen's size in grey, the settings as written.
TEST_F(Plate, ArchiveFormatsReadByIndependentDecoders) {
  profile_.SupportCureTime = 40;
  profile_.ZStepWait = 0;
  plate_.TotalSolidArea = 1.5f;
  options_.PWidth = 64;
  options_.PHeight = 40;
  sample_ = std::make_unique<printjob::testing::Held>(printjob::testing::SampleJob(64, 40, 3));
  plate_.LayersCount = 3;
  for (size_t i = 0; i < 3; ++i) Save(std::to_string(i + 1) + ".png", *sample_->LayerImage(i));
  const std::string script =
      "import sys, zipfile\n"
      "from PIL import Image\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "layer = [n for n in z.namelist() if n.endswith(sys.argv[2])][0]\n"
      "im = Image.open(z.open(layer))\n"
      "print(im.mode, im.size, im.getpixel((0, 0)))\n"
      "text = z.read(sys.argv[3]).decode()\n"
      "print([l for l in text.splitlines() if any(k in l for k in sys.argv[4:])])\n";
  std::ofstream(dir_ / "check.py") << script;
  struct Case {
    std::string key, layer, text;
    std::vector<std::string> keys;
    std::string want;
  };
  const Case cases[] = {
      {"sl1",
       "00002.png",
       "config.ini",
       {"expTimeFirst", "usedMaterial"},
       "['expTimeFirst = 40', 'usedMaterial = 1.5']"},
      {"sl1",
       "00002.png",
       "prusaslicer.ini",
       {"mirror"},
       "['display_mirror_x = 0', 'display_mirror_y = 0']"},
      {"zip",
       "3.png",
       "run.gcode",
       {";bottomLayerExposureTime", "F0", ";LAYER_START:2", "Z6.15"},
       "[';bottomLayerExposureTime:40', ';LAYER_START:2', 'G0 Z6.15 F40;']"},
      {"cws",
       "0002.png",
       "slice.conf",
       {"lift_up_speed", "head_layers_expo_ms"},
       "['head_layers_expo_ms     = 40000', 'lift_up_speed           = 60']"},
      {"zcodex", "Slice00002.png", "ResinGCodeData", {"F0", "<Slice> 2"}, "['<Slice> 2']"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.text);
    auto file = exporter::ConvertTo(plate_, options_, profile_, c.key);
    ASSERT_TRUE(file) << file.error().message();
    std::string command = "/usr/bin/python3 " + (dir_ / "check.py").string() + " " + *file + " " +
                          c.layer + " " + c.text;
    for (const std::string& k : c.keys) command += " '" + k + "'";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
    EXPECT_EQ(::pclose(out), 0);
    EXPECT_EQ(text, "L (64, 40) 0\n" + c.want + "\n");
    fs::remove(*file);
  }
}

// A profile value of 0 means "not set": files get the working values the print-time estimate
// assumes (60 mm/min, a lift of one layer), never a move at 0 mm/min. Bottom layers are exposed
// SupportCureTime, CureTime only where it is 0.
TEST_F(Plate, ZeroSpeedsAndHeightsBecomeWorkingValues) {
  WriteLayers(1);
  struct Case {
    std::string name;
    float waitHeight, supportWaitHeight;
    int zStepWait, slowSectionStepWait;
    float supportCure;
    printjob::Exposure normal, bottom;  // LightOnTime, LightOffTime, PWM, lift, speed, retract
  };
  const Case cases[] = {
      {"all set", 5, 6, 120, 40, 30, {8, 1, 0, 5, 120, 5, 120}, {30, 1, 0, 6, 40, 6, 40}},
      {"speeds 0", 5, 6, 0, 0, 30, {8, 1, 0, 5, 60, 5, 60}, {30, 1, 0, 6, 60, 6, 60}},
      {"bottom speed 0", 5, 6, 120, 0, 30, {8, 1, 0, 5, 120, 5, 120}, {30, 1, 0, 6, 120, 6, 120}},
      {"heights 0",
       0,
       0,
       120,
       40,
       0,
       {8, 1, 0, 0.05f, 120, 0.05f, 120},
       {8, 1, 0, 0.05f, 40, 0.05f, 40}},
      {"bottom height 0", 5, 0, 120, 40, 0, {8, 1, 0, 5, 120, 5, 120}, {8, 1, 0, 5, 40, 5, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    profile_.WaitHeight = c.waitHeight;
    profile_.SupportWaitHeight = c.supportWaitHeight;
    profile_.ZStepWait = c.zStepWait;
    profile_.SlowSectionStepWait = c.slowSectionStepWait;
    profile_.SupportCureTime = c.supportCure;
    auto j = exporter::UVJJob(plate_, options_, profile_);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->Normal, c.normal);
    EXPECT_EQ(j->Bottom, c.bottom);
    EXPECT_EQ(j->Layers[0].Exposure, c.bottom);
    auto config = pngzip::UVJConfig(*j);
    ASSERT_TRUE(config);
    EXPECT_THAT(*config, ::testing::Not(::testing::HasSubstr("LightPWM")));
    EXPECT_THAT(*config, ::testing::Not(::testing::HasSubstr("Speed\": 0")));
  }
}

// Failures name the plate and the layer, never a temporary file, and leave the temporary
// directory as it was.
TEST_F(Plate, FailuresNameTheirCauseAndLeaveNothing) {
  WriteLayers(3);
  struct Case {
    std::string name, format, error;
    std::function<void()> spoil;
  };
  const std::string plate = "plate " + dir_.string() + ": ";
  const Case cases[] = {
      {"unknown key", "stl", "file type/format suffix is not valid", [] {}},
      {"no layers", "ctb", plate + "it has no layers; slice the model again",
       [&] { plate_.LayersCount = 0; }},
      {"thickness list", "ctb", plate + "DynamicThickness array length doesn't match layers count",
       [&] {
         plate_.LayersCount = 3;
         plate_.DynamicThickness = {0.05f, 0.1f};
       }},
      {"missing layer", "sl1",
       plate + "Layer 3: the image " + (dir_ / "3.png").string() + " cannot be read",
       [&] {
         plate_.DynamicThickness.clear();
         fs::remove(dir_ / "3.png");
       }},
      {"unreadable layer", "ctb", plate + "Layer 2: image cannot be decoded",
       [&] {
         WriteLayers(3);
         std::ofstream(dir_ / "2.png") << "not a png";
       }},
      {"unreadable layer, archive", "zip", plate + "Layer 2: image cannot be decoded", [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    auto r = exporter::ConvertTo(plate_, options_, profile_, c.format);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.error));
    EXPECT_THAT(r.error().message(), ::testing::Not(::testing::HasSubstr((dir_ / "tmp").string())));
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  }
}

// Plates sliced from SVG or SLC have no 3-D preview: they convert with black previews.
TEST_F(Plate, APlateWithoutPreviewConverts) {
  WriteLayers(2);
  fs::remove(dir_ / "3d.png");
  for (const std::string key : {"ctb", "sl1", "uvj", "lgs"}) {
    SCOPED_TRACE(key);
    auto file = exporter::ConvertTo(plate_, options_, profile_, key);
    ASSERT_TRUE(file) << file.error().message();
    auto back = formats::Open(*file);
    ASSERT_TRUE(back) << back.error().message();
    const png::RGBA& preview =
        (*back)->Header().Tiny.Pix.empty() ? (*back)->Header().Huge : (*back)->Header().Tiny;
    for (size_t p = 0; p < preview.Pix.size(); ++p) {
      if (p % 4 != 3) {
        ASSERT_EQ(preview.Pix[p], 0) << p;
      }
    }
    fs::remove(*file);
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

// A caller is told every path a conversion makes, as it appears (a printer file's temporary
// name just before it is made, so a mark set on it covers it from its first moment); afterwards
// the temporary directory holds the converted file alone.
TEST_F(Plate, EveryPathMadeIsToldAsItAppears) {
  WriteLayers(2);
  for (const std::string key : {"ctb", "zip"}) {
    SCOPED_TRACE(key);
    std::vector<std::string> told;
    auto file = exporter::ConvertTo(plate_, options_, profile_, key, [&](const std::string& path) {
      EXPECT_EQ(fs::exists(path), !path.ends_with(".tmp")) << path;
      told.push_back(path);
    });
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_THAT(told, ::testing::Contains(*file));
    EXPECT_THAT(told, ::testing::Contains(::testing::EndsWith(".uvj")));
    std::vector<std::string> present;
    for (const auto& entry : fs::directory_iterator(dir_ / "tmp")) present.push_back(entry.path());
    EXPECT_THAT(present, ::testing::ElementsAre(*file));
    fs::remove(*file);
  }
}

}  // namespace
