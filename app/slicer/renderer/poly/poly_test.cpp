/*
 * Checks contour areas, the sort order and the archive encoding of a layer. The encoder is
 * compared with exact bytes written as hex text, then the decoder has to restore random layers
 * from the encoder's output. Damaged entries follow: truncated ones must be refused, while altered
 * ones may decode or fail but must not crash.
 */
#include "app/slicer/renderer/poly/poly.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace {

TEST(Poly, ContourArea) {
  struct Case {
    const char* name;
    std::vector<poly::Point> points;
    float area;
  } cases[] = {
      {"square clockwise", {{0, 0}, {10, 0}, {10, 10}, {0, 10}}, 100},
      {"square counter-clockwise", {{0, 0}, {0, 10}, {10, 10}, {10, 0}}, 100},
      {"triangle", {{0, 0}, {4, 0}, {0, 3}}, 6},
      {"one point", {{5, 5}}, 0},
      {"segment", {{0, 0}, {5, 5}}, 0},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(poly::ContourArea(c.points), c.area);
  }
}

TEST(Poly, SortsLargestFirst) {
  poly::Area a;
  for (float area : {5.f, 50.f, 0.f, 20.f}) a.Polygon.push_back({{}, true, area});
  EXPECT_TRUE(a.Less(1, 0));
  a.Sort();
  std::vector<float> got;
  for (const auto& p : a.Polygon) got.push_back(p.Area);
  EXPECT_EQ(got, (std::vector<float>{50, 20, 5, 0}));
}

}  // namespace

namespace {

std::string hex(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    // Each byte takes three characters, two digits and a space, and the fourth place in buf is for
    // the terminator.
    std::snprintf(buf, sizeof buf, "%02x ", c);
    out += buf;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(Poly, EncodesArchiveEntries) {
  const std::string empty = hex(poly::EncodeArea({}));
  // Three characters a byte, less the trailing space that hex removes: 181 bytes give 542
  // characters.
  ASSERT_EQ(empty.size(),
            3u * (32 + 31 + 54 + 28 + 32 + 4) - 1);  // the five definitions, then the value
  // Cuts the empty layer's value, 11 characters and the space before it, leaving the definitions
  // that each case below must start with.
  const std::string types = empty.substr(0, empty.size() - 12);
  EXPECT_EQ(types.substr(0, 11), "1f ff 81 03");
  EXPECT_EQ(types.substr(types.size() - 14), "01 08 00 00 00");
  // In the values, 03 ff 82 00 is a length of 3, type id 65 and the closing zero delta. In the
  // triangle, fe 24 40 is 10 and fe 34 40 is 20.
  struct Case {
    const char* name;
    poly::Area area;
    std::string value;
  } cases[] = {
      {"empty layer", {}, "03 ff 82 00"},
      {"one solid triangle",
       {{{{{10, 10}, {20, 10}, {10, 20}}, true, 50}}},
       "29 ff 82 01 01 01 03 01 fe 24 40 01 fe 24 40 00 01 fe 34 40 01 fe 24 40 00 01 fe 24 40 01 "
       "fe 34 40 00 01 01 01 fe 49 40 00 00"},
      // Zero coordinates, a hole and a zero area are left out: the deltas skip their fields.
      {"hole at the origin",
       {{{{{0, 17}, {0, 0}}, false, 0}}},
       "0e ff 82 01 01 01 02 02 fe 31 40 00 00 00 00"},
      {"point list empty", {{{{}, true, 0}}}, "08 ff 82 01 01 02 01 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string all = hex(poly::EncodeArea(c.area));
    EXPECT_EQ(all.substr(0, types.size()), types);
    EXPECT_EQ(all.substr(types.size() + 1), c.value);
  }
}

}  // namespace

namespace {

poly::Area randomArea(std::mt19937& rng) {
  poly::Area a;
  const int n = int(rng() % 5);
  for (int i = 0; i < n; ++i) {
    poly::Polygon p;
    const int m = int(rng() % 6);
    for (int j = 0; j < m; ++j) {
      // A quarter of the draws are forced to zero, so that omitted fields are exercised often; the
      // others include negative and fractional coordinates.
      auto coord = [&] { return rng() % 4 == 0 ? 0.0f : float(int(rng() % 20000) - 5000) / 7.0f; };
      p.Points.push_back({coord(), coord()});
    }
    p.Filled = rng() % 2;
    p.Area = rng() % 3 == 0 ? 0 : float(rng() % 100000) / 3.0f;
    a.Polygon.push_back(p);
  }
  return a;
}

// Exact float comparison is right here: widening a float to double and narrowing it again loses
// nothing.
bool same(const poly::Area& x, const poly::Area& y) {
  if (x.Polygon.size() != y.Polygon.size()) return false;
  for (size_t i = 0; i < x.Polygon.size(); ++i) {
    const auto &p = x.Polygon[i], &q = y.Polygon[i];
    if (p.Points != q.Points || p.Filled != q.Filled || p.Area != q.Area) return false;
  }
  return true;
}

TEST(Poly, DecodeRoundTripsAndRefusesDamage) {
  // The fixed seed gives the same layers on every run, so a failing index can be reproduced.
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    const poly::Area a = randomArea(rng);
    auto back = poly::DecodeArea(poly::EncodeArea(a));
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_TRUE(same(*back, a)) << i;
  }
  const poly::Area tri{{{{{10, 10}, {20, 10}, {10, 20}}, true, 50}}};
  const std::string good = poly::EncodeArea(tri);
  // Every truncation fails cleanly; flipped bytes never crash or read past the input.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(poly::DecodeArea(good.substr(0, n))) << n;
  }
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t bit : {0x01, 0x10, 0x80}) {
      std::string bad = good;
      // The result is ignored because a flipped bit in a coordinate, for instance, still leaves a
      // well-formed entry.
      bad[i] = char(bad[i] ^ bit);
      (void)poly::DecodeArea(bad);
    }
  }
  for (int i = 0; i < 3000; ++i) {
    std::string bad = poly::EncodeArea(randomArea(rng));
    for (int k = 0; k < 1 + int(rng() % 4); ++k) bad[rng() % bad.size()] = char(rng());
    (void)poly::DecodeArea(bad);
  }
  EXPECT_FALSE(poly::DecodeArea(std::string("\x03\xff\x82\x00", 4)));  // value without definitions
}

}  // namespace
