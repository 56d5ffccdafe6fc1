#include "app/export/longer/longer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <random>
#include <tuple>

#include <bit>
#include <cstring>
#include <filesystem>

#include "app/export/binary/binary.hpp"
#include "app/export/binary/testing.hpp"
#include "app/export/longer/layout.hpp"
#include "app/export/printjob/testing.hpp"
#include "app/outfile/outfile.hpp"

namespace {

namespace fs = std::filesystem;

uint32_t u32(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
float f32(const std::string& s, size_t at) { return std::bit_cast<float>(u32(s, at)); }

TEST(Longer, RunsMatchTheKnownBytes) {
  EXPECT_EQ(longer::EncodeRuns(std::vector<uint8_t>(480, 0)), std::string("\x01\x0e\x00", 3));
  EXPECT_EQ(longer::EncodeRuns(std::vector<uint8_t>(20, 255)), "\xf1\xf4");
  EXPECT_EQ(longer::EncodeRuns(std::vector<uint8_t>(480 * 854, 0)),
            std::string("\x06\x04\x01\x04\x00", 5));
  // Greys that share their top nibble are one run.
  EXPECT_EQ(longer::EncodeRuns(std::vector<uint8_t>{0x80, 0x8F, 0x81}), "\x83");
  for (size_t n : {15u, 16u, 255u, 256u, 4095u, 4096u}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> pix(n, 0x77);
    pix.push_back(0);
    std::vector<uint8_t> out(pix.size());
    const std::string runs = longer::EncodeRuns(pix);
    ASSERT_TRUE(
        longer::DecodeRuns({reinterpret_cast<const uint8_t*>(runs.data()), runs.size()}, out));
    EXPECT_EQ(out[n - 1], 0x77);
    EXPECT_EQ(out[n], 0);
  }
}

class LongerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("longertest" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LongerFiles, BothModelsReadBackTheSameJob) {
  const printjob::testing::Held sample = printjob::testing::SampleJob(23, 37, 6);
  for (auto [format, key, model, z] : {std::tuple{longer::Format::Lgs, "lgs", 10u, 140.f},
                                       std::tuple{longer::Format::Lgs30, "lgs30", 30u, 170.f}}) {
    SCOPED_TRACE(key);
    const std::string path = (dir_ / (std::string("plate.") + key)).string();
    ASSERT_TRUE(longer::Write(sample, path, format, {}));
    const std::string b = *outfile::ReadWhole(path);
    EXPECT_EQ(b.substr(0, 8), "Longer3D");
    EXPECT_EQ(u32(b, 0x10), model);
    EXPECT_FLOAT_EQ(f32(b, 0x24), 37);  // rows, the long side of these portrait screens
    EXPECT_FLOAT_EQ(f32(b, 0x28), 23);  // row width
    EXPECT_FLOAT_EQ(f32(b, 0x30), 8000);
    EXPECT_FLOAT_EQ(f32(b, 0x94), z);
    EXPECT_EQ(u32(b, 0xA4), 6u);
    EXPECT_EQ(u32(b, 0xAC), 120u);
    EXPECT_EQ(u32(b, 0xB0), 150u);
    auto back = longer::Open(path, format);
    ASSERT_TRUE(back) << back.error().message();
    const printjob::Job& j = (*back)->Header();
    EXPECT_EQ(j.Width, 23);
    EXPECT_EQ(j.Height, 37);
    EXPECT_NEAR(j.ScreenX, 1.15f, 1e-5);
    EXPECT_EQ(j.BottomCount, 2);
    EXPECT_FLOAT_EQ(j.Bottom.LightOnTime, 50);
    EXPECT_FLOAT_EQ(j.Layers[5].Z, 0.3f);
    printjob::testing::ExpectSameLayers(sample, **back,
                                        [](uint8_t g) { return uint8_t((g >> 4) * 17); });
    EXPECT_FALSE(longer::Open(
        path, format == longer::Format::Lgs ? longer::Format::Lgs30 : longer::Format::Lgs));
  }
}

// A quarter turn clockwise: each corner marker lands where it should, on screens of both
// orientations, and four turns give the image back.
TEST(Longer, TurningMovesEveryCornerClockwise) {
  for (auto [w, h] : {std::pair<int64_t, int64_t>{5, 3}, {3, 5}, {130, 70}, {64, 136}, {16, 8}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    printjob::Grey in{w, h, std::vector<uint8_t>(size_t(w * h), 0)};
    for (size_t i = 0; i < in.Pix.size(); ++i) in.Pix[i] = uint8_t(i % 251);
    in.Pix[0] = 1;                    // top left
    in.Pix[size_t(w - 1)] = 2;        // top right
    in.Pix[size_t((h - 1) * w)] = 3;  // bottom left
    in.Pix[size_t(h * w - 1)] = 4;    // bottom right
    printjob::Grey out;
    longer::TurnClockwise(in, out);
    ASSERT_EQ(out.Width, h);
    ASSERT_EQ(out.Height, w);
    EXPECT_EQ(out.Pix[size_t(h - 1)], 1);        // top left → top right
    EXPECT_EQ(out.Pix[size_t(h * w - 1)], 2);    // top right → bottom right
    EXPECT_EQ(out.Pix[0], 3);                    // bottom left → top left
    EXPECT_EQ(out.Pix[size_t((w - 1) * h)], 4);  // bottom right → bottom left
    // Every pixel, by the definition (the fast path turns eight by eight).
    for (int64_t y = 0; y < w; ++y) {
      for (int64_t x = 0; x < h; ++x) {
        ASSERT_EQ(out.Pix[size_t(y * h + x)], in.Pix[size_t((h - 1 - x) * w + y)]) << x << "," << y;
      }
    }
    printjob::Grey again = out, tmp;
    for (int k = 0; k < 3; ++k) longer::TurnClockwise(again, tmp), again = tmp;
    EXPECT_EQ(again.Pix, in.Pix);
  }
}

// Turning runs (the writer's way, only lit pixels touched) gives what turning the image gives.
TEST(Longer, TurningRunsAgreesWithTurningTheImage) {
  std::mt19937 rng(5);
  // Mostly lit (turned as an image) and mostly dark (lit pixels sorted by column).
  for (auto [w, h, dark] : {std::tuple<int64_t, int64_t, int>{7, 3, 3},
                            {40, 25, 3},
                            {1, 9, 3},
                            {9, 1, 3},
                            {40, 25, 40},
                            {130, 70, 300}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(dark));
    printjob::Grey in{w, h, std::vector<uint8_t>(size_t(w * h), 0)};
    // Dark stretches crossing rows, lit blocks and greys.
    for (size_t i = 0; i < in.Pix.size(); ++i) {
      in.Pix[i] = (i / 5) % size_t(dark) != 1 ? 0 : rng() % 4 == 0 ? uint8_t(rng()) : 255;
    }
    printjob::Grey turned;
    longer::TurnClockwise(in, turned);
    printjob::Runs runs, out;
    printjob::RunsOf(in.Pix, w, h, runs);
    out.Add(7, 3);  // storage of an earlier layer, not added to
    longer::TurnClockwise(runs, out);
    EXPECT_EQ(out.Width, h);
    EXPECT_EQ(out.Height, w);
    EXPECT_EQ(printjob::PixelsOf(out), turned.Pix);
  }
}

// Landscape screens (the usual 16:10) are stored as the printers' portrait panels show them:
// rows of the short side, long side first in the header, read back turned.
TEST_F(LongerFiles, LandscapeJobsAreStoredWithRowsOfTheShortSide) {
  const printjob::testing::Held sample = printjob::testing::SampleJob(48, 30, 4);
  const std::string path = (dir_ / "wide.lgs").string();
  ASSERT_TRUE(longer::Write(sample, path, longer::Format::Lgs, {}));
  const std::string b = *outfile::ReadWhole(path);
  EXPECT_FLOAT_EQ(f32(b, 0x24), 48);  // rows
  EXPECT_FLOAT_EQ(f32(b, 0x28), 30);  // row width
  auto back = longer::Open(path, longer::Format::Lgs);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ((*back)->Header().Width, 30);
  EXPECT_EQ((*back)->Header().Height, 48);
  EXPECT_FLOAT_EQ((*back)->Header().ScreenX, sample.Header().ScreenY);
  std::vector<printjob::Grey> turned;
  for (size_t i = 0; i < 4; ++i) {
    printjob::Grey t;
    longer::TurnClockwise(*sample.LayerImage(i), t);
    turned.push_back(t);
  }
  const printjob::testing::Held want(sample.Header(), turned);
  printjob::testing::ExpectSameLayers(want, **back,
                                      [](uint8_t g) { return uint8_t((g >> 4) * 17); });
}

TEST_F(LongerFiles, HostileFilesAreRefusedOrReadSafely) {
  const printjob::testing::Held sample = printjob::testing::SampleJob(7, 19, 4);
  const std::string path = (dir_ / "good.lgs").string();
  ASSERT_TRUE(longer::Write(sample, path, longer::Format::Lgs, {}));
  printjob::testing::Mutate(
      *outfile::ReadWhole(path), (dir_ / "bad").string(), 200,
      [](const std::string& p) { return longer::Open(p, longer::Format::Lgs); });
}

// The header is one table that the writer and the reader both walk: its size and the offsets of
// fields the reader relies on are the format's own, and every field reads back what it wrote.
TEST(Longer, HeaderTableHasTheFormatsSizeAndOffsets) {
  using namespace longer::detail;
  EXPECT_EQ(kHeaderSize, 180u);
  const std::pair<const char*, uint32_t> offsets[] = {
      {"PrinterModel", 0x10}, {"Resolution1", 0x24},     {"LayerHeight", 0x2C},
      {"BottomHeight", 0x44}, {"BottomLiftSpeed", 0x5C}, {"MachineZ", 0x94},
      {"LayerCount", 0xA4},   {"PreviewSizeY", 0xB0},
  };
  for (const auto& [field, at] : offsets)
    EXPECT_EQ(binary::OffsetOf<Header>(kHeader, field), at) << field;
  binary::testing::ExpectRoundTrip<Header>(kHeader);
}

}  // namespace
