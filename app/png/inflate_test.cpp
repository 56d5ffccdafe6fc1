// The layer inflater against the images our encoder compressed and against hand-made streams.
#include "app/png/inflate.hpp"

#include <gtest/gtest.h>
#include <isa-l/igzip_lib.h>

#include <cmath>
#include <cstring>
#include <random>

#include "app/png/decode.hpp"
#include "app/png/deflate_stream.hpp"
#include "app/png/encode.hpp"
#include "app/png/testing.hpp"

namespace png {
namespace {

using testing::Encode;

// The concatenated IDAT data of a PNG file.
std::vector<uint8_t> idatOf(const std::vector<uint8_t>& file) {
  std::vector<uint8_t> idat;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint8_t* c = &file[at];
    const size_t len = size_t(c[0]) << 24 | size_t(c[1]) << 16 | size_t(c[2]) << 8 | c[3];
    if (std::memcmp(c + 4, "IDAT", 4) == 0) idat.insert(idat.end(), c + 8, c + 8 + len);
    at += 12 + len;
  }
  return idat;
}

// Every way the encoder compresses (stored, fixed-table and dynamic blocks), images from empty to
// noise: every row handed out is the image's, every other row is zero; short or cut streams fail.
TEST(Inflate, RowsMatchTheImage) {
  constexpr int W = 100, H = 100;
  std::mt19937 rng(5);
  std::vector<RGBA> images;
  auto black = [&] {
    RGBA im{W, H, std::vector<uint8_t>(size_t(W) * H * 4, 0)};
    for (size_t i = 3; i < im.Pix.size(); i += 4) im.Pix[i] = 255;
    return im;
  };
  images.push_back(black());
  RGBA square = black();
  for (int y = 20; y < 70; ++y)
    for (int x = 10; x < 90; ++x) std::memset(&square.Pix[(size_t(y) * W + x) * 4], 255, 3);
  images.push_back(square);
  RGBA noise = black();
  for (size_t i = 0; i < noise.Pix.size(); ++i) noise.Pix[i] = i % 4 == 3 ? 255 : uint8_t(rng());
  images.push_back(noise);
  RGBA dot = black();
  dot.Pix[(size_t(H - 1) * W + W - 1) * 4 + 1] = 7;  // the very last byte of the stream
  images.push_back(dot);
  RGBA ramp = black();  // many distinct byte values
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < 3; ++c)
        ramp.Pix[(size_t(y) * W + x) * 4 + c] = uint8_t(x * (c + 3) + y * y);
  images.push_back(ramp);
  for (int level : {NoCompression, BestSpeed, DefaultCompression, BestCompression}) {
    for (size_t k = 0; k < images.size(); ++k) {
      SCOPED_TRACE(std::to_string(level) + " image " + std::to_string(k));
      const std::vector<uint8_t> idat = idatOf(Encode(images[k], level));
      std::vector<uint8_t> rows(size_t(H) * (1 + 3 * W), 0);
      ASSERT_TRUE(InflateRows({idat.data() + 2, idat.size() - 2}, 1 + 3 * W, H,
                              [&](size_t y, const uint8_t* line) {
                                std::memcpy(&rows[y * (1 + 3 * W)], line, 1 + 3 * W);
                              }));
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
          for (int c = 0; c < 3; ++c)
            ASSERT_EQ(rows[size_t(y) * (1 + 3 * W) + 1 + 3 * x + c],
                      images[k].Pix[(size_t(y) * W + x) * 4 + c]);
      EXPECT_FALSE(InflateRows({idat.data() + 2, idat.size() - 2}, 1 + 3 * W, H + 1,
                               [](size_t, const uint8_t*) {}));  // too short a stream
      EXPECT_FALSE(InflateRows({idat.data() + 2, idat.size() / 2}, 1 + 3 * W, H,
                               [](size_t, const uint8_t*) {}));  // cut
    }
  }
}

// A screen-sized layer like the renderer's: a large anti-aliased disc on black. Its blocks use
// code-length headers of every size.
TEST(Inflate, ScreenSizedDisc) {
  constexpr int w = 3840, h = 2400;
  for (double r : {900.0, 1123.4, 300.7}) {
    SCOPED_TRACE(r);
    png::RGBA im{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double d = std::hypot(x - w / 2.0 + 0.3, y - h / 2.0) - r;
        const uint8_t v = d <= -1 ? 255 : d >= 1 ? 0 : uint8_t((1 - d) / 2 * 255);
        uint8_t* p = &im.Pix[(size_t(y) * w + x) * 4];
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
      }
    const std::vector<uint8_t> file = Encode(im);
    const std::vector<uint8_t> idat = idatOf(file);
    const size_t stride = 1 + 3 * size_t(w);
    size_t mismatched = 0, handed = 0;
    ASSERT_TRUE(InflateRows({idat.data() + 2, idat.size() - 2}, stride, h,
                            [&](size_t y, const uint8_t* line) {
                              ++handed;
                              for (int x = 0; x < w; ++x)
                                mismatched += line[1 + 3 * x] != im.Pix[(y * w + x) * 4];
                            }));
    EXPECT_EQ(mismatched, 0u);
    EXPECT_LT(handed, size_t(h));  // blank rows stay in the decoder
  }
}

// Block headers land at every bit position: a fixed block of m 9-bit literals (value 200) is
// put before a compressor's stream, shifted bit by bit. One row a byte, so any length works.
TEST(Inflate, BlocksAtEveryBitOffset) {
  std::mt19937 rng(9);
  std::vector<uint8_t> data(200000);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = i % 5000 < 3000 ? 0 : uint8_t(rng() % 7 == 0 ? rng() : i / 97);
  for (int level : {0, 1, 2, 3}) {
    std::vector<uint8_t> raw(data.size() * 2 + 1024);
    DeflateStream stream(level);
    isal_zstream& z = stream.Z();
    z.end_of_stream = 1;
    z.next_in = data.data();
    z.avail_in = uint32_t(data.size());
    z.next_out = raw.data();
    z.avail_out = uint32_t(raw.size());
    ASSERT_EQ(isal_deflate(&z), COMP_OK);
    raw.erase(raw.begin() + std::ptrdiff_t(z.total_out), raw.end());
    for (int m = 0; m < 8; ++m) {
      SCOPED_TRACE(std::to_string(level) + " shift " + std::to_string(m));
      std::vector<uint8_t> in;
      uint64_t acc = 0;
      int n = 0;
      auto put = [&](uint32_t bits, int count) {
        acc |= uint64_t(bits) << n;
        n += count;
        for (; n >= 8; n -= 8, acc >>= 8) in.push_back(uint8_t(acc));
      };
      auto reversed = [](uint32_t code, int len) {
        uint32_t r = 0;
        for (int b = 0; b < len; ++b) r |= ((code >> b) & 1) << (len - 1 - b);
        return r;
      };
      put(0b010, 3);  // not final, fixed codes
      for (int k = 0; k < m; ++k) put(reversed(0x190 + 200 - 144, 9), 9);
      put(0, 7);  // end of block
      for (uint8_t b : raw) put(b, 8);
      if (n > 0) put(0, 8 - n);
      std::vector<uint8_t> out(size_t(m) + data.size(), 0);
      ASSERT_TRUE(
          InflateRows(in, 1, out.size(), [&](size_t y, const uint8_t* line) { out[y] = line[0]; }));
      EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + m));
      for (int k = 0; k < m; ++k) EXPECT_EQ(out[size_t(k)], 200);
    }
  }
}

}  // namespace
}  // namespace png
