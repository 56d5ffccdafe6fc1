#include "app/slicer/renderer/guard/guard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "app/img/pixels.hpp"
#include "app/mlog/mlog.hpp"
#include "app/png/mask.hpp"
#include "tests/support/render.hpp"

namespace {

using Image = std::vector<uint8_t>;

// W × H black image with the rectangle [x0, x1) × [y0, y1) white.
Image rect(int w, int h, int x0, int y0, int x1, int y1) {
  Image img(size_t(w * h * 4), 0);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      for (int c = 0; c < 4; ++c) img[size_t(4 * (y * w + x) + c)] = 255;
  return img;
}

img::Pixels px(const Image& img) { return img::Pixels(img.begin(), img.end()); }

TEST(Guard, SectorSize) {
  struct Case {
    double xres;
    int res;
  } cases[] = {{50, 16}, {35, 22}, {0, 2}, {-5, 2}, {1e6, 2}, {400, 2}, {100, 8}};
  for (auto c : cases) {
    SCOPED_TRACE(c.xres);
    EXPECT_EQ(guard::SectorSize(c.xres), c.res);
  }
}

TEST(Guard, OverhangCheck) {
  const int w = 64, h = 64;
  const Image empty(size_t(w * h * 4), 0);
  struct Case {
    const char* name;
    Image lower, upper;
    bool overhang;
  } cases[] = {
      {"square over nothing", empty, rect(w, h, 20, 20, 52, 52), true},
      {"island smaller than a sector", empty, rect(w, h, 33, 33, 43, 43), false},
      {"island straddling sector borders", empty, rect(w, h, 8, 8, 24, 24), false},
      {"supported square", rect(w, h, 32, 32, 33, 33), rect(w, h, 32, 32, 48, 48), false},
      {"square in the remainder strip", Image(size_t(70 * 64 * 4), 0), rect(70, 64, 64, 0, 70, 64),
       false},
      {"short lower buffer", Image(100, 0), rect(w, h, 0, 0, 64, 64), false},
      {"no images", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int width = c.upper.size() == size_t(70 * 64 * 4) ? 70 : w;
    EXPECT_EQ(guard::overhangCheck(c.lower, c.upper, width, h, 16), c.overhang);
  }
}

// Layers whose drawing stays inside a known box are passed with that box: the guard then reads
// only the box and must come to the same answer as the check on the whole images.
// Also for layers kept as one byte a pixel with a colour table.
void checkContentBoxes(int w, int h, double xres, int sector);

TEST(Guard, ContentBoxesGiveTheSameAnswers) {
  // Small sectors, and sectors wide enough for the sixteen-pixel scan.
  checkContentBoxes(48, 40, 200, 4);
  checkContentBoxes(100, 80, 40, 20);
}

void checkContentBoxes(int w, int h, double xres, int sector) {
  std::mt19937 rng(11);
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  int overhangs = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(testing::Message() << "sector " << sector << " round " << round);
    struct Layer {
      Image img;
      png::Box box;
      uint8_t background;
    } layer[2];
    for (auto& l : layer) {
      l.background = pick(4) == 3 ? 200 : 0;
      l.img.assign(size_t(w * h * 4), l.background);
      const int x0 = pick(w), y0 = pick(h);
      l.box = {x0, y0, x0 + pick(w - x0 + 1), y0 + pick(h - y0 + 1)};
      for (int k = 0; k < 3; ++k) {  // a few solid or empty rectangles inside the box
        const int bw = int(l.box.X1 - l.box.X0), bh = int(l.box.Y1 - l.box.Y0);
        if (bw == 0 || bh == 0) break;
        const int rx = int(l.box.X0) + pick(bw), ry = int(l.box.Y0) + pick(bh);
        const int rx1 = rx + 1 + pick(int(l.box.X1) - rx), ry1 = ry + 1 + pick(int(l.box.Y1) - ry);
        const uint8_t v = pick(3) == 0 ? 0 : 255;
        for (int y = ry; y < std::min(ry1, int(l.box.Y1)); ++y)
          for (int x = rx; x < std::min(rx1, int(l.box.X1)); ++x)
            l.img[size_t(4 * (y * w + x))] = v;
      }
    }
    const bool want = guard::overhangCheck(layer[0].img, layer[1].img, w, h, sector);
    overhangs += want;
    guard::Guard g(w, h, 2, 2, 255, xres, [] { return false; });
    ASSERT_EQ(g.Res, sector);
    g.Validate(2, layer[1].img, layer[1].box, layer[1].background);
    g.Validate(1, layer[0].img, layer[0].box, layer[0].background);
    EXPECT_EQ(g.Faulty() == std::vector<int>{2}, want);

    // The same layers as one byte a pixel, red given by an inverting table.
    png::Palette inverted{};
    for (int v = 0; v < 256; ++v) inverted[size_t(v)] = {uint8_t(255 - v), 0, 0, 255};
    png::Palette same{};
    for (int v = 0; v < 256; ++v) same[size_t(v)] = {uint8_t(v), 0, 0, 255};
    for (const png::Palette* table : {&inverted, &same}) {
      guard::Guard byTable(w, h, 2, 2, 255, xres, [] { return false; });
      for (int l : {1, 0}) {
        std::vector<uint8_t> plane(size_t(w * h));
        for (size_t i = 0; i < plane.size(); ++i)
          plane[i] = table == &same ? layer[l].img[4 * i] : uint8_t(255 - layer[l].img[4 * i]);
        byTable.Validate(l + 1, plane, layer[l].box, layer[l].background, table);
      }
      EXPECT_EQ(byTable.Faulty() == std::vector<int>{2}, want);
    }

    // Coverage with an exposure mask that turns some reds to 0: the guard must see the layers
    // as they are written. The box holds only on a black background, which the mask keeps.
    std::vector<uint8_t> mask(size_t(w * h * 4) - size_t(4 * w));  // a row short
    for (auto& m : mask) m = uint8_t(pick(8) == 0 ? 0 : 255);
    Image masked[2] = {layer[0].img, layer[1].img};
    for (auto& m : masked) png::ScaleByMask(m.data(), mask.data(), m.data(), mask.size());
    const bool wantMasked = guard::overhangCheck(masked[0], masked[1], w, h, sector);
    guard::Guard byMask(w, h, 2, 2, 255, xres, [] { return false; });
    for (int l : {1, 0}) {
      std::vector<uint8_t> plane(size_t(w * h));
      for (size_t i = 0; i < plane.size(); ++i) plane[i] = layer[l].img[4 * i];
      std::optional<png::Box> box;
      if (layer[l].background == 0) box = layer[l].box;
      byMask.Validate(l + 1, plane, box, 0, &same, mask);
    }
    EXPECT_EQ(byMask.Faulty() == std::vector<int>{2}, wantMasked);
  }
  EXPECT_GT(overhangs, 20);  // the table exercises both answers
}

TEST(Guard, ListsOverhangLayersFromParallelTasks) {
  const int w = 64, h = 64, n = 30;
  std::vector<Image> layers;
  for (int l = 1; l <= n; ++l) {
    // A column resting on the plate, and islands appearing in mid-air at layers 2, 12 and 30;
    // the island of 12 goes on in 13, standing on 12.
    Image img = rect(w, h, 0, 0, 20, 20);
    if (l == 2 || l == 12 || l == 13 || l == 30) {
      const Image island = rect(w, h, 32, 32, 64, 64);
      for (size_t i = 0; i < img.size(); ++i) img[i] |= island[i];
    }
    layers.push_back(img);
  }
  guard::Guard g(w, h, n, 2, 255, 50, [] { return false; });
  EXPECT_EQ(g.Res, 16);
  testsupport::RenderInOrder(
      1, n, 3, [&](int l) { g.Validate(l, px(layers[size_t(l - 1)])); }, [] { return false; });
  auto faulty = g.Faulty();
  std::sort(faulty.begin(), faulty.end());
  EXPECT_EQ(faulty, (std::vector<int>{2, 12, 30}));
}

// Layers may arrive in any order, all on one thread: nothing waits, every pair is compared once.
TEST(Guard, NeverWaitsForNeighbours) {
  const int w = 32, h = 32;
  const Image ground = rect(w, h, 0, 0, 32, 32), island = rect(w, h, 16, 16, 32, 32),
              none(size_t(w * h * 4), 0);
  // Layer 2 is empty, so the island of layer 3 hangs; layers 4 and 5 stand on it.
  const std::vector<Image> layers = {ground, none, island, island, island};
  for (const std::vector<int>& order :
       {std::vector<int>{3, 1, 2, 5, 4}, {5, 4, 3, 2, 1}, {1, 2, 3, 4, 5}}) {
    guard::Guard g(w, h, 5, 2, 255, 400, [] { return false; });
    for (int l : order) g.Validate(l, px(layers[size_t(l - 1)]));
    g.Validate(3, px(ground));  // a second call for a layer changes nothing
    auto faulty = g.Faulty();
    std::sort(faulty.begin(), faulty.end());
    EXPECT_EQ(faulty, (std::vector<int>{3})) << order[0];
  }
}

TEST(Guard, ExportModeLogsOnceAndFindsNothing) {
  guard::Guard g(64, 64, 4, 2, 255, 50, [] { return false; });
  const std::string mark = "guard_test export marker";
  mlog::Add("test", mlog::Info, mark);
  testsupport::RenderInOrder(
      1, 4, 3, [&](int l) { g.Validate(l, {}); }, [] { return false; });
  EXPECT_TRUE(g.Faulty().empty());
  std::string log = mlog::Log.Display();
  log = log.substr(log.rfind(mark));
  size_t first = log.find("Layer size does not match printer resolution");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("Layer size does not match", first + 1), std::string::npos);
}

TEST(Guard, KillReleasesEveryWaitingTask) {
  const int n = 50;
  std::atomic<bool> kill{false};
  std::atomic<int> started{0}, ended{0};
  guard::Guard g(32, 32, n, 2, 255, 50, [&] { return kill.load(); });
  std::vector<Image> layers(n, rect(32, 32, 0, 0, 32, 32));
  testsupport::RenderInOrder(
      1, n, 3,
      [&](int l) {
        ++started;
        if (l == 20) kill = true;
        // Validate never blocks: without this a late layer 20 could let every layer start.
        while (l > 20 && !kill) std::this_thread::yield();
        g.Validate(l, px(layers[size_t(l - 1)]));
        ++ended;
      },
      [&] { return kill.load(); });
  EXPECT_EQ(started, ended);
  EXPECT_LT(started, n);
}

}  // namespace
