/*
 * Tests the archive formats through the public Write and Open calls, using real files in a
 * temporary directory. A table gives each kind a Python script and its expected output, so a
 * written archive is judged by an independent reader as well as by the package's own. Further
 * tests build UVJ archives by hand to check the reading rules, and flip single bytes to see that
 * damage is reported for the right layer. The last one passes altered archives of each kind to
 * Open. The Python checks need python3 on the path.
 */
#include "app/export/pngzip/pngzip.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "app/compress/compress.hpp"
#include "app/export/binary/binary.hpp"
#include "app/export/printjob/testing.hpp"
#include "app/outfile/outfile.hpp"

namespace {

namespace fs = std::filesystem;

// One row per format: what to write, how Python inspects it and the text it must print.
struct Kind {
  pngzip::Kind kind;
  std::string key;
  // Despite its name this gates the comparison of each layer's power, lift and light-off time;
  // heights are compared for every kind.
  bool perLayerZ;
  // Python lines that print what the archive holds; `z` is the open ZipFile.
  std::string check;
  std::string printed;
};

// The expected texts belong to the 23x37 sample with 6 layers. The bottom count is 1 for uvj,
// which keeps the job's own Count, and 2 for the others, which count layers carrying the bottom
// exposure. The sl1 row shows 37 before 23 because a portrait panel is described by its long side
// first.
const Kind kKinds[] = {
    {pngzip::Kind::Uvj, "uvj", true,
     "c = json.loads(z.read('config.json'))\n"
     "print(c['Properties']['Size']['Layers'], len(c['Layers']), "
     "c['Properties']['Bottom']['Count'])\n",
     "6 6 1\n"},
    {pngzip::Kind::Sl1, "sl1", false,
     "c = dict(l.split(' = ', 1) for l in z.read('config.ini').decode().splitlines())\n"
     "p = dict(l.split(' = ', 1) for l in z.read('prusaslicer.ini').decode().splitlines())\n"
     "print(c['printerModel'], c['jobDir'], c['numFade'], int(c['numFast']) + int(c['numSlow']), "
     "p['display_pixels_x'], p['display_pixels_y'], p['display_orientation'])\n",
     "SL1 lumenvat 2 6 37 23 portrait\n"},
    {pngzip::Kind::Zip, "zip", true,
     "g = z.read('run.gcode').decode()\n"
     "h = dict(l[1:].split(':', 1) for l in g.splitlines() if l.startswith(';') and ':' in l and "
     "not l.startswith(';LAYER') and not l.startswith(';currPos'))\n"
     "print(h['totalLayer'], h['resolutionX'], h['resolutionY'], g.count('M6054'), "
     "h['bottomLayerCount'])\n",
     "6 23 37 6 2\n"},
    {pngzip::Kind::Cws, "cws", true,
     "c = dict(map(str.strip, l.split('=', 1)) for l in z.read('slice.conf').decode().splitlines() "
     "if '=' in l)\n"
     "g = z.read('lumenvat.gcode').decode()\n"
     "print(c['xres'], c['yres'], c['layers_num'], c['head_layers_num'], "
     "sum(1 for l in g.splitlines() if l.startswith(';<Slice> ') and l[9:].isdigit()))\n",
     "23 37 6 2 6\n"},
    {pngzip::Kind::Zcodex, "zcodex", true,
     "r = json.loads(z.read('ResinMetadata'))\n"
     "u = json.loads(z.read('UserSettingsData'))\n"
     "m = json.loads(z.read('ZCodeMetadata'))\n"
     "print(r['TotalLayersCount'], len(r['Layers']), r['BottomLayersNumber'], r['LayerTime'], "
     "u['Printer'], m['PrinterName'], z.read('ResinGCodeData').decode().count('<Delay_model>'))\n",
     "6 6 2 8000 Zortrax Inkspire Inkspire 6\n"},
};

class Archives : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("pngziptest" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the script over the archive with Python's own zipfile (which checks every CRC) and
  // answers what it printed, after one line with the layer PNGs' count and colour types.
  std::string Python(const std::string& archive, const std::string& check) {
    // Byte 25 of a PNG is its colour type: 8 signature bytes, 8 of chunk length and type, 8 of
    // width and height and 1 of bit depth come before it. Searching for 'review' skips both
    // "preview" and "Preview" names.
    const std::string script =
        "import json, sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "pngs = [n for n in z.namelist() if n.endswith('.png') and 'review' not in n and "
        "'thumbnail' not in n]\n"
        "print(len(pngs), sorted(set(z.read(n)[25] for n in pngs)))\n" +
        check;
    // The unnamed stream is destroyed at the end of this statement, so the script is flushed and
    // closed before Python starts.
    std::ofstream(dir_ / "check.py") << script;
    // Standard error is merged into the output, so a Python traceback appears in the failed
    // comparison.
    FILE* out =
        ::popen(("python3 " + (dir_ / "check.py").string() + " " + archive + " 2>&1").c_str(), "r");
    std::string text;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
    ::pclose(out);
    return text;
  }
  fs::path dir_;
};

TEST_F(Archives, EveryKindReadsBackTheSameJobAndPythonAgrees) {
  const printjob::testing::Held sample = printjob::testing::SampleJob(23, 37, 6);
  const printjob::Job& in = sample.Header();
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.key);
    const std::string path = (dir_ / ("plate." + k.key)).string();
    ASSERT_TRUE(pngzip::Write(sample, path, k.kind, {}));
    // The first line means six layer images, all of colour type 0, which is greyscale.
    EXPECT_EQ(Python(path, k.check), "6 [0]\n" + k.printed);
    auto back = pngzip::Open(path, k.kind);
    ASSERT_TRUE(back) << back.error().message();
    const printjob::Job& j = (*back)->Header();
    EXPECT_EQ(j.Width, 23);
    EXPECT_EQ(j.Height, 37);
    if (k.kind != pngzip::Kind::Zcodex) {  // zcodex files do not store the screen size
      EXPECT_NEAR(j.ScreenX, in.ScreenX, 1e-4);
    }
    EXPECT_FLOAT_EQ(j.Normal.LightOnTime, 8);
    EXPECT_FLOAT_EQ(j.Bottom.LightOnTime, 50);
    for (size_t i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(j.Layers[i].Z, in.Layers[i].Z, 1e-5);
      EXPECT_FLOAT_EQ(j.Layers[i].Exposure.LightOnTime, in.Layers[i].Exposure.LightOnTime);
      // sl1 is left out by its flag, having no place for motion or light-off; zcodex is left out
      // by name.
      if (k.perLayerZ && k.kind != pngzip::Kind::Zcodex) {
        EXPECT_EQ(j.Layers[i].Exposure.LightPWM, in.Layers[i].Exposure.LightPWM);
        EXPECT_NEAR(j.Layers[i].Exposure.LiftHeight, in.Layers[i].Exposure.LiftHeight, 1e-5);
        EXPECT_NEAR(j.Layers[i].Exposure.LightOffTime, in.Layers[i].Exposure.LightOffTime, 1e-5);
      }
    }
    // The identity function demands that grey values come back unchanged.
    printjob::testing::ExpectSameLayers(sample, **back, [](uint8_t g) { return g; });
  }
}

