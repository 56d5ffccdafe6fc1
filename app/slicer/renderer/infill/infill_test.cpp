#include "app/slicer/renderer/infill/infill.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <thread>

#include "app/img/img.hpp"
#include "app/mlog/mlog.hpp"
#include "app/png/encode.hpp"
#include "app/slicer/renderer/balance/balance.hpp"
#include "app/slicer/renderer/dimming/dimming.hpp"
#include "app/slicer/renderer/infill/layer.hpp"
#include "app/slicer/renderer/infill/reference.hpp"
#include "app/slicer/renderer/mask/mask.hpp"

namespace infill {
namespace {

namespace fs = std::filesystem;

constexpr int W = 100, H = 100;
constexpr format::RGBA Fill{255, 255, 255, 255}, Blank{0, 0, 0, 255};

// A layer with a solid square [lo, hi) x [lo, hi) and an optional blank hole [h0, h1)^2.
png::RGBA square(int lo, int hi, int h0 = 0, int h1 = 0) {
  png::RGBA im{W, H, std::vector<uint8_t>(W * H * 4)};
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const bool solid =
          x >= lo && x < hi && y >= lo && y < hi && !(x >= h0 && x < h1 && y >= h0 && y < h1);
      uint8_t* p = &im.Pix[(size_t(y) * W + x) * 4];
      p[0] = p[1] = p[2] = solid ? 255 : 0;
      p[3] = 255;
    }
  return im;
}

uint8_t red(const png::RGBA& im, int x, int y) { return im.Pix[(size_t(y) * W + x) * 4]; }

class Infill : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("infill_test_" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  void writeCube(int layers, int holeLayer = 0) {
    for (int k = 1; k <= layers; ++k) {
      const png::RGBA im = k == holeLayer ? square(10, 90, 60, 70) : square(10, 90);
      ASSERT_TRUE(img::SaveToPngFile(layerPath(k), im));
    }
  }
  std::string layerPath(int k) const { return (dir / (std::to_string(k) + ".png")).string(); }
  png::RGBA load(int k) const {
    auto im = img::LoadPix(layerPath(k));
    EXPECT_TRUE(im) << k;
    return im ? *im : png::RGBA{};
  }
  Settings settings(int layers, uint8_t hatching) const {
    Settings s;
    s.Dir = dir.string();
    s.PWidth = W;
    s.PHeight = H;
    s.LayerCount = layers;
    s.Hatching = hatching;
    s.HatchingOuterWall = 20;
    s.HatchingWall = 4;
    s.HatchingGap = 20;
    s.HatchingTopCap = 5;
    s.HatchingBottomCap = 5;
    s.FillColor = Fill;
    s.BlankColor = Blank;
    s.Corrections.PWidth = W;
    s.Corrections.PHeight = H;
    s.Corrections.FillColor = {Fill.R, Fill.G, Fill.B, Fill.A};
    return s;
  }
  fs::path dir;
};

TEST_F(Infill, HollowCubeKeepsShellAndCaps) {
  const int layers = 20;
  writeCube(layers);
  std::atomic<int> inGate{0}, peak{0}, adds{0}, removes{0};
  Gate gate{[&] {
              ++adds;
              const int now = ++inGate;
              int p = peak;
              while (now > p && !peak.compare_exchange_weak(p, now)) {
              }
            },
            [&] {
              ++removes;
              --inGate;
            }};
  infill::Infill job;
  job.Process(settings(layers, 2), gate);
  EXPECT_EQ(adds.load(), layers);  // every layer is rewritten, caps included
  EXPECT_EQ(removes.load(), layers);
  for (int k = 1; k <= layers; ++k) {
    SCOPED_TRACE(k);
    const png::RGBA im = load(k);
    const bool hollow = k >= 6 && k <= layers - 5;
    EXPECT_EQ(red(im, 50, 50), hollow ? 0 : 255);
    // The 20-pixel shell (and the position search's border margin) stays solid.
    EXPECT_EQ(red(im, 15, 50), 255);
    EXPECT_EQ(red(im, 29, 50), 255);
    EXPECT_EQ(red(im, 5, 50), 0);  // outside stays blank
  }
}

TEST_F(Infill, ThroughTheEngineGate) {
  const int layers = 12;
  writeCube(layers);
  balance::SetCoresForTest(1);  // two slots: hatching must still make progress
  auto gate = std::make_shared<balance::Group>();
  infill::Infill job;
  job.Process(settings(layers, 2), EngineGate(gate));
  gate->Wait();
  EXPECT_EQ(balance::WorkerCount(), 0);
  EXPECT_EQ(red(load(6), 50, 50), 0);
  EXPECT_EQ(red(load(5), 50, 50), 255);
}

TEST_F(Infill, ColumnEmptyInALayerAboveStaysSolid) {
  const int layers = 20;
  writeCube(layers, 12);  // blank 10 x 10 hole at [60, 70)^2 in layer 12
  infill::Infill job;
  job.Process(settings(layers, 2));
  for (int k = 6; k <= 15; ++k) {
    SCOPED_TRACE(k);
    const png::RGBA im = load(k);
    EXPECT_EQ(red(im, 35, 35), 0);  // hollowed away from the column
    // Within T = 5 layers below the hole (its layers above are not all solid), or within
    // B = 5 layers above it (its layers below are not), the column stays as drawn.
    const uint8_t want = (k >= 7 && k <= 11) || k >= 13 ? 255 : 0;
    EXPECT_EQ(red(im, 65, 65), want);
  }
}

TEST_F(Infill, PatternlessValueRewritesWithMask) {
  const int layers = 12;
  writeCube(layers);
  std::vector<uint8_t> mask(W * H * 4, 128);
  Settings s = settings(layers, 3);
  s.Corrections.Mask = &mask;
  infill::Infill job;
  job.Process(s);
  for (int k = 1; k <= layers; ++k) {
    SCOPED_TRACE(k);
    const png::RGBA im = load(k);
    EXPECT_EQ(red(im, 50, 50), 128);  // masked, not hollowed
    EXPECT_EQ(red(im, 5, 5), 0);
  }
}

TEST_F(Infill, GapRaisedWithWarningAndHoneycombDrawn) {
  const int layers = 12;
  writeCube(layers);
  std::vector<std::string> lines;
  static std::vector<std::string>* sink = nullptr;
  sink = &lines;
  mlog::Log.SetEchoForTest([](const std::string& line) { sink->push_back(line); });
  Settings s = settings(layers, 1);
  s.HatchingGap = 10;
  infill::Infill job;
  job.Process(s);
  mlog::Log.SetEchoForTest(nullptr);
  bool warned = false;
  for (const auto& l : lines)
    warned |= l.find("Increase gap to 20 as minimum") != std::string::npos;
  EXPECT_TRUE(warned);
  // Hatched layers hold honeycomb walls and holes inside the shell; caps stay solid.
  const png::RGBA mid = load(6);
  int solid = 0, blank = 0;
  for (int y = 35; y < 65; ++y)
    for (int x = 35; x < 65; ++x) {
      if (red(mid, x, y) == 255) ++solid;
      if (red(mid, x, y) == 0) ++blank;
    }
  EXPECT_GT(solid, 0);
  EXPECT_GT(blank, 0);
  EXPECT_EQ(red(load(5), 50, 50), 255);
}

TEST(InfillPattern, HoneycombIsAntiAliasedAndIndependentPerJob) {
  const img::Pixels one = hexagonGenerate(300, 200, Fill, Blank, 3, 20);
  int full = 0, empty = 0, partial = 0;
  for (size_t i = 0; i < one.size(); i += 4) {
    (one[i] == 255 ? full : one[i] == 0 ? empty : partial)++;
    ASSERT_EQ(one[i + 3], 255);
  }
  EXPECT_GT(full, 0);
  EXPECT_GT(empty, full);
  EXPECT_GT(partial, 0);
  // Two jobs drawing at once get the same pattern as one alone.
  img::Pixels a, b;
  std::thread ta([&] { a = hexagonGenerate(300, 200, Fill, Blank, 3, 20); });
  std::thread tb([&] { b = hexagonGenerate(300, 200, Fill, Blank, 3, 20); });
  ta.join();
  tb.join();
  EXPECT_TRUE(a == one);
  EXPECT_TRUE(b == one);
  EXPECT_EQ(hexagonGenerate(10, 10, Fill, Blank, 3, 0).size(), 400u);  // no endless loop
}

TEST(InfillPattern, CountersAndHatchingLayer) {
  std::vector<uint8_t> counter(3, 0);
  const std::vector<uint8_t> solid = {255, 0, 0, 255, 1, 0, 0, 255, 0, 0, 0, 255};
  for (int k = 0; k < 4; ++k) updateCounter(counter, solid, 2);
  EXPECT_EQ(counter, (std::vector<uint8_t>{2, 2, 0}));
  updateCounter(counter, std::vector<uint8_t>(12, 0), 2);
  EXPECT_EQ(counter, (std::vector<uint8_t>{0, 0, 0}));
  // Caps compare modulo 256: a cap of 256 behaves as 0.
  std::vector<uint8_t> c256(1, 0);
  updateCounter(c256, std::vector<uint8_t>{255, 0, 0, 255}, 256);
  EXPECT_EQ(c256[0], 0);
  // Wrong sizes change nothing.
  std::vector<uint8_t> layer(16, 255);
  hatchingLayer(counter, counter, 0, 0, layer, std::vector<uint8_t>(8, 0), 2, 2, 1);
  EXPECT_EQ(layer, std::vector<uint8_t>(16, 255));
}

// The position search's own list against the way hatchingLayer finds the positions.
TEST(InfillPattern, HatchingLayerMatchesThePositionSearch) {
  std::mt19937 rng(7);
  for (int wall : {0, 1, 2, 5, 20, 40, 70}) {
    SCOPED_TRACE(wall);
    // Walls of 32 and more make squares wider than a machine word of pixels.
    const int w = wall < 32 ? 157 : 530, h = wall < 32 ? 93 : 470;
    std::vector<uint8_t> layer(size_t(w) * h * 4, 255);
    for (int k = 0; k < 12; ++k) {  // random blank rectangles and grey spots
      const int x0 = int(rng() % w), y0 = int(rng() % h), x1 = x0 + int(rng() % 30),
                y1 = y0 + int(rng() % 20);
      const uint8_t v = k % 3 == 0 ? 128 : 0;
      for (int y = y0; y < std::min(y1, h); ++y)
        for (int x = x0; x < std::min(x1, w); ++x) layer[(size_t(y) * w + x) * 4] = v;
    }
    std::vector<uint8_t> below(size_t(w) * h), above(size_t(w) * h);
    for (auto& c : below) c = rng() % 4 ? 3 : 1;
    for (auto& c : above) c = rng() % 4 ? 2 : 0;
    std::vector<uint8_t> pattern(layer.size());
    for (auto& p : pattern) p = uint8_t(rng());
    std::vector<uint8_t> want = layer;
    const auto positions = dimming::DimPlanePositions(w, h, wall, 0, 255, layer);
    auto reference = dimming::DimmablePos(w, h, wall, 0, 255, layer);
    std::sort(reference.begin(), reference.end());
    ASSERT_EQ(positions, reference);
    EXPECT_FALSE(positions.empty());
    for (uint32_t pos : positions) {
      if (below[pos / 4] != 3 || above[pos / 4] != 2) continue;
      for (int c = 0; c < 3; ++c) want[pos + c] = pattern[pos + c];
    }
    hatchingLayer(below, above, 2, 3, layer, pattern, w, h, wall);
    EXPECT_TRUE(layer == want);
  }
}

TEST_F(Infill, KillStopsBeforeReading) {
  writeCube(3);
  const auto before = fs::last_write_time(layerPath(1));
  infill::Infill job;
  job.Kill();
  Settings s = settings(40, 2);  // layers 4 ... 40 never appear: a kill must not wait for them
  job.Process(s);
  EXPECT_EQ(fs::last_write_time(layerPath(1)), before);

  // A kill while the step waits for a layer the renderer will never write ends the wait.
  infill::Infill waiting;
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    waiting.Kill();
  });
  const auto start = std::chrono::steady_clock::now();
  waiting.Process(s);
  killer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Layers 1 ... 3 existed: the bottom caps were rewritten before the wait.
  EXPECT_EQ(red(load(1), 50, 50), 255);
}

