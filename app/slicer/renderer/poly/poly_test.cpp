#include "app/slicer/renderer/poly/poly.hpp"

#include <gtest/gtest.h>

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
