#include "app/png/decode.hpp"
#include "app/png/deflate.hpp"
#include "app/png/deflate_stream.hpp"
#include "app/png/encode.hpp"
#include "app/png/mask.hpp"

#include <gtest/gtest.h>
#include <isa-l/crc.h>
#include <png.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "app/png/testing.hpp"

namespace {

class MemWriter : public png::Writer {
 public:
  status::Result<> Write(std::span<const uint8_t> b) override {
    if (failAfter >= 0 && int64_t(out.size() + b.size()) > failAfter) {
      ++failures;
      return status::Fail("disk full");
    }
    out.insert(out.end(), b.begin(), b.end());
    return {};
  }
  std::vector<uint8_t> out;
  int64_t failAfter = -1;
  int failures = 0;
};

// Decodes with libpng (independent of both our encoder and libspng) as 8-bit RGBA.
struct Decoded {
  bool ok = false;
  uint32_t format = 0;
  png::RGBA img;
};
Decoded refDecode(const std::vector<uint8_t>& data) {
  Decoded d;
  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&im, data.data(), data.size())) return d;
  d.format = im.format;
  im.format = PNG_FORMAT_RGBA;
  d.img.Width = im.width;
  d.img.Height = im.height;
  d.img.Pix.resize(PNG_IMAGE_SIZE(im));
  d.ok = png_image_finish_read(&im, nullptr, d.img.Pix.data(), 0, nullptr) != 0;
  return d;
}

png::RGBA noise(int64_t w, int64_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  png::RGBA img{w, h, std::vector<uint8_t>(size_t(w * h * 4))};
  for (auto& b : img.Pix) b = uint8_t(rng());
  return img;
}

// A mask-like image: black with a white disc and a soft edge.
png::RGBA disc(int64_t w, int64_t h) {
  png::RGBA img{w, h, std::vector<uint8_t>(size_t(w * h * 4))};
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      double d = std::hypot(x - w / 2.0, y - h / 2.0) - h / 3.0;
      uint8_t v = d < 0 ? 255 : d < 1 ? uint8_t(255 * (1 - d)) : 0;
      uint8_t* p = &img.Pix[size_t(4 * (y * w + x))];
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  return img;
}

