#include "app/slicer/renderer/aa/aa.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <random>

#include "tests/support/render.hpp"

namespace {

using Image = std::vector<uint8_t>;

// W × H black opaque image with the listed pixels set to `fill` (R = G = B).
Image image(int w, int h, const std::vector<std::pair<int, int>>& solid, uint8_t fill = 255) {
  Image img(size_t(w * h * 4), 0);
  for (size_t i = 3; i < img.size(); i += 4) img[i] = 255;
  for (auto [x, y] : solid) {
    uint8_t* p = &img[size_t(4 * (y * w + x))];
    p[0] = p[1] = p[2] = fill;
  }
  return img;
}

std::vector<std::pair<int, int>> span(int from, int to, int fixed, bool alongRow) {
  std::vector<std::pair<int, int>> out;
  for (int i = from; i <= to; ++i)
    out.push_back(alongRow ? std::pair{i, fixed} : std::pair{fixed, i});
  return out;
}

// Blue value of each pixel along row 1 (or column 1).
std::vector<int> line(const Image& img, int w, int n, bool alongRow) {
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(img[size_t(4 * (alongRow ? w + i : i * w + 1) + 2)]);
  return out;
}

aa::AntiAlias state(int w, int h, uint8_t fill = 255, int layers = 2) {
  return aa::AntiAlias(w, h, layers, 2, fill, uint8_t(fill / 6 * 5), [] { return false; });
}

TEST(AntiAlias, GradientsAlongRowsAndColumns) {
  struct Case {
    const char* name;
    bool alongRow;
    std::vector<std::pair<int, int>> lower, upper;  // [from, to] runs on line 1
    std::map<int, int> changed;                     // position → new value
  } cases[] = {
      {"row, solid left of the run",
       true,
       {{0, 9}},
       {{0, 19}},
       {{10, 210}, {11, 140}, {12, 92}, {13, 60}}},
      {"row, run between two solids",
       true,
       {{0, 9}, {20, 29}},
       {{0, 29}},
       {{10, 210}, {11, 140}, {12, 92}, {13, 60}, {19, 140}, {18, 92}, {17, 60}}},
      {"row, run of 2", true, {{0, 9}, {12, 29}}, {{0, 29}}, {}},
      {"column, run of 2", false, {{0, 9}, {12, 29}}, {{0, 29}}, {{10, 210}, {11, 140}}},
      {"column, solid above the run",
       false,
       {{0, 9}},
       {{0, 19}},
       {{10, 210}, {11, 140}, {12, 92}, {13, 60}}},
      {"row, run open at the border", true, {{0, 9}}, {{0, 39}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int w = c.alongRow ? 40 : 3, h = c.alongRow ? 3 : 40;
    std::vector<std::pair<int, int>> lo, up;
    for (auto [a, b] : c.lower)
      for (auto p : span(a, b, 1, c.alongRow)) lo.push_back(p);
    for (auto [a, b] : c.upper)
      for (auto p : span(a, b, 1, c.alongRow)) up.push_back(p);
    Image lower = image(w, h, lo), upper = image(w, h, up);
    const Image before = lower, upperBefore = upper;
    state(w, h).Compare(lower, upper);
    EXPECT_EQ(upper, upperBefore);
    auto want = line(before, w, 40, c.alongRow);
    for (auto [at, v] : c.changed) want[size_t(at)] = v;
    EXPECT_EQ(line(lower, w, 40, c.alongRow), want);
    // Nothing outside line 1 changes, and R and G follow B, alpha stays.
    for (size_t i = 0; i < lower.size(); i += 4) {
      EXPECT_EQ(lower[i], lower[i + 2]);
      EXPECT_EQ(lower[i + 1], lower[i + 2]);
      EXPECT_EQ(lower[i + 3], 255);
    }
  }
}

// The comparison exactly as described, one pixel at a time, for the differential test below.
void referenceCompare(int W, int H, int key, uint8_t val, uint8_t def, Image& lower,
                      const Image& upper) {
  auto solid = [&](const Image& img, int x, int y) {
    return img[size_t(4 * (y * W + x) + key)] == val;
  };
  std::vector<uint8_t> canvas(size_t(W * H), 0);
  auto fill = [&](std::vector<std::pair<int, int>> line) {
    int e = def;
    for (auto [x, y] : line) {
      auto& c = canvas[size_t(y * W + x)];
      c = std::max<uint8_t>(c, uint8_t(e));
      e = e / 3 * 2;
      if (e < 50) return;
    }
  };
  for (int y = 1; y <= H - 2; ++y) {
    int f = 0;
    for (int x = 1; x <= W - 2; ++x) {
      if (solid(upper, x, y) && !solid(lower, x, y)) {
        ++f;
        continue;
      }
      if (f >= 3) {
        std::vector<std::pair<int, int>> down, up;
        for (int i = x; i >= x - f; --i) down.emplace_back(i, y);
        for (int i = x - f; i <= x; ++i) up.emplace_back(i, y);
        if (solid(lower, x, y)) fill(down);
        if (solid(lower, x - f - 1, y)) fill(up);
      }
      f = 0;
    }
  }
  for (int x = 1; x <= W - 2; ++x) {
    int f = 0;
    for (int y = 1; y <= H - 2; ++y) {
      if (solid(upper, x, y) && !solid(lower, x, y)) {
        ++f;
        continue;
      }
      if (f >= 2) {
        std::vector<std::pair<int, int>> down, up;
        for (int i = y; i >= y - f; --i) down.emplace_back(x, i);
        for (int i = y - f; i <= y; ++i) up.emplace_back(x, i);
        if (solid(lower, x, y)) fill(down);
        if (solid(lower, x, y - f - 1)) fill(up);
      }
      f = 0;
    }
  }
  for (size_t i = 0; i < canvas.size(); ++i)
    for (int c = 0; c < 3; ++c)
      lower[4 * i + size_t(c)] = std::max(lower[4 * i + size_t(c)], canvas[i]);
}

// The fast comparison (byte-plane scans, 16 pixels at a time) against the reference on random
// blocky layers of awkward sizes, for every channel.
TEST(AntiAlias, MatchesReferenceOnRandomLayers) {
  std::mt19937 rng(11);
  for (auto [w, h] : {std::pair{97, 61}, {16, 16}, {33, 200}, {250, 3}}) {
    for (int key = 0; key < 3; ++key) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " key " << key);
      auto blocky = [&] {
        Image img(size_t(w * h * 4));
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
              const uint32_t cell =
                  uint32_t((x / 5) * 7919 + (y / 4) * 104729) ^ uint32_t(rng() % 3);
              img[size_t(4 * (y * w + x) + c)] =
                  cell % 3 == 0 ? 200 : uint8_t(rng() % 4 == 0 ? 199 : 0);
            }
        return img;
      };
      Image lower = blocky(), upper = blocky();
      Image want = lower;
      referenceCompare(w, h, key, 200, 166, want, upper);
      if (h > 3) {
        EXPECT_NE(want, lower);  // the layers do produce gradients
      }
      aa::AntiAlias(w, h, 2, key, 200, 166, [] { return false; }).Compare(lower, upper);
      ASSERT_EQ(lower, want);
    }
  }
}

