/*
 * Checks the Photon Workshop writer and reader at three levels: the checksum and run encoder
 * against fixed byte strings, whole files written to a temporary directory and read back, and the
 * layout tables against fixed sizes and offsets. The file tests run once per format on a generated
 * sample job. Raw offsets are checked beside the read-back because a mistake shared by writer and
 * reader would cancel out there.
 */
#include "app/export/anycubic/anycubic.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <filesystem>

#include "app/export/anycubic/layout.hpp"
#include "app/export/binary/binary.hpp"
#include "app/export/binary/testing.hpp"
#include "app/export/printjob/testing.hpp"
#include "app/outfile/outfile.hpp"

namespace {

namespace fs = std::filesystem;

// Copies in host byte order, so the checks expect a little-endian machine; memcpy avoids any
// alignment demand on the offset.
uint32_t u32(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
float f32(const std::string& s, size_t at) { return std::bit_cast<float>(u32(s, at)); }

TEST(Anycubic, ChecksumAndRunsMatchTheKnownValues) {
  auto crc = [](std::string_view s) {
    return anycubic::Crc16({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  };
  EXPECT_EQ(crc(""), 0x0000);
  EXPECT_EQ(crc("\x0f\xff"), 0x78C1);
  // The length is given because the string starts with a NUL byte, which would otherwise end it.
  EXPECT_EQ(crc(std::string("\x00\xc8", 2)), 0x1100);
  EXPECT_EQ(crc("123456789"), 0x3740);
  // 1440 is 0x5A0: colour 0 and the run's 5 share the first byte, A0 is the second.
  EXPECT_EQ(anycubic::EncodePw0(std::vector<uint8_t>(1440, 0)), std::string("\x05\xa0", 2));
  // One pixel more than a 12-bit run can hold, so a second run of 1 follows.
  EXPECT_EQ(anycubic::EncodePw0(std::vector<uint8_t>(4096, 255)),
            std::string("\xff\xff\xf0\x01", 4));
}

// Gives each test a directory named after the process id, so test processes running at the same
// time do not share files.
class AnycubicFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("anycubictest" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(AnycubicFiles, BothFormatsReadBackTheSameJob) {
  const printjob::testing::Held sample = printjob::testing::SampleJob(37, 23, 6);
  for (auto [format, key] :
       {std::pair{anycubic::Format::Pws, "pws"}, std::pair{anycubic::Format::Pw0, "pw0"}}) {
    SCOPED_TRACE(key);
    const std::string path = (dir_ / (std::string("plate.") + key)).string();
    ASSERT_TRUE(anycubic::Write(sample, path, format, {}));
    const std::string b = *outfile::ReadWhole(path);
    EXPECT_EQ(b.substr(0, 12), std::string("ANYCUBIC\0\0\0\0", 12));
    EXPECT_EQ(u32(b, 0x0C), 1u);
    EXPECT_EQ(u32(b, 0x10), 4u);
    EXPECT_EQ(u32(b, 0x14), 0x30u);
    EXPECT_EQ(u32(b, 0x1C), 0x90u);
    EXPECT_EQ(b.substr(0x30, 6), "HEADER");
    EXPECT_EQ(u32(b, 0x3C), 80u);
    EXPECT_FLOAT_EQ(f32(b, 0x40), 50.0f);  // µm per pixel
    EXPECT_FLOAT_EQ(f32(b, 0x54), 2.0f);   // bottom layers, as a float
    EXPECT_FLOAT_EQ(f32(b, 0x5C), 1.0f);   // lift speed, mm/s
    EXPECT_EQ(b.substr(0x90, 7), "PREVIEW");
    // The length counts what follows it: three 4-byte fields and two bytes per pixel.
    EXPECT_EQ(u32(b, 0x9C), 12u + 224 * 168 * 2);
    EXPECT_EQ(u32(b, 0xA0), 224u);
    EXPECT_EQ(u32(b, 0xA4), 42u);
    EXPECT_EQ(u32(b, 0xA8), 168u);
    const uint32_t layerDef = u32(b, 0x24);
    // 0xAC is 48 + 96 + 28, the mark, the header and the preview's head; the pixels come on top.
    EXPECT_EQ(layerDef, 0xACu + 224 * 168 * 2);
    EXPECT_EQ(b.substr(layerDef, 8), "LAYERDEF");
    EXPECT_EQ(u32(b, layerDef + 12), 4u + 32 * 6);
    EXPECT_EQ(u32(b, 0x2C), layerDef + 20 + 32 * 6);
    EXPECT_EQ(u32(b, layerDef + 20), u32(b, 0x2C));  // first layer right after the table
    auto back = anycubic::Open(path, format);
    ASSERT_TRUE(back) << back.error().message();
    const printjob::Job& j = (*back)->Header();
    EXPECT_EQ(j.Width, 37);
    EXPECT_FLOAT_EQ(j.ScreenX, 1.85f);
    // The file has one pixel size for both directions: 23 pixels of 50 µm make 1.15 mm.
    EXPECT_FLOAT_EQ(j.ScreenY, 1.15f);
    EXPECT_EQ(j.BottomCount, 2);
    EXPECT_FLOAT_EQ(j.Normal.LiftSpeed, 60);
    // Stored as 2.5 mm/s and multiplied by 60 again on reading.
    EXPECT_FLOAT_EQ(j.Normal.RetractSpeed, 150);
    EXPECT_EQ(j.Tiny.Width, 224);
    for (size_t i = 0; i < 6; ++i) {
      // Heights are rebuilt by adding up float thicknesses, hence the tolerance; exposure times
      // are stored unscaled and must match exactly.
      EXPECT_NEAR(j.Layers[i].Z, sample.Header().Layers[i].Z, 1e-5);
      EXPECT_EQ(j.Layers[i].Exposure.LightOnTime, sample.Header().Layers[i].Exposure.LightOnTime);
    }
    // Both formats are written bilevel, so the sample's greys are cut at 128 before comparing.
    printjob::testing::ExpectSameLayers(sample, **back,
                                        [](uint8_t g) { return uint8_t(g >= 128 ? 255 : 0); });
  }
}

TEST_F(AnycubicFiles, HostileFilesAreRefusedOrReadSafely) {
  const printjob::testing::Held sample = printjob::testing::SampleJob(19, 7, 4);
  for (auto [format, key] :
       {std::pair{anycubic::Format::Pws, "pws"}, std::pair{anycubic::Format::Pw0, "pw0"}}) {
    SCOPED_TRACE(key);
    const std::string path = (dir_ / (std::string("good.") + key)).string();
    ASSERT_TRUE(anycubic::Write(sample, path, format, {}));
    // The format is bound into the callback because Open cannot learn it from the file.
    printjob::testing::Mutate(*outfile::ReadWhole(path), (dir_ / "bad").string(), 150,
                              [format](const std::string& p) { return anycubic::Open(p, format); });
  }
}

// Each layout is one table that the writer and the reader both walk: its size and the offsets of
// fields the reader relies on are the format's own, and every field reads back what it wrote.
TEST(Anycubic, LayoutTablesHaveTheFormatsSizesAndOffsets) {
  using namespace anycubic::detail;
  EXPECT_EQ(kMarkSize, 48u);
  // Reserved fields count towards an offset: 12 bytes of name, five 4-byte fields around two gaps
  // of 4, less the address itself, make 36.
  EXPECT_EQ(binary::OffsetOf<Mark>(kMark, "LayerDefAddress"), 0x24u);
  EXPECT_EQ(kHeaderSize, 16u + 80u);
  EXPECT_EQ(binary::OffsetOf<Header>(kHeader, "AntiAliasing"), 16u + 0x28u);
  EXPECT_EQ(binary::OffsetOf<Header>(kHeader, "PrintTime"), 16u + 0x44u);
  EXPECT_EQ(kPreviewHeadSize, 28u);
  EXPECT_EQ(binary::OffsetOf<PreviewHead>(kPreviewHead, "Height"), 24u);
  EXPECT_EQ(kLayerDefHeadSize, 20u);
  EXPECT_EQ(kRecordSize, 32u);
  // OffsetOf returns the whole record size for an unknown name, so a renamed field would show up
  // here as 32.
  EXPECT_EQ(binary::OffsetOf<Record>(kRecord, "NonZeroPixelCount"), 24u);
  binary::testing::ExpectRoundTrip<Mark>(kMark);
  binary::testing::ExpectRoundTrip<Header>(kHeader);
  binary::testing::ExpectRoundTrip<PreviewHead>(kPreviewHead);
  binary::testing::ExpectRoundTrip<LayerDefHead>(kLayerDefHead);
  binary::testing::ExpectRoundTrip<Record>(kRecord);
}

}  // namespace
