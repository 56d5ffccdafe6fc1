#include "app/export/printjob/printjob.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace {

TEST(PrintJob, OrderedConsumesInLayerOrderWithFewLayersWaiting) {
  std::atomic<int> inFlight = 0, most = 0;
  std::vector<size_t> seen;
  auto r = printjob::Ordered(
      200, 2,
      [&](size_t i) -> status::Result<std::string> {
        const int now = ++inFlight;
        most = std::max(most.load(), now);
        return std::to_string(i);
      },
      [&](size_t i, std::string& bytes) -> status::Result<> {
        EXPECT_EQ(bytes, std::to_string(i));
        seen.push_back(i);
        --inFlight;
        return {};
      });
  ASSERT_TRUE(r);
  ASSERT_EQ(seen.size(), 200u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);
  EXPECT_LE(most.load(), 5);
}

TEST(PrintJob, OrderedAnswersTheFirstFailureInOrder) {
  size_t consumed = 0;
  auto r = printjob::Ordered(
      50, 2,
      [](size_t i) -> status::Result<std::string> {
        if (i == 7 || i == 9) return std::unexpected(printjob::LayerError(i, "broken"));
        return std::string("x");
      },
      [&](size_t, std::string&) -> status::Result<> { return ++consumed, status::Result<>(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Layer 8: broken");
  EXPECT_EQ(consumed, 7u);
}

TEST(PrintJob, GreyPNGDecodesToTheSamePixels) {
  printjob::Grey g{7, 3, {}};
  for (int i = 0; i < 21; ++i) g.Pix.push_back(uint8_t(i * 12));
  auto png = printjob::EncodeGreyPNG(g);
  ASSERT_TRUE(png);
  auto config = png::DecodeConfig({reinterpret_cast<const uint8_t*>(png->data()), png->size()});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->ColorType, 0);
  EXPECT_EQ(config->BitDepth, 8);
  auto back = printjob::DecodeGreyPNG({reinterpret_cast<const uint8_t*>(png->data()), png->size()});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Width, 7);
  EXPECT_EQ(back->Pix, g.Pix);
}

TEST(PrintJob, ViewReadsPastTheEndAsZeroAndBad) {
  const uint8_t b[] = {1, 2, 3, 4, 5};
  printjob::View v(b);
  EXPECT_EQ(v.U32(1), 0x05040302u);
  EXPECT_TRUE(v.Ok());
  EXPECT_EQ(v.U32(2), 0u);
  EXPECT_FALSE(v.Ok());
  printjob::View w(b);
  EXPECT_EQ(w.Str(5, 0), "");
  EXPECT_EQ(w.Str(4, 2), "");
  EXPECT_FALSE(w.Ok());
}

TEST(PrintJob, OutFileAppearsOnlyWhenCommitted) {
  const auto dir = std::filesystem::temp_directory_path() / ("jobtest" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "a.ctb").string();
  {
    auto f = printjob::OutFile::Create(path);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write("half"));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  auto f = printjob::OutFile::Create(path);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->Write("whole"));
  ASSERT_TRUE((*f)->WriteAt(0, "W"));
  ASSERT_TRUE((*f)->Commit());
  EXPECT_EQ(*printjob::ReadFile(path), "Whole");
  std::filesystem::remove_all(dir);
}

}  // namespace