TEST(AntiAlias, ZeroBlueChangesNothing) {
  Image lower = image(40, 3, span(0, 9, 1, true), 0), upper = image(40, 3, span(0, 19, 1, true), 0);
  const Image before = lower;
  state(40, 3, 0).Compare(lower, upper);
  EXPECT_EQ(lower, before);
  Image shortBuf(10);
  state(40, 3).Compare(shortBuf, upper);  // wrong sizes are left alone
  EXPECT_EQ(shortBuf, Image(10));
}

// Random layers: growing and shrinking discs, so every layer has edges against both neighbours.
std::vector<Image> stack(int w, int h, int n) {
  std::vector<Image> layers;
  std::mt19937 rng(5);
  for (int l = 0; l < n; ++l) {
    std::vector<std::pair<int, int>> solid;
    const double r = 5 + int(rng() % 12);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (std::hypot(x - w / 2.0, y - h / 2.0) < r) solid.emplace_back(x, y);
    layers.push_back(image(w, h, solid));
  }
  return layers;
}

// The box of the solid pixels of an image made by image(): those with blue `fill`.
png::Box solidBox(const Image& img, int w, int h, uint8_t fill = 255) {
  png::Box b{w, h, 0, 0};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (img[size_t(4 * (y * w + x) + 2)] == fill)
        b = {std::min<int64_t>(b.X0, x), std::min<int64_t>(b.Y0, y), std::max<int64_t>(b.X1, x + 1),
             std::max<int64_t>(b.Y1, y + 1)};
  return b.Empty() ? png::Box{} : b;
}