void expectRGBEqual(const png::RGBA& got, const png::RGBA& want) {
  ASSERT_EQ(got.Width, want.Width);
  ASSERT_EQ(got.Height, want.Height);
  for (size_t i = 0; i < want.Pix.size(); i += 4) {
    ASSERT_EQ(0, std::memcmp(&got.Pix[i], &want.Pix[i], 3)) << "pixel " << i / 4;
    ASSERT_EQ(got.Pix[i + 3], 255) << "pixel " << i / 4;
  }
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

TEST(Png, OneRedPixelIsTruecolour) {
  png::RGBA img{1, 1, {255, 0, 0, 255}};
  MemWriter w;
  ASSERT_TRUE(png::Encoder{}.Encode(w, img));
  auto d = refDecode(w.out);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.format, uint32_t(PNG_FORMAT_RGB));  // colour, no alpha
  EXPECT_EQ(d.img.Pix, (std::vector<uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(w.out[8 + 8 + 9], 2);  // IHDR colour type
}

TEST(Png, TransparentPixelKeepsColourAndLosesAlpha) {
  png::RGBA img{2, 1, {10, 20, 30, 0, 1, 2, 3, 128}};
  MemWriter w;
  ASSERT_TRUE(png::Encoder{}.Encode(w, img));
  auto d = refDecode(w.out);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.img.Pix, (std::vector<uint8_t>{10, 20, 30, 255, 1, 2, 3, 255}));
}

TEST(Png, RefusesBadSizes) {
  struct Case {
    int64_t w, h;
    const char* text;
  } cases[] = {
      {0, 5, "png: invalid format: invalid image size: 0x5"},
      {5, 0, "png: invalid format: invalid image size: 5x0"},
      {-1, 5, "png: invalid format: invalid image size: -1x5"},
      {4294967296, 1, "png: invalid format: invalid image size: 4294967296x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MemWriter w;
    std::vector<uint8_t> pix(16);
    auto r = png::Encoder{}.Encode(w, png::View(pix, c.w, c.h));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_TRUE(w.out.empty());
  }
  MemWriter w;
  std::vector<uint8_t> pix(15);
  EXPECT_FALSE(png::Encoder{}.Encode(w, png::View(pix, 2, 2)));
}

// Every level, on incompressible and on mask-like content, decodes to the same pixels with libpng
// and with our decoder; the stream is signature, IHDR, IDATs of 32768 bytes but the last, IEND.
TEST(Png, RoundTripsAtEveryLevel) {
  for (int level :
       {png::DefaultCompression, png::NoCompression, png::BestSpeed, png::BestCompression}) {
    for (const auto& img : {noise(301, 203, 7), disc(640, 480), noise(1, 3000, 9)}) {
      SCOPED_TRACE(testing::Message()
                   << "level " << level << " size " << img.Width << "x" << img.Height);
      MemWriter w;
      ASSERT_TRUE(png::Encoder{level}.Encode(w, img));
      auto d = refDecode(w.out);
      ASSERT_TRUE(d.ok);
      expectRGBEqual(d.img, img);
      auto ours = png::Decode(w.out);
      ASSERT_TRUE(ours) << ours.error().message();
      expectRGBEqual(*ours, img);

      ASSERT_EQ(0, std::memcmp(w.out.data(), png::Signature, 8));
      std::vector<std::pair<std::string, uint32_t>> chunks;
      for (size_t at = 8; at + 12 <= w.out.size();) {
        uint32_t len = be32(&w.out[at]);
        chunks.emplace_back(std::string(reinterpret_cast<char*>(&w.out[at + 4]), 4), len);
        at += 12 + len;
      }
      ASSERT_GE(chunks.size(), 3u);
      EXPECT_EQ(chunks.front(), (std::pair<std::string, uint32_t>{"IHDR", 13}));
      EXPECT_EQ(chunks.back(), (std::pair<std::string, uint32_t>{"IEND", 0}));
      for (size_t i = 1; i + 1 < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].first, "IDAT");
        if (i + 2 < chunks.size()) {
          EXPECT_EQ(chunks[i].second, 32768u);
        }
      }
    }
  }
}

// `background` with noise inside `box`.
png::RGBA noiseIn(int64_t w, int64_t h, png::Box box, std::array<uint8_t, 4> background,
                  uint32_t seed) {
  std::mt19937 rng(seed);
  png::RGBA img{w, h, std::vector<uint8_t>(size_t(w * h * 4))};
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* p = &img.Pix[size_t(4 * (y * w + x))];
      const bool inside = x >= box.X0 && x < box.X1 && y >= box.Y0 && y < box.Y1;
      for (int c = 0; c < 3; ++c) p[c] = inside ? uint8_t(rng()) : background[size_t(c)];
      p[3] = 255;
    }
  return img;
}

