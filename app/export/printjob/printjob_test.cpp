#include "app/export/printjob/printjob.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>

#include <png.h>

#include "app/png/decode.hpp"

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

// Neighbouring runs whose keys are equal come out as one, however the runs were split; a flush
// ends the run in hand.
TEST(PrintJob, RunJoinerJoinsEqualKeys) {
  printjob::Runs runs;
  runs.Reset(20, 1);
  for (auto [grey, n] : {std::pair<uint8_t, size_t>{10, 3}, {11, 2}, {200, 1}, {201, 4}, {10, 1}})
    runs.Add(grey, n);
  runs.Items.push_back({2, 10});  // a run split where Add would have joined it
  std::vector<std::pair<int, size_t>> got;
  printjob::JoinRuns(
      runs, [](uint8_t grey) { return grey >> 1; },
      [&](int key, size_t n) { got.emplace_back(key, n); });
  EXPECT_EQ(got, (std::vector<std::pair<int, size_t>>{{5, 5}, {100, 5}, {5, 3}}));
  got.clear();
  printjob::RunJoiner joiner;
  auto put = [&](int key, size_t n) { got.emplace_back(key, n); };
  joiner.Add(1, 4, put);
  joiner.Flush(put);
  joiner.Add(1, 2, put);
  joiner.Add(1, 0, put);
  joiner.Flush(put);
  joiner.Flush(put);
  EXPECT_EQ(got, (std::vector<std::pair<int, size_t>>{{1, 4}, {1, 2}}));
}

TEST(PrintJob, GreyPNGDecodesToTheSamePixels) {
  printjob::Grey g{7, 3, {}};
  for (int i = 0; i < 21; ++i) g.Pix.push_back(uint8_t(i * 12));
  auto png = printjob::LayerPNG(g);
  ASSERT_TRUE(png);
  auto config = png::DecodeConfig({reinterpret_cast<const uint8_t*>(png->data()), png->size()});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->ColorType, 0);
  EXPECT_EQ(config->BitDepth, 8);
  auto back = png::DecodeLayerGrey({reinterpret_cast<const uint8_t*>(png->data()), png->size()});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Width, 7);
  EXPECT_EQ(back->Pix, g.Pix);
  // libspng, an independent decoder, reads the same grey.
  auto rgba = png::Decode({reinterpret_cast<const uint8_t*>(png->data()), png->size()});
  ASSERT_TRUE(rgba);
  for (size_t i = 0; i < g.Pix.size(); ++i) ASSERT_EQ(rgba->Pix[4 * i + 1], g.Pix[i]) << i;
  // A layer as large as a screen's row block several times over, decoded into a reused image.
  printjob::Grey big{1000, 700, std::vector<uint8_t>(700000, 0)};
  for (size_t i = 0; i < big.Pix.size(); ++i)
    big.Pix[i] = (i / 1000) % 97 < 40 ? uint8_t(i % 7 * 40) : 0;
  auto bigPng = printjob::LayerPNG(big);
  ASSERT_TRUE(bigPng);
  printjob::Grey into{3, 1, {1, 2, 3}};
  ASSERT_TRUE(png::DecodeLayerGrey(
      {reinterpret_cast<const uint8_t*>(bigPng->data()), bigPng->size()}, into));
  EXPECT_EQ(into.Width, 1000);
  EXPECT_EQ(into.Pix, big.Pix);
  auto bigRgba = png::Decode({reinterpret_cast<const uint8_t*>(bigPng->data()), bigPng->size()});
  ASSERT_TRUE(bigRgba);
  for (size_t i = 0; i < big.Pix.size(); ++i) ASSERT_EQ(bigRgba->Pix[4 * i], big.Pix[i]) << i;
}