TEST_F(Archives, UVJReadingFollowsTheArchiveRules) {
  // Writes a small UVJ archive from the given config and as many copies of one image as asked. The
  // index is appended to seven zeros, so names keep their eight digits only up to 10 layers.
  auto write = [&](const std::string& name, const std::string& config, int layers) {
    const std::string path = (dir_ / name).string();
    auto s = compress::Storage::NewStorage(path);
    EXPECT_TRUE((*s)->AddStringFile("config.json", config));
    // Six bytes of 255 make a fully lit image, 3 pixels wide and 2 high.
    const std::string png = *printjob::LayerPNG({3, 2, std::vector<uint8_t>(6, 255)});
    for (int i = 0; i < layers; ++i)
      EXPECT_TRUE((*s)->AddStringFile("slice/0000000" + std::to_string(i) + ".png", png));
    EXPECT_TRUE((*s)->Close());
    return path;
  };
  // No layer list: heights follow the nominal one, the bottom exposure the count; keys in another
  // case are read; no LightPWM means full power.
  auto plain = pngzip::Open(
      write(
          "plain.uvj",
          R"({"properties": {"size": {"x": 3, "y": 2, "millimeter": {"x": 72, "y": 128}, "layers": 4, "layerheight": 0.05},
      "exposure": {"LightOnTime": 8}, "bottom": {"LightOnTime": 60, "Count": 1}}})",
          4),
      pngzip::Kind::Uvj);
  ASSERT_TRUE(plain) << plain.error().message();
  const printjob::Job& j = (*plain)->Header();
  ASSERT_EQ(j.Layers.size(), 4u);
  // Index 3 is the fourth layer: 4 x 0.05 = 0.2.
  EXPECT_FLOAT_EQ(j.Layers[3].Z, 0.2f);
  EXPECT_EQ(j.Layers[0].Exposure.LightOnTime, 60);
  EXPECT_EQ(j.Layers[1].Exposure.LightOnTime, 8);
  EXPECT_EQ(j.Layers[1].Exposure.LightPWM, 255);
  struct Case {
    std::string config;
    int layers;
    std::string error;
  };
  // The second case stores images 0 and 1 for a stated count of 3, so index 2 is the first one
  // missing.
  const Case cases[] = {
      {R"({"Properties": {"Size": {"X": 3, "Y": 2, "Layers": 2}}, "Layers": [{"Z": 0.05}]})", 2,
       "lists 1 layers but its size says 2"},
      {R"({"Properties": {"Size": {"X": 3, "Y": 2, "Layers": 3}}})", 2,
       "slice/00000002.png is missing"},
      {R"({"Properties": {"Size": {"X": 3, "Y": 2, "Layers": 0}}})", 0, "layer count"},
      {R"({"Properties": {"Size": {"X": 0, "Y": 2, "Layers": 1}}})", 1, "screen size"},
      {R"({"Properties": )", 1, "not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    auto r = pngzip::Open(write("bad.uvj", c.config, c.layers), pngzip::Kind::Uvj);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr(c.error));
  }
  // A layer of another size than the screen is refused with its number.
  auto wrong = pngzip::Open(
      write("wrong.uvj", R"({"Properties": {"Size": {"X": 4, "Y": 2, "Layers": 1}}})", 1),
      pngzip::Kind::Uvj);
  // Opening succeeds because the image size is compared with the screen only when the layer is
  // read.
  ASSERT_TRUE(wrong);
  EXPECT_EQ((*wrong)->LayerImage(0).error().message(),
            "Layer 1: image is 3x2 pixels, the screen 4x2");
}

