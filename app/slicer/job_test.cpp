#include "app/slicer/job.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "app/img/img.hpp"
#include "app/mlog/mlog.hpp"
#include "app/slicer/driver.hpp"
#include "app/slicer/renderer/balance/balance.hpp"
#include "tests/support/artifacts.hpp"
#include "tests/support/stl_fixture.hpp"

namespace slicer {
namespace {

namespace fs = std::filesystem;

// A square pyramid turned by 30°, 4 mm wide and 2 mm high: sloped sides for the inter-layer
// steps, edges at every angle for anti-aliasing, and a solid interior for dimming and hollowing.
// Stood on its tip, every layer lies under a wider one, as the inter-layer steps need.
void writePyramid(const fs::path& path, bool onTip) {
  std::ofstream f(path);
  const double pi = std::acos(-1.0);
  for (int k = 0; k < 4; ++k) {
    const double a = pi / 6 + k * pi / 2;
    f << "v " << 2.8 * std::cos(a) << " " << 2.8 * std::sin(a) << (onTip ? " 2\n" : " 0\n");
  }
  f << (onTip ? "v 0 0 0\n" : "v 0 0 2\n");
  // Turned over, the faces keep facing outwards with their order reversed.
  f << (onTip ? "f 1 2 3\nf 1 3 4\nf 1 5 2\nf 2 5 3\nf 3 5 4\nf 4 5 1\n"
              : "f 1 3 2\nf 1 4 3\nf 1 2 5\nf 2 3 5\nf 3 4 5\nf 4 1 5\n");
}

// FNV-1a over the decoded RGBA pixels of layers 1 … n, in order.
uint64_t hashLayers(const fs::path& dir, int64_t n) {
  uint64_t h = 1469598103934665603ULL;
  for (int64_t k = 1; k <= n; ++k) {
    auto im = img::LoadPix((dir / (std::to_string(k) + ".png")).string());
    EXPECT_TRUE(im) << k;
    if (!im) return 0;
    for (uint8_t b : im->Pix) h = (h ^ b) * 1099511628211ULL;
  }
  return h;
}

struct Case {
  const char* name;
  std::function<void(format::Options&)> set;
  uint64_t want;
  bool onTip = false;
};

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
    auto o = std::make_shared<format::Options>(Options(m, f, plate::PlateStruct{}, {}));
    o->OutputPath = output;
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
  ASSERT_TRUE(sliced.outcome) << sliced.outcome.error().message();
  EXPECT_EQ(sliced.plate.LayersCount, 5);
  for (std::string name : {"1.png", "5.png", "plate.json", "info.json"}) {
    EXPECT_TRUE(fs::exists(dir_ / name)) << name;
  }
  EXPECT_EQ(s.Info().at("layerCount"), "5");
  EXPECT_EQ(s.CurrentPhase(), SliceStruct::Phase::Done);
  EXPECT_EQ(s.Info().at("percentage"), "100");
}

// The 200 × 120 px screen of 50 µm pixels is 10 × 6 mm: a 12 mm wide box does not fit.
TEST_F(Job, AModelBeyondTheScreenIsReported) {
  testsupport::WriteBoxStl(dir_ / "box.stl", -6, -1, 6, 1, 0.5);
  auto o = Make("stl", dir_.string());
  SliceStruct s;
  Sliced sliced = RemoteSliceHost(s, o);
  ASSERT_TRUE(sliced.outcome) << sliced.outcome.error().message();
  EXPECT_EQ(o->FaultyLayers.size(), 5u);
  EXPECT_NE(mlog::Log.Display().find("Model does not fit on the screen: the model (x -6.00 to "
                                     "6.00 mm, y -1.00 to 1.00 mm) lands at pixels -20,40 to "
                                     "220,80, beyond the 200x120 screen: it reaches 1.0 mm "
                                     "past the left edge and 1.0 mm past the right edge;"),
            std::string::npos);
}

// Two jobs at once, each with its own worker count: one finishes while the other, paused with
// tasks in flight (each waiting for its next layer's anti-aliasing), is still running; then the
// other finishes too, both plates with every layer and the right shape.
TEST_F(Job, TwoJobsAtOnceEachWaitForTheirOwnTasks) {
  balance::SetCoresForTest(1);  // two places for the process: both jobs must still go on
  const fs::path tall = dir_ / "tall", small = dir_ / "small";
  fs::create_directories(tall);
  fs::create_directories(small);
  testsupport::WriteBoxStl(dir_ / "tall.stl", -1, -1, 1, 1, 3);
  auto slow = Make("stl", tall.string());
  slow->File = (dir_ / "tall.stl").string();
  slow->Thickness = 20;  // 150 layers
  slow->AntiAlias = true;
  slow->FillColor = {255, 255, 255, 255};
  slow->BlankColor = {0, 0, 0, 255};
  SliceStruct slowJob;
  Sliced slowSliced;
  std::thread slowThread([&] { slowSliced = RemoteSliceHost(slowJob, slow); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(tall / "3.png") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  slow->Pause();

  auto quick = Make("stl", small.string());
  quick->FillColor = {255, 255, 255, 255};
  quick->BlankColor = {0, 0, 0, 255};
  SliceStruct quickJob;
  auto quickDone = std::async(std::launch::async, [&] { return RemoteSliceHost(quickJob, quick); });
  const bool ended = quickDone.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(slow->Running);  // still paused with its tasks
  slow->Resume();
  slowThread.join();
  ASSERT_TRUE(ended) << "a job waited for another job's tasks";
  Sliced quickSliced = quickDone.get();

  struct Plate {
    const Sliced& sliced;
    fs::path dir;
    int64_t layers;
    size_t lit;  // 50 µm pixels
  };
  for (const Plate& p :
       {Plate{quickSliced, small, 5, 80 * 80}, Plate{slowSliced, tall, 150, 40 * 40}}) {
    SCOPED_TRACE(p.dir.string());
    ASSERT_TRUE(p.sliced.outcome) << p.sliced.outcome.error().message();
    EXPECT_EQ(p.sliced.plate.LayersCount, p.layers);
    for (int64_t n = 1; n <= p.layers; ++n) {
      auto image = testsupport::DecodePngFile(p.dir / (std::to_string(n) + ".png"));
      ASSERT_TRUE(image) << n;
      EXPECT_NEAR(double(image->Lit()), double(p.lit), p.lit * 0.05) << n;
    }
    EXPECT_FALSE(fs::exists(p.dir / (std::to_string(p.layers + 1) + ".png")));
  }
  EXPECT_EQ(balance::WorkerCount(), 0);
  balance::SetCoresForTest(int(std::thread::hardware_concurrency()));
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
    ASSERT_FALSE(sliced.outcome);
    EXPECT_EQ(sliced.outcome.error().message(), c.error);
    EXPECT_NE(mlog::Log.Display().find(c.logged), std::string::npos);
    EXPECT_EQ(s.CurrentPhase(), SliceStruct::Phase::Failed);  // never reported as 100 %
  }
  auto empty = Make("stl", dir_.string());
  empty->File = (dir_ / "missing.stl").string();
  SliceStruct s;
  EXPECT_FALSE(RemoteSliceHost(s, empty).outcome);
  EXPECT_NE(mlog::Log.Display().find("Number of layers is invalid"), std::string::npos);
}

// A hollowed job through the driver: the hatching task starts beside the renderer, and the plate
// counts as done only once every layer has been rewritten.
// With and without an exposure mask (which hatching takes from the render tasks already applied):
// a shell around an empty interior between solid caps, and caps byte for byte those of the same
// job unhollowed.
TEST_F(Job, HollowedJobHasAShellAndSolidCaps) {
  testsupport::WriteBoxStl(dir_ / "tall.stl", -2, -2, 2, 2, 2);  // 80 x 80 px, 20 layers
  for (bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "masked" : "unmasked");
    const uint8_t solidRed = masked ? 128 : 255;
    auto job = [&](const fs::path& out, uint8_t hatching) {
      fs::remove_all(out);
      fs::create_directories(out);
      auto o = Make("stl", out.string());
      o->File = (dir_ / "tall.stl").string();
      o->FillColor = {255, 255, 255, 255};
      o->BlankColor = {0, 0, 0, 255};
      if (masked) o->Mask.assign(size_t(200) * 120 * 4, 128);
      o->Hatching = hatching;
      o->HatchingOuterWall = 10;
      o->HatchingGap = 20;
      o->HatchingBottomCap = 3;
      o->HatchingTopCap = 3;
      SliceStruct s;
      Sliced sliced = RemoteSliceHost(s, o);
      EXPECT_TRUE(sliced.outcome) << sliced.outcome.error().message();
      EXPECT_EQ(sliced.plate.LayersCount, 20);
      EXPECT_EQ(s.infill != nullptr, hatching != 0);
    };
    const fs::path hollowed = dir_ / "hollowed", plain = dir_ / "plain";
    job(hollowed, 2);
    job(plain, 0);
    // The model's centre is the screen's: the box covers x 60 ... 139, y 20 ... 99.
    for (int k = 1; k <= 20; ++k) {
      SCOPED_TRACE(k);
      const std::string name = std::to_string(k) + ".png";
      auto im = img::LoadPix((hollowed / name).string());
      ASSERT_TRUE(im);
      auto red = [&](int x, int y) { return im->Pix[(size_t(y) * 200 + size_t(x)) * 4]; };
      int solid = 0;
      for (size_t i = 0; i < im->Pix.size(); i += 4) solid += im->Pix[i] != 0;
      const bool hollow = k >= 4 && k <= 17;
      EXPECT_EQ(red(100, 60), hollow ? 0 : solidRed);
      EXPECT_EQ(red(65, 60), solidRed);  // inside the 10-pixel shell
      EXPECT_EQ(red(55, 60), 0);
      if (hollow) {
        // At most the 60 x 60 interior goes; the shell's 2800 pixels stay.
        EXPECT_GE(solid, 6400 - 3600);
        EXPECT_LT(solid, 6400 - 2500);
      } else {
        EXPECT_EQ(solid, 6400);
        EXPECT_EQ(testsupport::ReadAll((hollowed / name).string()),
                  testsupport::ReadAll((plain / name).string()));
      }
    }
  }
}

// A killed hollowed job ends at once: hatching does not wait for layers that will not come.
TEST_F(Job, KilledHollowedJobEnds) {
  auto o = Make("stl", dir_.string());
  o->Hatching = 1;
  o->HatchingBottomCap = 2;
  o->KillKey = true;
  SliceStruct s;
  const auto start = std::chrono::steady_clock::now();
  Sliced sliced = RemoteSliceHost(s, o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(sliced.outcome);
  ASSERT_NE(s.infill, nullptr);
  EXPECT_TRUE(s.infill->Killed());
}

// Today's layer images, job by job, as the reference every change to drawing must keep pixel for
// pixel: a sloped model through the whole job driver with each correction, its decoded layers
// hashed. A failing case prints the hash it got; only a change meant to alter images may update
// the table, and then says so.
TEST_F(Job, LayerImagesEqualTodaysOverEveryCorrection) {
  const fs::path& dir = dir_;
  writePyramid(dir / "pyramid.obj", false);
  writePyramid(dir / "tip.obj", true);
  std::vector<uint8_t> mask(size_t(200) * 120 * 4);
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = uint8_t(150 + (i / 4 % 200) / 2);
  const Case cases[] = {
      {"anti-aliased", [](format::Options&) {}, 0x8c32b7f153f4d342ULL},
      {"aliased", [](format::Options& o) { o.AntiAlias = false; }, 0x1118b5b38564eb91ULL},
      {"red background",
       [](format::Options& o) {
         o.BlankColor = {255, 0, 0, 255};
       },
       0x281e30dcec4a3255ULL},
      {"mask", [&](format::Options& o) { o.Mask = mask; }, 0xc8823948a3864096ULL},
      {"dimming", [](format::Options& o) { o.Dimming = 1, o.Wall = 4, o.DimAmount = 127; },
       0x4f7f32237bd3efc2ULL},
      {"elephant foot",
       [](format::Options& o) {
         o.ElephantType = 1, o.ElephantWall = 3, o.ElephantLayers = 5, o.ElephantAmount = 50;
       },
       0x6bb20d9168ce2fc4ULL},
      {"distortion", [](format::Options& o) { o.BarrelFactor = 0.05; }, 0x5d6b221d1e36eef6ULL},
      {"inter-layer", [](format::Options& o) { o.AntiAlias3D = 1, o.AntiAlias = false; },
       0xe2fce2832f9ec078ULL, true},
      {"aliased on its tip", [](format::Options& o) { o.AntiAlias = false; }, 0x2a23db197547f3f1ULL,
       true},
      {"on its tip", [](format::Options&) {}, 0xba0c08f3cc08307aULL, true},
      {"hollowed",
       [](format::Options& o) {
         o.Hatching = 2, o.HatchingOuterWall = 8, o.HatchingGap = 20, o.HatchingTopCap = 3,
         o.HatchingBottomCap = 3;
       },
       0xa49add14a550c90aULL},
      {"hollowed with mask",
       [&](format::Options& o) {
         o.Hatching = 1, o.HatchingWall = 2, o.HatchingOuterWall = 6, o.HatchingGap = 20,
         o.HatchingTopCap = 3, o.HatchingBottomCap = 3, o.Mask = mask;
       },
       0xa6c6f5b74522e8f7ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / "out";
    fs::remove_all(out);
    fs::create_directories(out);
    auto o = Make("obj", out.string());
    o->File = (dir / (c.onTip ? "tip.obj" : "pyramid.obj")).string();
    o->FillColor = {255, 255, 255, 255};
    o->BlankColor = {0, 0, 0, 255};
    o->BarrelX = 100;
    o->BarrelY = 60;
    c.set(*o);
    SliceStruct s;
    Sliced sliced = RemoteSliceHost(s, o);
    ASSERT_TRUE(sliced.outcome) << sliced.outcome.error().message();
    const uint64_t got = hashLayers(out, sliced.plate.LayersCount);
    EXPECT_EQ(got, c.want) << "0x" << std::hex << got;
  }
}

}  // namespace
}  // namespace slicer

namespace slicer {
namespace {

// Readers that fill their drawers themselves hand their layers to hollowing like sliced ones:
// an SVG stack of a 4 mm square, 20 layers, hollowed with its caps.
TEST_F(Job, HollowedSvgStackHasAShellAndSolidCaps) {
  std::string doc = "<svg>";
  for (int i = 0; i < 20; ++i) {
    doc += "<g><polygon points=\"-2,-2 2,-2 2,2 -2,2\" style=\"fill: white\"/></g>";
  }
  std::ofstream((dir_ / "square.svg").string()) << doc << "</svg>\n";
  auto o = Make("svg", dir_.string());
  o->File = (dir_ / "square.svg").string();
  o->FillColor = {255, 255, 255, 255};
  o->BlankColor = {0, 0, 0, 255};
  o->Hatching = 2;
  o->HatchingOuterWall = 10;
  o->HatchingGap = 20;
  o->HatchingBottomCap = 3;
  o->HatchingTopCap = 3;
  SliceStruct s;
  Sliced sliced = RemoteSliceHost(s, o);
  ASSERT_TRUE(sliced.outcome) << sliced.outcome.error().message();
  EXPECT_EQ(sliced.plate.LayersCount, 20);
  for (int k : {1, 10, 20}) {
    SCOPED_TRACE(k);
    auto im = img::LoadPix((dir_ / (std::to_string(k) + ".png")).string());
    ASSERT_TRUE(im);
    EXPECT_EQ(im->Pix[(size_t(60) * 200 + 100) * 4], k == 10 ? 0 : 255);
  }
}

}  // namespace
}  // namespace slicer