// Black rows above and below a layer's content are copied as ready-made compressed runs: the
// stream stays valid for an independent decoder (libspng checks its Adler-32 too) whether the
// content is near the top, the bottom, in between, or absent.
TEST(PrintJob, GreyPNGWithBlackRowsAroundTheContent) {
  const int64_t w = 1000, h = 3100;
  for (auto [top, bottom] :
       {std::pair<int64_t, int64_t>{1500, 1600}, {0, 10}, {3050, 3100}, {0, 0}}) {
    SCOPED_TRACE(std::to_string(top) + " to " + std::to_string(bottom));
    printjob::Grey g{w, h, std::vector<uint8_t>(size_t(w * h), 0)};
    for (int64_t y = top; y < bottom; ++y) {
      for (int64_t x = 100; x < 900; ++x) g.Pix[size_t(y * w + x)] = uint8_t(x + y);
    }
    auto file = printjob::LayerPNG(g);
    ASSERT_TRUE(file);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file->data()),
                                         file->size());
    auto rgba = png::Decode(bytes);
    ASSERT_TRUE(rgba) << rgba.error().message();
    for (size_t i = 0; i < g.Pix.size(); ++i) ASSERT_EQ(rgba->Pix[4 * i], g.Pix[i]) << i;
    auto back = png::DecodeLayerGrey(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Pix, g.Pix);
  }
}

}  // namespace

namespace {

// libpng chooses a filter per row (None, Sub, Up, Average, Paeth) for the images it writes:
// the fast decoder must agree with the codec's decoder on every pixel, for every colour type.
std::string WithLibpng(int width, int height, int colourType, int channels,
                       const std::vector<uint8_t>& pix) {
  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_set_write_fn(
      p, &out,
      [](png_structp s, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(s))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(p, info, uint32_t(width), uint32_t(height), 8, colourType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(p, 0, PNG_ALL_FILTERS);
  png_write_info(p, info);
  for (int y = 0; y < height; ++y) {
    png_write_row(p, const_cast<uint8_t*>(pix.data()) + size_t(y * width * channels));
  }
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return out;
}

TEST(PrintJob, FastGreyDecodingAgreesWithTheCodec) {
  const int w = 61, h = 17;
  std::mt19937 rng(3);
  for (auto [type, channels] :
       {std::pair{PNG_COLOR_TYPE_GRAY, 1}, std::pair{PNG_COLOR_TYPE_RGB, 3},
        std::pair{PNG_COLOR_TYPE_GRAY_ALPHA, 2}, std::pair{PNG_COLOR_TYPE_RGBA, 4}}) {
    SCOPED_TRACE(type);
    // Dark runs, a lit block, and noise, so that every filter wins somewhere.
    std::vector<uint8_t> pix(size_t(w * h * channels), 0);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < channels; ++c) {
          uint8_t& v = pix[size_t((y * w + x) * channels + c)];
          v = y < 5 ? 0 : x > 40 ? uint8_t(rng()) : x > 20 ? uint8_t(x * 4 + y + c * 30) : 255;
        }
      }
    }
    const std::string file = WithLibpng(w, h, type, channels, pix);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file.data()),
                                         file.size());
    auto fast = png::DecodeLayerGrey(bytes);
    ASSERT_TRUE(fast) << fast.error().message();
    auto rgba = png::Decode(bytes);
    ASSERT_TRUE(rgba);
    ASSERT_EQ(fast->Pix.size(), size_t(w * h));
    for (size_t i = 0; i < fast->Pix.size(); ++i) {
      const uint8_t* q = rgba->Pix.data() + 4 * i;
      ASSERT_EQ(fast->Pix[i], uint8_t((77 * q[0] + 150 * q[1] + 29 * q[2] + 128) >> 8)) << i;
    }
    printjob::Runs runs;
    ASSERT_TRUE(printjob::RunsOfPNG(bytes, runs));
    EXPECT_EQ(printjob::PixelsOf(runs), fast->Pix);
    // Cut short or damaged, it fails cleanly.
    for (size_t cut : {file.size() / 2, file.size() - 13}) {
      EXPECT_FALSE(png::DecodeLayerGrey(bytes.first(cut)));
      EXPECT_FALSE(printjob::RunsOfPNG(bytes.first(cut), runs));
    }
  }
}

