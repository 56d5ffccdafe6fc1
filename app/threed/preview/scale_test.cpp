#include "app/threed/preview/scale.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace preview {
namespace {

std::vector<uint8_t> filled(int w, int h, std::array<uint8_t, 4> rgba) {
  std::vector<uint8_t> im(size_t(w) * h * 4);
  for (size_t i = 0; i < im.size(); i += 4) std::copy(rgba.begin(), rgba.end(), &im[i]);
  return im;
}

// Shrinking by large and uneven factors (the supersampled preview: 16 and more) and enlarging
// keep a plain colour exactly; the sizes include ones a general-purpose resizer refused with an
// assertion that ended the process.
TEST(Scale, PlainColourStaysPlain) {
  struct Case {
    int w, h, ow, oh;
  } cases[] = {{1601, 1599, 100, 100}, {3199, 1601, 200, 100}, {3200, 10, 200, 1},
               {1714, 1714, 100, 100}, {2, 3, 7, 5},           {1, 1, 1, 1},
               {5, 1, 1, 1},           {997, 13, 61, 1},       {699, 698, 501, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " + std::to_string(c.ow) +
                 "x" + std::to_string(c.oh));
    const auto im = filled(c.w, c.h, {200, 100, 50, 255});
    const auto out = ScaleRGBA(im.data(), c.w, c.h, size_t(c.w) * 4, c.ow, c.oh);
    ASSERT_EQ(out.size(), size_t(c.ow) * c.oh * 4);
    for (size_t i = 0; i < out.size(); i += 4) {
      ASSERT_EQ(out[i], 200);
      ASSERT_EQ(out[i + 1], 100);
      ASSERT_EQ(out[i + 2], 50);
      ASSERT_EQ(out[i + 3], 255);
    }
  }
}

// A transparent background does not darken the model's rim; mean brightness is kept; rows are
// read `stride` bytes apart.
TEST(Scale, AlphaWeightingAndMean) {
  const int w = 160, h = 96, stride = (w + 7) * 4;
  std::vector<uint8_t> im(size_t(stride) * h, 77);  // padding that must not be read
  std::mt19937 rng(5);
  double sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &im[size_t(y) * stride + size_t(x) * 4];
      if (x < w / 2) {
        p[0] = p[1] = p[2] = p[3] = 0;  // transparent black
      } else {
        p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 255;  // opaque red
      }
    }
  auto out = ScaleRGBA(im.data(), w, h, size_t(stride), 10, 6);
  for (size_t i = 0; i < out.size(); i += 4) {
    if (out[i + 3] == 0) continue;
    EXPECT_EQ(out[i], 255);
    EXPECT_EQ(out[i + 1], 0);
  }
  // Noise: the output's mean follows the input's.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &im[size_t(y) * stride + size_t(x) * 4];
      p[0] = p[1] = p[2] = uint8_t(rng());
      p[3] = 255;
      sum += p[0];
    }
  out = ScaleRGBA(im.data(), w, h, size_t(stride), 16, 6);
  double outSum = 0;
  for (size_t i = 0; i < out.size(); i += 4) outSum += out[i];
  EXPECT_NEAR(outSum / (out.size() / 4), sum / (w * h), 3.0);

  EXPECT_THROW(ScaleRGBA(im.data(), 0, h, size_t(stride), 1, 1), std::invalid_argument);
  EXPECT_THROW(ScaleRGBA(im.data(), w, h, size_t(stride), 1, 0), std::invalid_argument);
}

}  // namespace
}  // namespace preview