// Declaring where the background is only saves reading it: the stream is the same, byte for byte.
TEST(Png, ContentBoxGivesTheSameStream) {
  const int64_t w = 701, h = 409;  // blocks of rows and IDAT chunks end mid-row
  const std::vector<png::Box> boxes = {{0, 0, w, h},     {100, 50, 300, 60}, {0, 200, w, 201},
                                       {5, 0, 6, h},     {-10, -5, 20, 9},   {650, 400, 900, 900},
                                       {30, 30, 30, 90}, {0, 0, 0, 0}};
  const std::array<uint8_t, 4> backgrounds[] = {{10, 20, 30, 255}, {0, 0, 0, 255}};
  for (int level : {png::DefaultCompression, png::NoCompression, png::BestCompression}) {
    for (const auto& box : boxes) {
      for (const auto& background : backgrounds) {
        SCOPED_TRACE(testing::Message()
                     << "level " << level << " box " << box.X0 << "," << box.Y0 << "-" << box.X1
                     << "," << box.Y1 << " background " << int(background[0]));
        const png::RGBA img = noiseIn(w, h, box, background, 3);
        // One compressor slot for every stream compared: the same rows then give the same bytes.
        MemWriter plain, hinted;
        png::View whole(img);
        whole.Slot = 1;
        ASSERT_TRUE(png::Encoder{level}.Encode(plain, whole));
        png::View v(img);
        v.Content = box;
        v.Background = background;
        v.Slot = 1;
        ASSERT_TRUE(png::Encoder{level}.Encode(hinted, v));
        EXPECT_EQ(plain.out, hinted.out);
        // The same from a buffer of the box's pixels only, when the box lies in the image.
        if (box.X0 >= 0 && box.Y0 >= 0 && box.X1 <= w && box.Y1 <= h) {
          std::vector<uint8_t> pix;
          for (int64_t y = box.Y0; y < box.Y1; ++y)
            pix.insert(pix.end(), &img.Pix[size_t(4 * (y * w + box.X0))],
                       &img.Pix[size_t(4 * (y * w + box.X1))]);
          png::View only(pix, w, h);
          only.Content = box;
          only.Background = background;
          only.ContentOnly = true;
          only.Slot = 1;
          MemWriter boxed;
          ASSERT_TRUE(png::Encoder{level}.Encode(boxed, only));
          EXPECT_EQ(plain.out, boxed.out);
        } else {
          png::View only(img);
          only.Content = box;
          only.ContentOnly = true;
          MemWriter refused;
          EXPECT_FALSE(png::Encoder{level}.Encode(refused, only));
        }
        auto d = refDecode(hinted.out);  // libpng checks the Adler-32 trailer
        ASSERT_TRUE(d.ok);
        expectRGBEqual(d.img, img);
      }
    }
  }
}

// A mask applied while packing gives the stream of the image masked beforehand, for whole images,
// content boxes and content-only buffers, with masks that stop part-way through a row.
// Tall images have whole runs of background rows above and below the content, copied from one
// compressed run: the stream still decodes to the image (libpng checks the checksum) and stays
// about as small as the stream of every row.
TEST(Png, BackgroundRunsDecodeToTheImage) {
  const int64_t w = 2000, h = 700;  // 174 rows a run
  const std::vector<png::Box> boxes = {
      {300, 400, 900, 450}, {0, 0, w, 10}, {0, 690, w, h}, {0, 0, 0, 0}, {7, 348, 9, 522}};
  const std::array<uint8_t, 4> backgrounds[] = {{0, 0, 0, 255}, {10, 20, 30, 255}};
  for (int level : {png::DefaultCompression, png::BestSpeed, png::BestCompression}) {
    for (const auto& box : boxes) {
      for (const auto& background : backgrounds) {
        SCOPED_TRACE(testing::Message()
                     << "level " << level << " box " << box.X0 << "," << box.Y0 << "-" << box.X1
                     << "," << box.Y1 << " background " << int(background[0]));
        const png::RGBA img = noiseIn(w, h, box, background, 5);
        png::View v(img);
        v.Content = box;
        v.Background = background;
        v.Slot = 1;  // the same bytes twice
        MemWriter plain, hinted, again;
        ASSERT_TRUE(png::Encoder{level}.Encode(plain, img));
        ASSERT_TRUE(png::Encoder{level}.Encode(hinted, v));
        ASSERT_TRUE(png::Encoder{level}.Encode(again, v));
        EXPECT_EQ(hinted.out, again.out);
        EXPECT_LT(hinted.out.size(), plain.out.size() + plain.out.size() / 20 + 1024);
        auto d = refDecode(hinted.out);
        ASSERT_TRUE(d.ok);
        expectRGBEqual(d.img, img);
        auto ours = png::Decode(hinted.out);
        ASSERT_TRUE(ours) << ours.error().message();
        expectRGBEqual(*ours, img);
      }
    }
  }
}

