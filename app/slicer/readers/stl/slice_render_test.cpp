// From an STL file to a directory of layer PNGs through the reader and the render engine, checked
// by decoding the images with libspng.
#include <gtest/gtest.h>
#include <spng.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "app/slicer/readers/stl/stl.hpp"
#include "app/slicer/renderer/balance/balance.hpp"
#include "app/slicer/renderer/distortion/distortion.hpp"
#include "app/slicer/renderer/engine.hpp"
#include "app/slicer/slice/fixtures.hpp"

namespace stl {
namespace {

namespace fs = std::filesystem;
using slice::fixtures::BinaryStl;
using slice::fixtures::Facets;

std::string Ascii(const Facets& f) {
  std::ostringstream o;
  o.precision(9);
  o << "solid t\n";
  for (size_t i = 0; i + 2 < f.size(); i += 3) {
    o << "facet normal 0 0 0\n outer loop\n";
    for (int c = 0; c < 3; ++c)
      o << "  vertex " << f[i + c].X << ' ' << f[i + c].Y << ' ' << f[i + c].Z << '\n';
    o << " endloop\nendfacet\n";
  }
  o << "endsolid t\n";
  return o.str();
}

struct Image {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgba;
};

Image Decode(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), {});
  Image img;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, data.data(), data.size());
  spng_ihdr ihdr;
  size_t size = 0;
  if (spng_get_ihdr(ctx, &ihdr) == 0 && spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0) {
    img.rgba.resize(size);
    if (spng_decode_image(ctx, img.rgba.data(), size, SPNG_FMT_RGBA8, 0) == 0) {
      img.w = ihdr.width;
      img.h = ihdr.height;
    }
  }
  spng_ctx_free(ctx);
  return img;
}

// Covered area in pixels, grey pixels counting by their coverage.
double Coverage(const Image& img) {
  double sum = 0;
  for (size_t i = 0; i < img.rgba.size(); i += 4) sum += img.rgba[i + 2] / 255.0;
  return sum;
}

class SliceRender : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("slice_render_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
    distortion::Calc(0, 0, 0, 0, 0);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string Write(const std::string& name, const std::string& data) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // A 400 × 300 screen of 0.1 mm pixels, 100 µm layers, anti-aliasing within the layer on.
  std::unique_ptr<format::Options> Job(const std::string& file, const std::string& out) {
    auto o = std::make_unique<format::Options>();
    o->File = file;
    o->Type = "stl";
    o->OutputPath = out;
    o->PWidth = 400;
    o->PHeight = 300;
    o->XRes = o->YRes = 100;
    o->XPixelSize = o->YPixelSize = 0.1;
    o->Thickness = 100;
    o->AntiAlias = true;
    o->FillColor = {255, 255, 255, 255};
    o->BlankColor = {0, 0, 0, 255};
    auto box = std::make_shared<boundary::Boundaries>();  // a zero box: origin at the centre
    const auto off = box->OffsetCalc3D(0, 0.1, 0.1, 300, 400, 0);
    o->XOffset = off.XOffset;
    o->YOffset = off.YOffset;
    return o;
  }

  // The job driver's part: passes, sort, slice, wait for every task.
  std::pair<bool, int64_t> Run(format::Options& o) {
    auto engine = *renderer::Engine::New(o);
    auto reader = std::make_shared<STL>(engine);
    reader->Info();
    reader->Parse(0, 0).SortByZ();
    auto result = reader->SliceRender("STL");
    engine->Gate().Wait();
    engine->Finish();
    return result;
  }

  fs::path dir;
};

TEST_F(SliceRender, TubeLayersHaveTheCrossSectionArea) {
  const Facets tube = slice::fixtures::Tube(48, 4, 9, 1, 3);
  const auto opts = Job(Write("tube.stl", BinaryStl(tube)), (dir / "out").string());
  const auto [ok, layers] = Run(*opts);
  ASSERT_TRUE(ok);
  EXPECT_EQ(layers, 20);  // trunc((3 - (1 + 0.05)) * 1000 / 100) + 1
  EXPECT_TRUE(opts->FaultyLayers.empty());
  EXPECT_FALSE(opts->Running);
  // Area of the ring in pixels, and an error bound of one pixel along both boundaries.
  const double ring = 24 * (81 - 16) * std::sin(2 * M_PI / 48) / 0.01;
  const double bound = 2 * M_PI * (9 + 4) / 0.1;
  for (int i = 1; i <= layers; ++i) {
    SCOPED_TRACE(i);
    const Image img = Decode((dir / "out" / (std::to_string(i) + ".png")).string());
    ASSERT_EQ(img.w, 400u);
    ASSERT_EQ(img.h, 300u);
    EXPECT_NEAR(Coverage(img), ring, bound);
    // The hole is empty and the ring solid where it should be (screen centre = model origin).
    auto blue = [&](int x, int y) { return img.rgba[(size_t(y) * 400 + x) * 4 + 2]; };
    EXPECT_EQ(blue(200, 150), 0);
    EXPECT_EQ(blue(200 + 65, 150), 255);
    EXPECT_EQ(blue(200 - 65, 150), 255);
    EXPECT_EQ(blue(200 + 95, 150), 0);
  }
  EXPECT_FALSE(fs::exists(dir / "out" / "21.png"));
  EXPECT_EQ(renderer::CurrentLayerNumber() > 0, true);
}