// Random layers: blank background with solid and grey blobs, some touching the image border.
png::RGBA blobs(std::mt19937& rng, int w, int h, std::array<uint8_t, 3> bg, bool empty) {
  png::RGBA im{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  for (size_t i = 0; i < im.Pix.size(); i += 4) {
    im.Pix[i] = bg[0], im.Pix[i + 1] = bg[1], im.Pix[i + 2] = bg[2], im.Pix[i + 3] = 255;
  }
  for (int k = 0; !empty && k < 5; ++k) {
    const int x0 = int(rng() % w) - 10, y0 = int(rng() % h) - 10;
    const int x1 = x0 + 20 + int(rng() % 60), y1 = y0 + 20 + int(rng() % 50);
    const uint8_t v = k == 4 ? 128 : 255;
    for (int y = std::max(y0, 0); y < std::min(y1, h); ++y)
      for (int x = std::max(x0, 0); x < std::min(x1, w); ++x) {
        uint8_t* p = &im.Pix[(size_t(y) * w + x) * 4];
        p[0] = p[1] = p[2] = v;
      }
  }
  return im;
}

// The box of the pixels of `im` whose R, G, B differ from `bg`, grown by `margin` pixels.
Box drawnBox(const png::RGBA& im, std::array<uint8_t, 3> bg, int margin) {
  Box b{im.Width, im.Height, 0, 0};
  for (int64_t y = 0; y < im.Height; ++y)
    for (int64_t x = 0; x < im.Width; ++x) {
      const uint8_t* p = &im.Pix[size_t(y * im.Width + x) * 4];
      if (std::equal(bg.begin(), bg.end(), p)) continue;
      b = {std::min(b.X0, x), std::min(b.Y0, y), std::max(b.X1, x + 1), std::max(b.Y1, y + 1)};
    }
  if (b.Empty()) return {};
  return {std::max<int64_t>(b.X0 - margin, 0), std::max<int64_t>(b.Y0 - margin, 0),
          std::min<int64_t>(b.X1 + margin, im.Width), std::min<int64_t>(b.Y1 + margin, im.Height)};
}

TEST_F(Infill, LayerBoxesMatchTheWholeScreen) {
  std::mt19937 rng(3);
  const std::array<uint8_t, 3> backgrounds[] = {{0, 0, 0}, {0, 0, 40}, {255, 255, 255}};
  for (const auto& bg : backgrounds) {
    for (bool empty : {false, true}) {
      SCOPED_TRACE(std::to_string(bg[2]) + (empty ? " empty" : ""));
      const png::RGBA im = blobs(rng, W, H, bg, empty);
      ASSERT_TRUE(img::SaveToPngFile(layerPath(1), im));
      auto layer = ReadLayerBox(layerPath(1), W, H, bg);
      ASSERT_TRUE(layer) << layer.error().message();
      EXPECT_TRUE(layer->Full() == img::Pixels(im.Pix.begin(), im.Pix.end()));
      if (bg[0] != 0) {
        EXPECT_EQ(layer->Content.Width() * layer->Content.Height(), W * H);
      } else if (empty) {
        EXPECT_TRUE(layer->Content.Empty());
      }
    }
  }
  EXPECT_FALSE(ReadLayerBox(layerPath(1), W, H + 1, {0, 0, 0}));
  fs::resize_file(layerPath(1), fs::file_size(layerPath(1)) / 2);
  EXPECT_FALSE(ReadLayerBox(layerPath(1), W, H, {0, 0, 0}));
}

// Layer boxes read back over every way the encoder compresses (stored, fixed-table and dynamic
// blocks) and images from empty to noise; damaged files fail or read as some box, never crash.
TEST_F(Infill, LayerBoxesOverEveryCompression) {
  struct Bytes : png::Writer {
    std::vector<uint8_t> data;
    status::Result<> Write(std::span<const uint8_t> b) override {
      data.insert(data.end(), b.begin(), b.end());
      return {};
    }
  };
  std::mt19937 rng(5);
  std::vector<png::RGBA> images;
  images.push_back(blobs(rng, W, H, {0, 0, 0}, true));
  images.push_back(blobs(rng, W, H, {0, 0, 0}, false));
  png::RGBA noise = blobs(rng, W, H, {0, 0, 0}, true);
  for (size_t i = 0; i < noise.Pix.size(); ++i) noise.Pix[i] = i % 4 == 3 ? 255 : uint8_t(rng());
  images.push_back(noise);
  png::RGBA dot = blobs(rng, W, H, {0, 0, 0}, true);
  dot.Pix[(size_t(H - 1) * W + W - 1) * 4 + 1] = 7;  // the very last byte of the stream
  images.push_back(dot);
  png::RGBA ramp = blobs(rng, W, H, {0, 0, 0}, true);  // many distinct byte values
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < 3; ++c)
        ramp.Pix[(size_t(y) * W + x) * 4 + c] = uint8_t(x * (c + 3) + y * y);
  images.push_back(ramp);
  for (int level :
       {png::NoCompression, png::BestSpeed, png::DefaultCompression, png::BestCompression}) {
    for (size_t k = 0; k < images.size(); ++k) {
      SCOPED_TRACE(std::to_string(level) + " image " + std::to_string(k));
      Bytes out;
      ASSERT_TRUE(png::Encoder{level}.Encode(out, images[k]));
      const std::string path = layerPath(1);
      auto write = [&](const std::vector<uint8_t>& bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
      };
      write(out.data);
      auto layer = ReadLayerBox(path, W, H, {0, 0, 0});
      ASSERT_TRUE(layer) << layer.error().message();
      EXPECT_TRUE(layer->Full() == img::Pixels(images[k].Pix.begin(), images[k].Pix.end()));
      for (int flip = 0; flip < 20; ++flip) {
        std::vector<uint8_t> bad = out.data;
        bad[41 + rng() % (bad.size() - 41 - 12)] ^= uint8_t(1 + rng() % 255);
        write(bad);
        auto damaged = ReadLayerBox(path, W, H, {0, 0, 0});
        if (damaged) {
          EXPECT_EQ(damaged->Pix.size(),
                    size_t(damaged->Content.Width()) * size_t(damaged->Content.Height()) * 4);
        }
      }
    }
  }
}