TEST(Png, MaskWhilePackingGivesTheMaskedStream) {
  const int64_t w = 301, h = 157;
  const png::Box box{40, 20, 250, 140};
  const std::array<uint8_t, 4> black{0, 0, 0, 255};
  const png::RGBA img = noiseIn(w, h, box, black, 5);
  std::mt19937 rng(9);
  for (size_t maskPixels : {size_t(w * h), size_t(w * 90 + 77), size_t(w * 10)}) {
    SCOPED_TRACE(maskPixels);
    std::vector<uint8_t> mask(maskPixels * 4);
    for (auto& m : mask) m = uint8_t(rng());
    png::RGBA masked = img;
    png::ScaleByMask(masked.Pix.data(), mask.data(), masked.Pix.data(), mask.size());
    MemWriter want;
    png::View wanted(masked);
    wanted.Slot = 1;  // one compressor slot: the same rows give the same bytes
    ASSERT_TRUE(png::Encoder{}.Encode(want, wanted));
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE(kind);
      std::vector<uint8_t> pix = img.Pix;
      png::View v(pix, w, h);
      v.Slot = 1;
      if (kind > 0) {
        v.Content = box;
        v.Background = black;
      }
      if (kind == 2) {
        pix.clear();
        for (int64_t y = box.Y0; y < box.Y1; ++y)
          pix.insert(pix.end(), &img.Pix[size_t(4 * (y * w + box.X0))],
                     &img.Pix[size_t(4 * (y * w + box.X1))]);
        v.Pix = pix;
        v.ContentOnly = true;
      }
      v.Mask = mask;
      MemWriter got;
      ASSERT_TRUE(png::Encoder{}.Encode(got, v));
      EXPECT_EQ(got.out, want.out);
    }
  }
  png::View grey(img);
  grey.Content = box;
  grey.Background = {9, 9, 9, 255};
  const std::vector<uint8_t> mask(size_t(w * h) * 4, 128);
  grey.Mask = mask;
  MemWriter refused;
  EXPECT_FALSE(png::Encoder{}.Encode(refused, grey));
}

TEST(Png, StopsAtTheFirstWriteError) {
  auto img = noise(200, 200, 3);
  for (int64_t failAfter : {0, 8, 40, 50000}) {
    SCOPED_TRACE(failAfter);
    MemWriter w;
    w.failAfter = failAfter;
    auto r = png::Encoder{}.Encode(w, img);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "disk full");
    EXPECT_EQ(w.failures, 1);
  }
}

