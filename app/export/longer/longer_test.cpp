#include "app/export/longer/longer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <filesystem>

#include "app/export/printjob/testing.hpp"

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
  EXPECT_EQ(longer::EncodeRuns(std::vector<uint8_t>(480 * 854, 0)), std::string("\x06\x04\x01\x04\x00", 5));
  // Greys that share their top nibble are one run.
  EXPECT_EQ(longer::EncodeRuns(std::vector<uint8_t>{0x80, 0x8F, 0x81}), "\x83");
  for (size_t n : {15u, 16u, 255u, 256u, 4095u, 4096u}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> pix(n, 0x77);
    pix.push_back(0);
    std::vector<uint8_t> out(pix.size());
    const std::string runs = longer::EncodeRuns(pix);
    ASSERT_TRUE(longer::DecodeRuns({reinterpret_cast<const uint8_t*>(runs.data()), runs.size()}, out));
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
  const printjob::Held sample = printjob::SampleJob(23, 37, 6);
  for (auto [format, key, model, z] : {std::tuple{longer::Format::Lgs, "lgs", 10u, 140.f},
                                       std::tuple{longer::Format::Lgs30, "lgs30", 30u, 170.f}}) {
    SCOPED_TRACE(key);
    const std::string path = (dir_ / (std::string("plate.") + key)).string();
    ASSERT_TRUE(longer::Write(sample, path, format, {}));
    const std::string b = *printjob::ReadFile(path);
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
    printjob::testing::ExpectSameLayers(sample, **back, [](uint8_t g) { return uint8_t((g >> 4) * 17); });
    EXPECT_FALSE(longer::Open(path, format == longer::Format::Lgs ? longer::Format::Lgs30 : longer::Format::Lgs));
  }
}

TEST_F(LongerFiles, HostileFilesAreRefusedOrReadSafely) {
  const printjob::Held sample = printjob::SampleJob(7, 19, 4);
  const std::string path = (dir_ / "good.lgs").string();
  ASSERT_TRUE(longer::Write(sample, path, longer::Format::Lgs, {}));
  printjob::testing::Mutate(*printjob::ReadFile(path), (dir_ / "bad").string(), 200,
                            [](const std::string& p) { return longer::Open(p, longer::Format::Lgs); });
}

}  // namespace
