/*
 * Builds SLC files in memory, runs them through the reader and checks the result, the options, the
 * log and the decoded PNGs. SlcFile writes the bytes, CubeLayer supplies a square with a hole, and
 * the fixture's Job stores the file and prepares an empty output directory. Damaged files are made
 * by cutting or overwriting the bytes of good ones.
 */
#include "app/slicer/readers/slc/slc.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "app/mlog/mlog.hpp"
#include "app/slicer/readers/reader/testing.hpp"
#include "app/slicer/renderer/engine.hpp"
#include "tests/support/artifacts.hpp"

namespace slc {
namespace {

namespace fs = std::filesystem;

struct Boundary {
  std::vector<std::pair<float, float>> points;
  uint32_t gaps = 0;
};

class SlcFile {
 public:
  // A text header whose terminator lies at byte 100, the reserved block and an empty sampling
  // table.
  SlcFile() {
    data_ = "-SLCVER 2.0 -UNIT MM";
    data_.resize(97, ' ');
    data_ += "\r\n\x1a";
    data_.append(256, '\0');
    data_ += '\0';
  }
  template <typename T>
  void Put(T v) {
    // Appends the value in the machine's own byte order, which the reader requires to be
    // little-endian.
    data_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void Layer(float z, const std::vector<Boundary>& boundaries) {
    Put(z);
    Put(uint32_t(boundaries.size()));
    for (const Boundary& b : boundaries) {
      Put(uint32_t(b.points.size()));
      Put(b.gaps);
      for (auto [x, y] : b.points) {
        Put(x);
        Put(y);
      }
      // Read as floats, these bytes are about 3.4e38, so gap entries mistaken for vertices would
      // ruin the bounding box.
      data_.append(size_t(b.gaps) * 8, '\x7f');
    }
  }
  // The reader takes a z value before it looks at the count, so the mark needs one too; the value
  // is ignored.
  void End() {
    Put(1.0f);
    Put(uint32_t(0xFFFFFFFF));
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// The cube of 10 mm with a square hole of 4 mm: outer boundary counter-clockwise (Y up), the
// hole clockwise, both closed by repeating their first point.
std::vector<Boundary> CubeLayer(uint32_t gaps = 0) {
  return {{{{-5, -5}, {5, -5}, {5, 5}, {-5, 5}, {-5, -5}}, gaps},
          {{{-2, -2}, {-2, 2}, {2, 2}, {2, -2}, {-2, -2}}, 0}};
}

class Slc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir = fs::temp_directory_path() / ("slc_test_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
  }
  void TearDown() override { fs::remove_all(dir); }

  std::unique_ptr<format::Options> Job(const std::string& data) {
    // Cleared for each job, so an image left by an earlier one cannot satisfy a check.
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
    const std::string path = (dir / "stack.slc").string();
    std::ofstream(path, std::ios::binary) << data;
    return reader::testing::Job(path, "slc", (dir / "out").string());
  }
  std::optional<testsupport::Image> Layer(int n) {
    return testsupport::DecodePngFile(dir / "out" / (std::to_string(n) + ".png"));
  }

  fs::path dir;
};

TEST_F(Slc, CubeWithASquareHole) {
  SlcFile f;
  f.Layer(0.1f, CubeLayer(2));  // gap entries change nothing
  f.Layer(0.2f, CubeLayer());
  f.End();
  auto o = Job(f.data());
  EXPECT_EQ(reader::testing::Run<SLC>(*o, "SLC"), std::make_pair(true, int64_t(2)));
  EXPECT_EQ(o->LayerCount, 2);
  EXPECT_EQ(o->Boundary->Xmin, -5);
  EXPECT_EQ(o->Boundary->Ymax, 5);
  for (int n = 1; n <= 2; ++n) {
    auto img = Layer(n);
    ASSERT_TRUE(img) << n;
    // 100 x 100 px less the 40 x 40 px hole. The tolerance of 280 is half a pixel along both
    // outlines, 400 + 160 px long.
    EXPECT_NEAR(double(img->Lit()), 10000 - 1600, 2 * (100 + 40));
    EXPECT_EQ(img->Red(200, 150), 0);  // the hole
    // 35 px from the centre lies between the hole's edge at 20 px and the outer edge at 50 px; 55
    // px is outside.
    EXPECT_EQ(img->Red(200 + 35, 150), 255);
    EXPECT_EQ(img->Red(200 + 55, 150), 0);
  }
  // Only layer 1 has gap entries, so equal images show that they are skipped.
  EXPECT_EQ(Layer(1)->rgba, Layer(2)->rgba);
  EXPECT_FALSE(fs::exists(dir / "out" / "3.png"));
}

TEST_F(Slc, StartLayerEmptyBoundariesAndTooManyVertices) {
  SlcFile f;
  f.Layer(0.1f, CubeLayer());
  f.Layer(0.2f, {{{}, 0}, CubeLayer()[0]});  // a boundary without vertices is skipped
  f.End();
  auto o = Job(f.data());
  o->StartLayer = 2;
  ASSERT_TRUE(reader::testing::Run<SLC>(*o, "SLC").first);
  EXPECT_FALSE(fs::exists(dir / "out" / "1.png"));
  // This layer has the outer square alone, hence the full 10000 px.
  EXPECT_NEAR(double(Layer(2)->Lit()), 10000, 400);

  SlcFile big;
  big.Layer(0.1f, CubeLayer());
  big.Put(0.2f);
  big.Put(uint32_t(1));
  // No vertex data follows, so this passes only if the limit is tested before the bytes left.
  big.Put(kMaxVertices + 1);
  big.Put(uint32_t(0));
  auto o2 = Job(big.data());
  EXPECT_FALSE(reader::testing::Run<SLC>(*o2, "SLC").first);
  EXPECT_NE(mlog::Log.Display().find("SLC Layer has too many points"), std::string::npos);
}

TEST_F(Slc, ACutFileKeepsItsCompleteLayersAndFails) {
  SlcFile f;
  f.Layer(0.1f, CubeLayer());
  f.Layer(0.2f, CubeLayer());
  f.Layer(0.3f, CubeLayer());
  // A layer takes 8 + 2 * (8 + 5 * 8) = 104 bytes, so the file shrinks from 357 + 3 * 104 = 669 to
  // 649 bytes and loses part of the last hole.
  const std::string cut = f.data().substr(0, f.data().size() - 20);  // inside layer 3
  auto o = Job(cut);
  EXPECT_FALSE(reader::testing::Run<SLC>(*o, "SLC").first);
  EXPECT_EQ(o->LayerCount, 2);
  EXPECT_TRUE(Layer(1) && Layer(2));
  EXPECT_FALSE(fs::exists(dir / "out" / "3.png"));
  EXPECT_NE(mlog::Log.Display().find("SLC file ends at byte " + std::to_string(cut.size())),
            std::string::npos);
}

TEST_F(Slc, HostileInputNeitherCrashesNorHangs) {
  SlcFile f;
  for (int i = 0; i < 3; ++i) f.Layer(0.1f * float(i + 1), CubeLayer(1));
  f.End();
  const std::string good = f.data();
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(9);
  for (int i = 0; i < 300; ++i) {
    std::string bad = good.substr(0, rng() % (good.size() + 1));
    for (int k = int(rng() % 6); k > 0 && !bad.empty(); --k) {
      // Hit the counts more often than the coordinates.
      const size_t at = bad.size() > 360 && rng() % 2 ? 356 + rng() % 40 : rng() % bad.size();
      if (at < bad.size()) bad[at] = char(rng());
    }
    auto o = Job(bad);
    (void)reader::testing::Run<SLC>(*o, "SLC");
    // Whatever the damage, the job must not be left marked as running.
    EXPECT_FALSE(o->Running);
  }
}

}  // namespace
}  // namespace slc