TEST(Png, DecodesForeignFilesAndRejectsDamage) {
  // An 8-bit grey image with alpha written by libpng.
  std::vector<uint8_t> ga = {0, 255, 128, 10, 255, 200};
  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  im.width = 3;
  im.height = 1;
  im.format = PNG_FORMAT_GA;
  png_alloc_size_t size = 0;
  ASSERT_TRUE(png_image_write_to_memory(&im, nullptr, &size, 0, ga.data(), 0, nullptr));
  std::vector<uint8_t> file(size);
  ASSERT_TRUE(png_image_write_to_memory(&im, file.data(), &size, 0, ga.data(), 0, nullptr));
  file.resize(size);

  auto cfg = png::DecodeConfig(file);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Width, 3);
  EXPECT_EQ(cfg->ColorType, 4);
  auto img = png::Decode(file);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->Pix, (std::vector<uint8_t>{0, 0, 0, 255, 128, 128, 128, 10, 255, 255, 255, 200}));

  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    const char* says = "";
  } cases[] = {
      {"empty", {}},
      {"signature only", std::vector<uint8_t>(png::Signature, png::Signature + 8)},
      {"truncated", std::vector<uint8_t>(file.begin(), file.begin() + long(file.size() / 2))},
      {"bad crc",
       [&] {
         auto f = file;
         f[8 + 8 + 13] ^= 1;  // IHDR CRC
         return f;
       }()},
      // 33 million rows announced by a file of a few dozen bytes: refused before a buffer of
      // that size is made (found by the fuzzer as a slow input).
      {"far more rows than bytes",
       [&] {
         auto f = file;
         const uint8_t height[4] = {0x02, 0x00, 0x00, 0x02};
         std::memcpy(&f[8 + 8 + 4], height, 4);
         const uint32_t crc = crc32_gzip_refl(0, &f[8 + 4], 4 + 13);
         for (int i = 0; i < 4; ++i) f[8 + 8 + 13 + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
         return f;
       }(),
       "announces more pixels than the file can hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = png::Decode(c.data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("png: ", 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
  }
}

// A stream set up over stale memory compresses like a fresh one: equal input, equal bytes.
TEST(PngDeflate, StreamsDoNotDependOnStaleMemory) {
  std::vector<uint8_t> data(300000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = i % 4000 < 2500 ? 0 : uint8_t(i / 37);
  auto deflate = [&](uint8_t stale) {
    alignas(png::DeflateStream) unsigned char room[sizeof(png::DeflateStream)];
    std::memset(room, stale, sizeof room);
    auto* stream = new (room) png::DeflateStream(1);
    isal_zstream& z = stream->Z();
    std::vector<uint8_t> out(data.size() + 1024);
    z.end_of_stream = 1;
    z.next_in = data.data();
    z.avail_in = uint32_t(data.size());
    z.next_out = out.data();
    z.avail_out = uint32_t(out.size());
    EXPECT_EQ(isal_deflate(&z), COMP_OK);
    out.resize(z.total_out);
    std::destroy_at(stream);
    return out;
  };
  EXPECT_EQ(deflate(0x00), deflate(0xa5));
}

// A one-byte plane written through a colour table gives the very bytes of the RGBA image the
// table makes of it: whole, as a content box on its background, with a mask.
void encodesLikeRgba(const png::Palette& colours, int64_t w, int64_t h);

// Any table, and the layer tables (each channel the value, its complement or a constant), which
// are coloured sixteen pixels a step: rows of odd widths leave a tail.
TEST(PngGrey, ColouredPlaneEncodesLikeItsRGBA) {
  png::Palette any;
  for (int v = 0; v < 256; ++v)
    any[size_t(v)] = {uint8_t(255 - v / 3), uint8_t(v), uint8_t(v / 2), 255};
  any[0] = {0, 0, 0, 255};                     // the blank: black, so that a mask leaves it so
  auto layerTable = [](int r, int g, int b) {  // 1: value, -1: complement, else that constant
    png::Palette p;
    for (int v = 0; v < 256; ++v) {
      auto ch = [v](int k) { return uint8_t(k == 1 ? v : k == -1 ? 255 - v : k); };
      p[size_t(v)] = {ch(r), ch(g), ch(b), 255};
    }
    return p;
  };
  const png::Palette tables[] = {any, layerTable(1, 1, 1), layerTable(255, 1, 1),
                                 layerTable(-1, -1, -1), layerTable(-1, 1, 40)};
  for (const png::Palette& colours : tables)
    for (int64_t w : {70, 33}) {
      SCOPED_TRACE(testing::Message() << "table " << int(colours[0][0]) << "," << int(colours[0][2])
                                      << " width " << w);
      encodesLikeRgba(colours, w, 40);
    }
}

void encodesLikeRgba(const png::Palette& colours, int64_t w, int64_t h) {
  std::mt19937 rng(11);
  std::vector<uint8_t> grey(size_t(w * h), 0);
  const png::Box box{12, 5, w - 7, 31};
  for (int64_t y = box.Y0; y < box.Y1; ++y)
    for (int64_t x = box.X0; x < box.X1; ++x) grey[size_t(y * w + x)] = uint8_t(rng());
  png::RGBA rgba{w, h, std::vector<uint8_t>(size_t(w * h) * 4)};
  for (size_t i = 0; i < grey.size(); ++i)
    std::memcpy(&rgba.Pix[4 * i], colours[grey[i]].data(), 4);
  std::vector<uint8_t> mask(size_t(w * h) * 4 - 40);
  for (auto& m : mask) m = uint8_t(rng());
  auto encode = [](const png::View& v) {
    png::testing::Bytes out;
    EXPECT_TRUE(png::Encoder{}.Encode(out, v));
    return out.data;
  };
  for (bool masked : {false, true})
    for (bool boxed : {false, true}) {
      SCOPED_TRACE(std::to_string(masked) + " " + std::to_string(boxed));
      const bool black = colours[0][0] == 0 && colours[0][1] == 0 && colours[0][2] == 0;
      if (masked && boxed && !black) continue;  // refused: a mask needs a black background
      png::View plane(grey, w, h), colour(rgba);
      plane.Colours = &colours;
      if (boxed) {
        plane.Content = colour.Content = box;
        plane.Background = colour.Background = colours[0];
      }
      if (masked) plane.Mask = colour.Mask = mask;
      EXPECT_EQ(encode(plane), encode(colour));
    }
}

}  // namespace

namespace {

// Pictures keep their alpha: noise of every size class (one pixel, a row, rows over several
// compressor blocks) decodes through libpng to the same RGBA, at every level.
TEST(PngAlpha, RoundTripsWithAlphaAtEveryLevel) {
  struct Case {
    int64_t w, h;
    int level;
  } cases[] = {{1, 1, png::DefaultCompression},
               {257, 1, png::BestSpeed},
               {200, 100, png::DefaultCompression},
               {300, 400, png::BestCompression},
               {64, 3000, png::NoCompression}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " level " << c.level);
    const png::RGBA img = noise(c.w, c.h, uint32_t(c.w * c.h));
    MemWriter w;
    ASSERT_TRUE(png::Encoder{c.level}.EncodeWithAlpha(w, img.Pix, img.Width, img.Height));
    EXPECT_EQ(w.out[8 + 8 + 9], 6);  // IHDR colour type: truecolour with alpha
    const Decoded d = refDecode(w.out);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.format, uint32_t(PNG_FORMAT_RGBA));
    EXPECT_EQ(d.img.Pix, img.Pix);
    auto ours = png::Decode(w.out);
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->Pix, img.Pix);
  }
}