TEST(AntiAlias, BoxedComparisonEqualsWholeScreen) {
  const int w = 48, h = 40;
  std::mt19937 rng(11);
  // Discs of random size anywhere on the screen, some crossing or touching its edges.
  auto disc = [&](double cx, double cy, double r) {
    std::vector<std::pair<int, int>> solid;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (std::hypot(x - cx, y - cy) < r) solid.emplace_back(x, y);
    return image(w, h, solid);
  };
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(trial);
    const double cx = int(rng() % 60) - 6, cy = int(rng() % 52) - 6, r = 2 + int(rng() % 14);
    const Image upper = disc(cx, cy, r);
    const Image base = disc(cx + int(rng() % 7) - 3, cy + int(rng() % 7) - 3, r - int(rng() % 6));
    const png::Box tight = solidBox(upper, w, h);
    const png::Box loose{std::max<int64_t>(tight.X0 - 3, 0), std::max<int64_t>(tight.Y0 - 1, 0),
                         std::min<int64_t>(tight.X1 + 2, w), std::min<int64_t>(tight.Y1 + 5, h)};
    Image want = base;
    state(w, h).Compare(want, upper);
    for (const png::Box& box : {tight, loose}) {
      Image got = base;
      state(w, h).Compare(got, upper, box);
      EXPECT_EQ(got, want);
    }
  }
  // No solid pixel above: nothing to fill.
  Image lower = disc(20, 20, 8);
  const Image before = lower;
  state(w, h).Compare(lower, image(w, h, {}), png::Box{});
  EXPECT_EQ(lower, before);
}

// A white-on-black RGBA image as a coverage plane, and back.
Image coverage(const Image& rgba) {
  Image plane(rgba.size() / 4);
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = rgba[4 * i];
  return plane;
}
Image rgba(const Image& plane) {
  Image img(plane.size() * 4);
  for (size_t i = 0; i < plane.size(); ++i) {
    img[4 * i] = img[4 * i + 1] = img[4 * i + 2] = plane[i];
    img[4 * i + 3] = 255;
  }
  return img;
}

// White on black, coverage planes compare as their RGBA images do, in every pairing and with or
// without the upper layer's box.
TEST(AntiAlias, CoveragePlanesCompareAsRgba) {
  const int w = 64, h = 48;
  auto layers = stack(w, h, 12);
  // Grey rims, as in-layer anti-aliasing draws them: not solid, and raised only where lower.
  for (Image& img : layers)
    for (int y = 1; y + 1 < h; ++y)
      for (int x = 1; x + 1 < w; ++x) {
        uint8_t* p = &img[size_t(4 * (y * w + x))];
        if (p[0] == 0 && img[size_t(4 * (y * w + x - 1))] == 255) p[0] = p[1] = p[2] = 180;
        if (p[0] == 0 && img[size_t(4 * ((y - 1) * w + x))] == 255) p[0] = p[1] = p[2] = 30;
      }
  for (size_t l = 0; l + 1 < layers.size(); ++l) {
    SCOPED_TRACE(l);
    Image want = layers[l];
    state(w, h).Compare(want, layers[l + 1]);
    for (bool boxed : {false, true}) {
      const std::optional<png::Box> box =
          boxed ? std::optional<png::Box>(solidBox(layers[l + 1], w, h)) : std::nullopt;
      Image both = coverage(layers[l]), lowerOnly = coverage(layers[l]), upperOnly = layers[l];
      state(w, h).Compare(both, coverage(layers[l + 1]), box);
      state(w, h).Compare(lowerOnly, layers[l + 1], box);
      state(w, h).Compare(upperOnly, coverage(layers[l + 1]), box);
      EXPECT_EQ(rgba(both), want);
      EXPECT_EQ(rgba(lowerOnly), want);
      EXPECT_EQ(upperOnly, want);
    }
  }
}

