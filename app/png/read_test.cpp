#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "app/png/decode.hpp"
#include "app/png/encode.hpp"
#include "app/png/testing.hpp"

namespace png {
namespace {

using testing::Encode;

// A w × h layer on `bg`: a white disc with a grey edge and a coloured stripe.
RGBA layer(int w, int h, std::array<uint8_t, 3> bg) {
  RGBA im{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &im.Pix[(size_t(y) * w + x) * 4];
      const double d = std::hypot(x - w / 2.0, y - h / 2.0) - h / 4.0;
      if (d < 0) {
        p[0] = p[1] = p[2] = 255;
      } else if (d < 2) {
        p[0] = p[1] = p[2] = uint8_t(128 - 50 * d);
      } else {
        std::memcpy(p, bg.data(), 3);
      }
      if (y == 3 && x > 5 && x < 20) p[0] = 200, p[1] = 10, p[2] = 90;
      p[3] = 255;
    }
  return im;
}

uint8_t luma(const uint8_t* p) { return uint8_t((77 * p[0] + 150 * p[1] + 29 * p[2] + 128) >> 8); }

// Our files and files of another encoder (a grey PNG, filtered rows) read the same as the
// general decoder reads them; what is not a PNG fails.
TEST(Read, DecodeLayerMatchesTheGeneralDecoder) {
  const RGBA im = layer(64, 48, {0, 0, 0});
  for (int level : {NoCompression, BestSpeed, DefaultCompression, BestCompression}) {
    SCOPED_TRACE(level);
    const std::vector<uint8_t> file = Encode(im, level);
    auto rgba = DecodeLayer(file);
    ASSERT_TRUE(rgba) << rgba.error().message();
    EXPECT_EQ(rgba->Width, 64);
    EXPECT_EQ(rgba->Height, 48);
    EXPECT_EQ(rgba->Pix, im.Pix);
    auto grey = DecodeLayerGrey(file);
    ASSERT_TRUE(grey) << grey.error().message();
    ASSERT_EQ(grey->Pix.size(), size_t(64 * 48));
    for (size_t i = 0; i < grey->Pix.size(); ++i) ASSERT_EQ(grey->Pix[i], luma(&im.Pix[4 * i]));
  }
  // A 2 × 2 grey PNG with Sub-filtered rows (zlib level 0): 10, 30 / 200, 255.
  const std::vector<uint8_t> other = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
      0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x00, 0x00, 0x00, 0x00, 0x57,
      0xdd, 0x52, 0xf8, 0x00, 0x00, 0x00, 0x11, 0x49, 0x44, 0x41, 0x54, 0x78, 0x01, 0x01, 0x06,
      0x00, 0xf9, 0xff, 0x01, 0x0a, 0x14, 0x01, 0xc8, 0x37, 0x02, 0x58, 0x01, 0x20, 0xff, 0x5d,
      0x92, 0x5e, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  auto general = Decode(other);
  ASSERT_TRUE(general) << general.error().message();
  auto rgba = DecodeLayer(other);
  ASSERT_TRUE(rgba) << rgba.error().message();
  EXPECT_EQ(rgba->Pix, general->Pix);
  auto grey = DecodeLayerGrey(other);
  ASSERT_TRUE(grey) << grey.error().message();
  EXPECT_EQ(grey->Pix, (std::vector<uint8_t>{10, 30, 200, 255}));
  const std::vector<uint8_t> text = {'n', 'o', 't', ' ', 'a', ' ', 'P', 'N', 'G'};
  EXPECT_FALSE(DecodeLayer(text));
  EXPECT_FALSE(DecodeLayerGrey(text));
}

// Damaged files of our own fail cleanly or decode to an image of the declared size.
TEST(Read, DamagedFilesFailCleanly) {
  const std::vector<uint8_t> file = Encode(layer(64, 48, {0, 0, 0}));
  for (size_t cut : {file.size() / 2, file.size() - 20, size_t(40)}) {
    SCOPED_TRACE(cut);
    const std::vector<uint8_t> shorter(file.begin(), file.begin() + std::ptrdiff_t(cut));
    EXPECT_FALSE(DecodeLayer(shorter));
    EXPECT_FALSE(ReadOwnRows(shorter, 64, 48, true, [](int64_t, const uint8_t*) {}));
  }
  std::mt19937 rng(4);
  for (int flip = 0; flip < 40; ++flip) {
    std::vector<uint8_t> bad = file;
    bad[33 + rng() % (bad.size() - 33 - 12)] ^= uint8_t(1 + rng() % 255);
    auto rgba = DecodeLayer(bad);
    if (rgba) {
      EXPECT_EQ(rgba->Pix.size(), size_t(rgba->Width * rgba->Height * 4));
    }
  }
}

// Rows come in order with the image's bytes; with skipBlack only black rows are left out. A file
// of another size is refused.
TEST(Read, OwnRowsSkipOnlyBlackRows) {
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    const RGBA im = layer(80, 60, {0, 0, 0});
    const std::vector<uint8_t> file = Encode(im);
    std::vector<uint8_t> rgb(size_t(80) * 60 * 3, 0);
    int64_t last = -1, handed = 0;
    ASSERT_TRUE(ReadOwnRows(file, 80, 60, skip, [&](int64_t y, const uint8_t* row) {
      EXPECT_GT(y, last);
      last = y;
      ++handed;
      std::memcpy(&rgb[size_t(y) * 80 * 3], row, 80 * 3);
    }));
    for (size_t i = 0; i < size_t(80 * 60); ++i)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(rgb[3 * i + size_t(c)], im.Pix[4 * i + size_t(c)]);
    if (skip) {
      EXPECT_LT(handed, 60);
    } else {
      EXPECT_EQ(handed, 60);
    }
    EXPECT_FALSE(ReadOwnRows(file, 81, 60, skip, [](int64_t, const uint8_t*) {}));
  }
}

TEST(Read, ContentBoxIsTheBoxOfOtherPixels) {
  const std::array<uint8_t, 3> bg{0, 0, 40};
  RGBA im = layer(64, 48, bg);
  const Box b = ContentBox(im.Pix, 64, 48, bg);
  EXPECT_EQ(b.X0, 6);  // the stripe
  EXPECT_EQ(b.Y0, 3);
  EXPECT_GT(b.X1, 32 + 12);  // the disc and its edge
  EXPECT_LT(b.X1, 64);
  EXPECT_GT(b.Y1, 24 + 12);
  EXPECT_LT(b.Y1, 48);
  for (size_t i = 0; i < im.Pix.size(); i += 4) std::memcpy(&im.Pix[i], bg.data(), 3);
  EXPECT_TRUE(ContentBox(im.Pix, 64, 48, bg).Empty());
  im.Pix[(size_t(47) * 64 + 63) * 4 + 3] = 0;  // alpha counts
  const Box corner = ContentBox(im.Pix, 64, 48, bg);
  EXPECT_EQ(corner.X0, 63);
  EXPECT_EQ(corner.Y0, 47);
  EXPECT_EQ(corner.X1, 64);
  EXPECT_EQ(corner.Y1, 48);
}

TEST(Read, ReadFileFailsForAMissingFile) { EXPECT_FALSE(ReadFile("/nonexistent/none.png")); }

}  // namespace
}  // namespace png