// The whole step on layer boxes against the same steps on whole screens, layer by layer, with
// the layers read from their files or handed over in memory (with the drawn box known or not),
// and with no memory for layers read ahead (they are read again from files); with and without a
// mask (one that covers only part of the screen).
TEST_F(Infill, ProcessMatchesWholeScreenReference) {
  const int layers = 14, B = 3, T = 2;
  std::vector<uint8_t> mask(size_t(W) * H * 3 + 40);
  std::mt19937 maskRng(2);
  for (auto& m : mask) m = uint8_t(128 + maskRng() % 128);
  for (bool masked : {false, true})
    for (int hatching : {1, 2})
      for (std::array<uint8_t, 3> bg : {std::array<uint8_t, 3>{0, 0, 0}, {255, 0, 0}})
        for (auto [inMemory, keepBytes] : {std::pair{false, size_t(1) << 28},
                                           {true, size_t(1) << 28},
                                           {false, size_t(0)},
                                           {true, size_t(0)}}) {
          SCOPED_TRACE(std::to_string(hatching) + " " + std::to_string(bg[0]) +
                       (inMemory ? " in memory" : " from files") +
                       (keepBytes == 0 ? ", nothing kept" : "") + (masked ? ", masked" : ""));
          std::mt19937 rng(11 + hatching);
          std::vector<png::RGBA> in;
          for (int k = 1; k <= layers; ++k) {
            // Mostly the same blobs, so that columns stay solid over several layers.
            std::mt19937 shape(k % 4 == 0 ? rng() : 5);
            in.push_back(blobs(shape, W, H, bg, k == 9));
            ASSERT_TRUE(img::SaveToPngFile(layerPath(k), in.back()));
          }
          Settings s = settings(layers, uint8_t(hatching));
          s.HatchingOuterWall = 4;
          s.HatchingBottomCap = B;
          s.HatchingTopCap = T;
          s.BlankColor = {bg[0], bg[1], bg[2], 255};
          s.KeepBytes = keepBytes;
          if (masked) s.Corrections.Mask = &mask;
          // Hatching 2 hollows with the blank colour.
          img::Pixels pattern = hexagonGenerate(W, H, s.FillColor, s.BlankColor, 4, 20);
          if (hatching == 2)
            for (size_t p = 0; p < pattern.size(); p += 4)
              std::copy(bg.begin(), bg.end(), &pattern[p]);
          std::vector<std::vector<uint8_t>> want;
          std::vector<uint8_t> below(size_t(W) * H, 0), above(size_t(W) * H, 0);
          for (int k = 1; k <= B; ++k) updateCounter(below, in[k - 1].Pix, B);
          for (int k = B + 2; k <= B + T; ++k) updateCounter(above, in[k - 1].Pix, T);
          for (int k = 1; k <= layers; ++k) want.push_back(in[k - 1].Pix);
          for (int i = B + 1; i <= layers - T; ++i) {
            updateCounter(above, in[i + T - 1].Pix, T);
            updateCounter(below, in[i - 1].Pix, B);
            hatchingLayer(below, above, T, B, want[size_t(i - 1)], pattern, W, H, 4);
          }
          int hollowed = 0;
          for (int k = 1; k <= layers; ++k)
            hollowed += want[size_t(k - 1)] != in[size_t(k - 1)].Pix;
          EXPECT_GE(hollowed, 3);
          if (masked)
            for (auto& layer : want) mask::Offset(layer, mask);
          const auto capWritten = fs::last_write_time(layerPath(1));
          infill::Infill job;
          if (inMemory) {
            // The render side: no files, layers handed over in order as the hand-off allows.
            for (int k = 1; k <= layers; ++k) fs::remove(layerPath(k));
            Handoff handoff;
            std::thread renderer([&] {
              for (int k = 1; k <= layers; ++k) {
                handoff.WaitRoom(k, {});
                // The drawn box, a little loose, on every other layer.
                std::optional<Box> drawn;
                if (k % 2 == 0) drawn = drawnBox(in[size_t(k - 1)], bg, 3);
                // Masked by the render side when hatching takes it so.
                EXPECT_TRUE(
                    handoff.Offer(k, LayerOf(in[size_t(k - 1)].Pix, W, H, bg, drawn,
                                             MaskOnHandoff(s) ? std::span<const uint8_t>(mask)
                                                              : std::span<const uint8_t>())));
                handoff.Ended(k);
              }
            });
            job.Process(s, {}, &handoff);
            renderer.join();
            EXPECT_FALSE(handoff.Offer(1, Layer{}));  // closed when the step ended
          } else {
            job.Process(s);
            // Without corrections an unhollowed cap keeps its rendered file.
            if (!masked) {
              EXPECT_EQ(fs::last_write_time(layerPath(1)), capWritten);
            }
          }
          for (int k = 1; k <= layers; ++k) {
            SCOPED_TRACE(k);
            const png::RGBA got = load(k);
            EXPECT_TRUE(got.Pix == want[size_t(k - 1)]);
          }
        }
}