// The slicer's own layer files take the codec's layer reader (black rows skipped); the grey must
// be what the general decoder gives: black rows, flat light, anti-aliased greys, colour, an odd
// width. A cut file fails cleanly.
TEST(PrintJob, OwnLayerFilesDecodeLikeTheCodec) {
  const int64_t w = 61, h = 23;
  png::RGBA image{w, h, std::vector<uint8_t>(size_t(w * h * 4), 0)};
  std::mt19937 rng(7);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* p = &image.Pix[size_t(4 * (y * w + x))];
      p[3] = 255;
      if (y < 4 || y == 12 || y == h - 1) continue;  // black rows
      const uint8_t v = x < 17 ? 255 : x < 30 ? uint8_t(x * 8) : x < 45 ? 0 : uint8_t(rng());
      p[0] = v, p[1] = x < 45 ? v : uint8_t(rng()), p[2] = x < 45 ? v : uint8_t(rng());
    }
  }
  auto file = printjob::EncodePNG(image);
  ASSERT_TRUE(file);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file->data()),
                                       file->size());
  auto grey = png::DecodeLayerGrey(bytes);
  ASSERT_TRUE(grey) << grey.error().message();
  auto rgba = png::Decode(bytes);
  ASSERT_TRUE(rgba);
  ASSERT_EQ(grey->Pix.size(), size_t(w * h));
  for (size_t i = 0; i < grey->Pix.size(); ++i) {
    const uint8_t* q = rgba->Pix.data() + 4 * i;
    ASSERT_EQ(grey->Pix[i], uint8_t((77 * q[0] + 150 * q[1] + 29 * q[2] + 128) >> 8)) << i;
  }
  // As runs (made from the rows, without the image), the same pixels; the storage of an earlier
  // layer is reused, not added to.
  printjob::Runs runs;
  runs.Add(9, 5);
  ASSERT_TRUE(printjob::RunsOfPNG(bytes, runs));
  EXPECT_EQ(runs.Width, w);
  EXPECT_EQ(runs.Height, h);
  EXPECT_EQ(printjob::PixelsOf(runs), grey->Pix);
  for (size_t cut : {file->size() / 2, file->size() - 13}) {
    EXPECT_FALSE(png::DecodeLayerGrey(bytes.first(cut)));
    EXPECT_FALSE(printjob::RunsOfPNG(bytes.first(cut), runs));
  }
}