TEST(PngAlpha, RefusesBadSizesAndShortBuffers) {
  std::vector<uint8_t> pix(15);
  for (auto [w, h] : {std::pair<int64_t, int64_t>{0, 1}, {1, -1}, {2, 2}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    MemWriter out;
    EXPECT_FALSE(png::Encoder{}.EncodeWithAlpha(out, pix, w, h));
    EXPECT_TRUE(out.out.empty());
  }
}

// The one-shot stream inflates back to its input at every level, into either kind of buffer,
// and a reused buffer holds only the new stream.
TEST(PngDeflate, OneShotInflatesBack) {
  std::mt19937 rng(7);
  std::vector<uint8_t> data(200000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = i % 5000 < 3000 ? 0 : uint8_t(rng() % 9);
  auto inflate = [](std::span<const uint8_t> in, size_t size) {
    std::vector<uint8_t> out(size + 1);
    inflate_state s;
    isal_inflate_init(&s);
    s.next_in = const_cast<uint8_t*>(in.data());
    s.avail_in = uint32_t(in.size());
    s.next_out = out.data();
    s.avail_out = uint32_t(out.size());
    EXPECT_EQ(isal_inflate(&s), ISAL_DECOMP_OK);
    EXPECT_EQ(s.block_state, ISAL_BLOCK_FINISH);
    out.resize(s.total_out);
    return out;
  };
  for (std::span<const uint8_t> in : {std::span<const uint8_t>(data), std::span<const uint8_t>()}) {
    for (int level = 0; level <= 3; ++level) {
      SCOPED_TRACE(testing::Message() << in.size() << " bytes, level " << level);
      std::vector<uint8_t> bytes(1 << 20, 0xAA);
      ASSERT_TRUE(png::Deflate(in, level, bytes));
      EXPECT_EQ(inflate(bytes, in.size()), std::vector<uint8_t>(in.begin(), in.end()));
      std::string text = "stale";
      ASSERT_TRUE(png::Deflate(in, level, text));
      EXPECT_EQ(inflate({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, in.size()),
                std::vector<uint8_t>(in.begin(), in.end()));
    }
  }
  std::vector<uint8_t> out;
  auto r = png::Deflate(data, 4, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "deflate: level 4");
}

}  // namespace