TEST(AntiAlias, ParallelLayersMatchPairwiseComparison) {
  const int w = 64, h = 48, n = 24;
  for (int first : {1, 5}) {
    SCOPED_TRACE(first);
    auto layers = stack(w, h, n);
    // Expected: each layer compared with the layer above as rasterised; the last one unchanged.
    auto want = layers;
    for (int l = first; l < n; ++l) state(w, h).Compare(want[size_t(l - 1)], layers[size_t(l)]);

    aa::AntiAlias st(
        w, h, n, 2, 255, 210, [] { return false; }, first);
    std::atomic<int> inFlight{0}, maxInFlight{0};
    testsupport::RenderInOrder(
        first, n, 3,
        [&](int l) {
          int now = ++inFlight;
          for (int m = maxInFlight; now > m && !maxInFlight.compare_exchange_weak(m, now);) {
          }
          const Image& mine = layers[size_t(l - 1)];
          st.Apply(l, layers[size_t(l - 1)],
                   l % 2 ? std::optional<png::Box>(solidBox(mine, w, h)) : std::nullopt);
          // The corrections after Apply change the buffer in place; no comparison may see this.
          for (size_t i = 3; i < layers[size_t(l - 1)].size(); i += 4)
            layers[size_t(l - 1)][i] = 77;
          --inFlight;
        },
        [] { return false; });
    EXPECT_LE(maxInFlight, 3);
    for (int l = first; l <= n; ++l) {
      auto got = layers[size_t(l - 1)];
      for (size_t i = 3; i < got.size(); i += 4) got[i] = 255;
      EXPECT_EQ(got, want[size_t(l - 1)]) << "layer " << l;
    }
  }
}

TEST(AntiAlias, KillReleasesEveryWaitingTask) {
  const int w = 32, h = 32, n = 40;
  auto layers = stack(w, h, n);
  std::atomic<bool> kill{false};
  std::atomic<int> started{0}, ended{0};
  aa::AntiAlias st(w, h, n, 2, 255, 210, [&] { return kill.load(); });
  testsupport::RenderInOrder(
      1, n, 3,
      [&](int l) {
        ++started;
        if (l == 17) kill = true;  // the producer stops; layers 16 and 17 wait for neighbours
        st.Apply(l, layers[size_t(l - 1)]);
        ++ended;
      },
      [&] { return kill.load(); });
  EXPECT_EQ(started, ended);
  EXPECT_LT(started, n);
  // Apply after the kill returns at once without touching the pixels.
  auto copy = layers[0];
  st.Apply(1, copy);
  EXPECT_EQ(copy, layers[0]);
}

TEST(AntiAlias, OutOfRangeAndSingleLayer) {
  auto layers = stack(16, 16, 1);
  aa::AntiAlias one(16, 16, 1, 2, 255, 210, [] { return false; });
  auto before = layers[0];
  one.Apply(1, layers[0]);  // last and first at once: nothing to wait for
  one.Apply(2, layers[0]);
  one.Apply(0, layers[0]);
  EXPECT_EQ(layers[0], before);
}

}  // namespace