TEST_F(SliceRender, BinaryAndAsciiGiveTheSameImagesAndStartLayerSkips) {
  const Facets box = slice::fixtures::Box(-5, -4, 0, 6, 3.5f, 1);
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  const auto a = Job(Write("a.stl", BinaryStl(box)), (dir / "a").string());
  const auto b = Job(Write("b.stl", Ascii(box)), (dir / "b").string());
  b->StartLayer = 5;
  ASSERT_EQ(Run(*a), std::make_pair(true, int64_t(10)));
  ASSERT_EQ(Run(*b), std::make_pair(true, int64_t(10)));
  for (int i = 1; i <= 10; ++i) {
    SCOPED_TRACE(i);
    const Image ia = Decode((dir / "a" / (std::to_string(i) + ".png")).string());
    EXPECT_NEAR(Coverage(ia), 110 * 75, 2 * (110 + 75));
    if (i < 5) {
      EXPECT_FALSE(fs::exists(dir / "b" / (std::to_string(i) + ".png")));
      continue;
    }
    EXPECT_EQ(ia.rgba, Decode((dir / "b" / (std::to_string(i) + ".png")).string()).rgba);
  }
}

// An L-shaped plate 20 × 16 mm with a 3 mm square hole near its corner at the origin; the walls
// alone give every layer's contours (no layer plane meets the caps).
Facets LPlateWithHole() {
  Facets f;
  slice::fixtures::Walls(f, {{0, 0, 0}, {20, 0, 0}, {20, 8, 0}, {8, 8, 0}, {8, 16, 0}, {0, 16, 0}},
                         0, 0.3f, true);
  slice::fixtures::Walls(f, {{2, 2, 0}, {5, 2, 0}, {5, 5, 0}, {2, 5, 0}}, 0, 0.3f, false);
  return f;
}

// The model centred on the screen by its box, as vatslice places a file.
void CentreByBox(format::Options& o) {
  o.Boundary = std::make_shared<boundary::Boundaries>(boundary::Boundaries{0, 20, 0, 16, 0, 0.3f});
  const auto off = o.Boundary->OffsetCalc3D(0, o.XPixelSize, o.YPixelSize, int(o.PHeight),
                                            int(o.PWidth), o.ImageRotate);
  o.XOffset = off.XOffset;
  o.YOffset = off.YOffset;
}

TEST_F(SliceRender, EveryRotationAndMirrorKeepsTheWholeModelOnTheScreen) {
  const std::string model = Write("l.stl", BinaryStl(LPlateWithHole()));
  // Where the hole's centre lands, by hand: the box centre (10, 8) mm sits on the screen centre
  // (200, 150); the hole centre (3.5, 3.5) mm lies 65 px left of it and 45 px below, which is
  // (-65, +45) in image rows. Each quarter turn takes that vector (x, y) to (-y, x).
  struct Turn {
    uint8_t rotate;
    int holeX, holeY;
  };
  const Turn turns[] = {{0, 135, 195}, {1, 155, 85}, {2, 265, 105}, {3, 245, 215}};
  const double area = (20 * 8 + 8 * 8 - 3 * 3) / 0.01;  // px
  for (const Turn& t : turns) {
    for (uint8_t mirror = 0; mirror < 4; ++mirror) {
      SCOPED_TRACE("rotation " + std::to_string(t.rotate) + " mirror " + std::to_string(mirror));
      const fs::path out = dir / ("r" + std::to_string(t.rotate) + "m" + std::to_string(mirror));
      fs::create_directories(out);
      const auto o = Job(model, out.string());
      o->ImageRotate = t.rotate;
      o->ImageMirror = mirror;
      CentreByBox(*o);
      ASSERT_EQ(Run(*o), std::make_pair(true, int64_t(3)));
      EXPECT_TRUE(o->FaultyLayers.empty());
      const int hx = (mirror & 1) ? 400 - t.holeX : t.holeX;
      const int hy = (mirror & 2) ? 300 - t.holeY : t.holeY;
      for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        const Image img = Decode((out / (std::to_string(i) + ".png")).string());
        ASSERT_EQ(img.w, 400u);
        EXPECT_NEAR(Coverage(img), area, 1);
        auto blue = [&](int x, int y) { return img.rgba[(size_t(y) * 400 + x) * 4 + 2]; };
        EXPECT_EQ(blue(hx, hy), 0);  // the hole
        // Solid all around the hole, 25 px from its centre (the hole's half side is 15 px).
        EXPECT_EQ(blue(hx + 25, hy), 255);
        EXPECT_EQ(blue(hx - 25, hy), 255);
        EXPECT_EQ(blue(hx, hy + 25), 255);
        EXPECT_EQ(blue(hx, hy - 25), 255);
      }
    }
  }
}