// A layer entry whose stored bytes or checksum are damaged fails that layer, decoded either way,
// with its number; the other layers still read.
TEST_F(Archives, DamagedLayerEntriesFailWithTheirNumber) {
  const printjob::testing::Held sample = printjob::testing::SampleJob(64, 48, 3);
  const std::string good = (dir_ / "good.uvj").string();
  ASSERT_TRUE(pngzip::Write(sample, good, pngzip::Kind::Uvj, {}));
  const std::string bytes = *outfile::ReadWhole(good);
  // Index 1 is the middle of three layers and is called "Layer 2" in messages, so there is an
  // intact neighbour on both sides.
  const std::string name = "slice/00000001.png";
  // The first occurrence of the name is in the entry's local header, after 30 fixed bytes. The
  // signature check below confirms the position.
  const size_t local = bytes.find(name) - 30;
  ASSERT_EQ(bytes.compare(local, 4, "PK\x03\x04"), 0);
  // The data follows the name and the extra field, whose lengths are at offsets 26 and 28. Only
  // the low byte of each is read, which is enough for lengths below 256; the name has 18.
  const size_t data = local + 30 + uint8_t(bytes[local + 26]) + uint8_t(bytes[local + 28]);
  // The central directory comes after the entries, so the last occurrence of the name is there,
  // behind 46 fixed bytes.
  const size_t central = bytes.rfind(name) - 46;
  ASSERT_EQ(bytes.compare(central, 4, "PK\x01\x02"), 0);
  struct Case {
    const char* what;
    size_t at;
  };
  // Offset 16 of a central directory record is the first byte of its CRC-32. The case at data + 20
  // needs the stored entry to be longer than 20 bytes.
  const Case cases[] = {
      {"first stored byte", data}, {"a stored byte", data + 20}, {"checksum", central + 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = bytes;
    // XOR with a nonzero value always changes the byte, whatever it held.
    bad[c.at] = char(bad[c.at] ^ 0x5A);
    const std::string path = (dir_ / "bad.uvj").string();
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << bad; }
    auto src = pngzip::Open(path, pngzip::Kind::Uvj);
    // Opening does not decode the layers, so the damage shows only when layer 1 is asked for.
    ASSERT_TRUE(src) << src.error().message();
    EXPECT_TRUE((*src)->LayerImage(0));
    auto image = (*src)->LayerImage(1);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().message(), "Layer 2: entry " + name + " is damaged");
    printjob::Runs runs;
    // The runs decoder is a second way to the same entry and must give the same message as the
    // image decoder.
    auto r = (*src)->LayerRuns(1, runs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Layer 2: entry " + name + " is damaged");
    EXPECT_TRUE((*src)->LayerRuns(2, runs));
  }
}

TEST_F(Archives, HostileArchivesAreRefusedOrReadSafely) {
  const printjob::testing::Held sample = printjob::testing::SampleJob(7, 11, 3);
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.key);
    const std::string path = (dir_ / ("good." + k.key)).string();
    ASSERT_TRUE(pngzip::Write(sample, path, k.kind, {}));
    // Mutate gets the valid bytes, a separate path for the altered copy and the opener for this
    // kind, so the good file stays as written.
    printjob::testing::Mutate(*outfile::ReadWhole(path), (dir_ / ("bad." + k.key)).string(), 60,
                              [&k](const std::string& p) { return pngzip::Open(p, k.kind); });
  }
}

}  // namespace