// A layer file turned into a grey PNG without the whole image (our own files) holds what
// decoding the file gives, for content near the top, the bottom, between black rows, and none;
// and for a file of another encoder.
TEST(PrintJob, LayersTranscodeToGreyPNGs) {
  const int64_t w = 700, h = 1700;  // more black rows than one ready-made run on either side
  for (auto [top, bottom] : {std::pair<int64_t, int64_t>{800, 900}, {0, 3}, {1690, 1700}, {0, 0}}) {
    SCOPED_TRACE(std::to_string(top) + " to " + std::to_string(bottom));
    png::RGBA image{w, h, std::vector<uint8_t>(size_t(w * h * 4), 0)};
    for (int64_t y = 0; y < h; ++y) {
      for (int64_t x = 0; x < w; ++x) {
        uint8_t* p = &image.Pix[size_t(4 * (y * w + x))];
        p[3] = 255;
        if (y < top || y >= bottom || y == top + 5 || x < 50) continue;  // a black row inside
        p[0] = p[1] = p[2] = uint8_t(x * 3 + y);
      }
    }
    auto file = printjob::EncodePNG(image);
    ASSERT_TRUE(file);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file->data()),
                                         file->size());
    std::string out = "kept";
    int64_t width = 0, height = 0;
    ASSERT_TRUE(png::TranscodeLayerGrey(bytes, out, width, height));
    EXPECT_EQ(width, w);
    EXPECT_EQ(height, h);
    ASSERT_EQ(out.substr(0, 4), "kept");
    const std::span<const uint8_t> grey(reinterpret_cast<const uint8_t*>(out.data()) + 4,
                                        out.size() - 4);
    auto want = png::DecodeLayerGrey(bytes);
    ASSERT_TRUE(want);
    auto got = png::Decode(grey);  // libspng: the stream and its checksum are valid
    ASSERT_TRUE(got) << got.error().message();
    for (size_t i = 0; i < want->Pix.size(); ++i) ASSERT_EQ(got->Pix[4 * i], want->Pix[i]) << i;
  }
  std::vector<uint8_t> pix(61 * 17);
  for (size_t i = 0; i < pix.size(); ++i) pix[i] = uint8_t(i * 7);
  const std::string other = WithLibpng(61, 17, PNG_COLOR_TYPE_GRAY, 1, pix);
  std::string out;
  int64_t width = 0, height = 0;
  ASSERT_TRUE(png::TranscodeLayerGrey(
      {reinterpret_cast<const uint8_t*>(other.data()), other.size()}, out, width, height));
  auto back = png::DecodeLayerGrey({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Pix, pix);
  EXPECT_FALSE(png::TranscodeLayerGrey(
      {reinterpret_cast<const uint8_t*>(other.data()), other.size() / 2}, out, width, height));
}

// Runs join equal neighbours and split only where a run would outgrow its 24 bits; the sums
// over them count every pixel.
TEST(PrintJob, RunsHoldEveryPixelOnce) {
  std::mt19937 rng(13);
  struct Case {
    const char* name;
    std::vector<uint8_t> pix;
    size_t runs;
  };
  std::vector<uint8_t> mixed(5000, 0);
  for (size_t i = 1000; i < 5000; ++i) mixed[i] = i < 3000 ? 255 : uint8_t(rng() % 3 * 100);
  size_t mixedRuns = 0;
  for (size_t i = 0; i < mixed.size(); ++i) mixedRuns += i == 0 || mixed[i] != mixed[i - 1];
  const Case cases[] = {
      {"one pixel", {7}, 1},
      {"dark, lit and noise", mixed, mixedRuns},
      {"longest run", std::vector<uint8_t>(printjob::Runs::kMaxRun, 0), 1},
      {"past the longest", std::vector<uint8_t>(printjob::Runs::kMaxRun + 2, 255), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    printjob::Runs runs;
    printjob::RunsOf(c.pix, int64_t(c.pix.size()), 1, runs);
    EXPECT_EQ(runs.Items.size(), c.runs);
    EXPECT_TRUE(printjob::PixelsOf(runs) == c.pix);
    uint64_t sum = 0;
    for (uint8_t v : c.pix) sum += v;
    EXPECT_DOUBLE_EQ(printjob::LitPixels(runs), double(sum) / 255);
    for (int threshold : {1, 128, 255}) {
      SCOPED_TRACE(threshold);
      size_t want = 0;
      for (uint8_t v : c.pix) want += v >= threshold;
      EXPECT_EQ(printjob::CountAtLeast(runs, uint8_t(threshold)), want);
    }
  }
  // A stretch ending at every place in and around the blocks it is compared in.
  for (size_t end = 1; end < 200; ++end) {
    SCOPED_TRACE(end);
    std::vector<uint8_t> pix(end, 200);
    pix.resize(end + 70, 0);
    printjob::Runs runs;
    printjob::RunsOf(pix, int64_t(pix.size()), 1, runs);
    ASSERT_EQ(runs.Items.size(), 2u);
    EXPECT_EQ(runs.Items[0].Length, end);
    EXPECT_EQ(runs.Items[1].Length, 70u);
  }
}

}  // namespace