TEST_F(SliceRender, MultiCureCopiesOfATurnedModelAreWhole) {
  const std::string model = Write("mc.stl", BinaryStl(LPlateWithHole()));
  for (uint8_t rotate : {0, 1, 2, 3}) {
    for (uint8_t mirror : {0, 3}) {
      SCOPED_TRACE("rotation " + std::to_string(rotate) + " mirror " + std::to_string(mirror));
      const fs::path out = dir / ("mc" + std::to_string(rotate) + std::to_string(mirror));
      fs::create_directories(out);
      const auto o = Job(model, out.string());
      o->PWidth = 800;
      o->PHeight = 600;
      o->ImageRotate = rotate;
      o->ImageMirror = mirror;
      o->MC.Count = 2;
      o->MC.Gap = 2;
      CentreByBox(*o);
      ASSERT_EQ(Run(*o), std::make_pair(true, int64_t(3)));
      ASSERT_EQ(o->MC.Count, 2);
      // "n-1.png" holds the second copy, "n.png" both.
      const double area = (20 * 8 + 8 * 8 - 3 * 3) / 0.01;
      EXPECT_NEAR(Coverage(Decode((out / "2-1.png").string())), area, 1);
      EXPECT_NEAR(Coverage(Decode((out / "2.png").string())), 2 * area, 2);
    }
  }
}

// A model wider than the screen: the layers that reach beyond it are listed as faulty.
TEST_F(SliceRender, LayersBeyondTheScreenAreFaulty) {
  const auto o = Job(Write("wide.stl", BinaryStl(slice::fixtures::Box(-25, -5, 0, 25, 5, 0.3f))),
                     (dir / "out").string());
  ASSERT_EQ(Run(*o), std::make_pair(true, int64_t(3)));
  std::vector<int64_t> faulty = o->FaultyLayers;
  std::sort(faulty.begin(), faulty.end());
  EXPECT_EQ(faulty, (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(SliceRender, KillDuringRenderingEndsEveryTask) {
  const Facets tube = slice::fixtures::Tube(48, 4, 9, 0, 30);
  const auto o = Job(Write("k.stl", BinaryStl(tube)), (dir / "out").string());
  o->PauseKey = 1;  // hold the job before its first layer, then kill it
  std::pair<bool, int64_t> result;
  std::thread job([&] { result = Run(*o); });
  while (!o->Running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  o->Kill();   // returns once the engine stopped running
  job.join();  // Run waits for every admitted task
  EXPECT_FALSE(result.first);
  EXPECT_EQ(result.second, 2);  // layer 1 had been entered; layer 2 is the first not started
  EXPECT_EQ(balance::WorkerCount(), 0);
  EXPECT_FALSE(fs::exists(dir / "out" / "3.png"));
}

}  // namespace
}  // namespace stl

namespace stl {
namespace {

TEST_F(SliceRender, AdaptiveHeightsDecideTheLayers) {
  const Facets tube = slice::fixtures::Tube(24, 2, 5, 0, 1);
  const auto o = Job(Write("ad.stl", BinaryStl(tube)), (dir / "out").string());
  o->AdaptSlicing = 1;
  o->AdaptExport = (dir / "out").string();
  const auto [ok, layers] = Run(*o);
  ASSERT_TRUE(ok);
  EXPECT_EQ(layers, int64_t(o->DynamicThickness.size()));
  EXPECT_EQ(o->LayerCount, layers);
  EXPECT_GE(layers, 25);  // 1 mm at no more than 40 µm
  EXPECT_TRUE(fs::exists(dir / "out" / (std::to_string(layers) + ".png")));
  EXPECT_FALSE(fs::exists(dir / "out" / (std::to_string(layers + 1) + ".png")));
  EXPECT_TRUE(fs::exists(dir / "out" / "dynamicthickness.json"));
}

}  // namespace
}  // namespace stl

namespace stl {
namespace {

TEST_F(SliceRender, DynamicThicknessListGivesItsLayers) {
  // A box 0.2 mm tall: the list's heights above its base decide which layers cut it.
  const auto o = Job(Write("dyn.stl", BinaryStl(slice::fixtures::Box(-2, -2, 1, 2, 2, 1.2f))),
                     (dir / "out").string());
  o->DynamicThickness = {0.05f, 0.15f, 0.3f};
  o->Thickness = 1000;  // not used with a list
  o->ZOffset = 5;       // nor is this
  auto engine = *renderer::Engine::New(*o);
  STL reader(engine);
  reader.Info();
  reader.Parse(0, 0).SortByZ();
  const auto [count, ok] = engine->RenderLayers();
  engine->Gate().Wait();
  EXPECT_TRUE(ok);
  EXPECT_EQ(count, 3);
  const double area = 40 * 40;
  EXPECT_NEAR(Coverage(Decode((dir / "out" / "1.png").string())), area, 160);
  EXPECT_NEAR(Coverage(Decode((dir / "out" / "2.png").string())), area, 160);
  EXPECT_EQ(Coverage(Decode((dir / "out" / "3.png").string())), 0);
  EXPECT_FALSE(fs::exists(dir / "out" / "4.png"));
}

}  // namespace
}  // namespace stl