// A layer whose render task ended without handing it over is skipped at once; the others are
// hollowed and written; a kill ends the step, and layers handed over but not taken are not
// written then.
TEST_F(Infill, HandoffWithoutALayer) {
  const int layers = 20;
  const png::RGBA cube = square(10, 90);
  Handoff handoff;
  std::thread renderer([&] {
    for (int k = 1; k <= layers; ++k) {
      handoff.WaitRoom(k, {});
      if (k != 12) handoff.Offer(k, LayerOf(cube.Pix, W, H, {0, 0, 0}, std::nullopt));
      handoff.Ended(k);
    }
  });
  infill::Infill job;
  const auto start = std::chrono::steady_clock::now();
  job.Process(settings(layers, 2), {}, &handoff);
  renderer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(layerPath(12)));
  for (int k : {1, 5, 6, 11, 15, 20}) {
    SCOPED_TRACE(k);
    // A layer that is not there changes no counter: the layers around it are hollowed.
    const bool hollow = k >= 6 && k <= 15;
    EXPECT_EQ(red(load(k), 50, 50), hollow ? 0 : 255);
  }

  Handoff killed;
  infill::Infill stopped;
  stopped.Kill();
  killed.Offer(1, LayerOf(cube.Pix, W, H, {0, 0, 0}, std::nullopt));
  fs::remove(layerPath(1));
  stopped.Process(settings(layers, 2), {}, &killed);
  EXPECT_FALSE(fs::exists(layerPath(1)));
  EXPECT_FALSE(killed.Offer(2, Layer{}));
}

}  // namespace
}  // namespace infill
