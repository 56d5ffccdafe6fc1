#include "app/slicer/boundary/boundary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace boundary {
namespace {

TEST(Boundary, UpdateWidensFreshBoxAndIgnoresNaN) {
  Boundaries b = NewBoundaries();
  EXPECT_EQ(b.Xmin, std::numeric_limits<float>::max());
  EXPECT_EQ(b.Xmax, -std::numeric_limits<float>::max());
  EXPECT_LT(b.Zmax - b.Zmin, 0.0f);  // "nothing seen" is a negative height

  b.Update(1, -2, 3);
  EXPECT_EQ(b.Xmin, 1);
  EXPECT_EQ(b.Xmax, 1);
  b.Update(-1, 5, 0.5f);
  b.Update(std::nanf(""), std::nanf(""), std::nanf(""));
  EXPECT_EQ(b.Xmin, -1);
  EXPECT_EQ(b.Xmax, 1);
  EXPECT_EQ(b.Ymin, -2);
  EXPECT_EQ(b.Ymax, 5);
  EXPECT_EQ(b.Zmin, 0.5f);
  EXPECT_EQ(b.Zmax, 3);
}

struct OffsetCase {
  const char* name;
  Boundaries box;
  uint8_t mode;
  double xps, yps;
  int pHeight, pWidth;
  uint8_t rotate;
  float x3d, y3d;  // OffsetCalc3D
  float x, y;      // OffsetCalc
};

TEST(Boundary, OffsetsForEachModeAndRotation) {
  const Boundaries origin{0, 10, 0, 10, 0, 5};
  const Boundaries shifted{2, 12, 4, 14, 0, 5};
  const OffsetCase cases[] = {
      {"centre box at origin", origin, 0, 0.05, 0.05, 800, 1000, 0, 400, 500, 400, 300},
      {"centre box, rotated", origin, 0, 0.05, 0.05, 800, 1000, 1, 300, -600, 300, 400},
      {"centre shifted box", shifted, 0, 0.05, 0.05, 800, 1000, 0, 360, 580, 360, 220},
      {"centre shifted box, rotated", shifted, 0, 0.05, 0.05, 800, 1000, 1, 260, -680, 260, 320},
      {"other modes centre too", shifted, 7, 0.05, 0.05, 800, 1000, 0, 360, 580, 360, 220},
      // Rotation 1 of the downward variant measures Xmin in Y pixels and Ymin in X pixels.
      {"rotated, unequal pixels", shifted, 0, 0.05, 0.1, 800, 1000, 1, 260, -590, 280, 370},
      {"image centre", shifted, 1, 0.05, 0.05, 800, 1000, 0, 500, 400, 500, -400},
      {"image centre, odd size", shifted, 1, 0.05, 0.05, 801, 1001, 0, 500.5f, 400.5f, 500, -400},
      {"origin at corner", shifted, 2, 0.05, 0.05, 800, 1000, 1, 0, 800, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Offsets o3 = c.box.OffsetCalc3D(c.mode, c.xps, c.yps, c.pHeight, c.pWidth, c.rotate);
    EXPECT_FLOAT_EQ(o3.XOffset, c.x3d);
    EXPECT_FLOAT_EQ(o3.YOffset, c.y3d);
    const Offsets o = c.box.OffsetCalc(c.mode, c.xps, c.yps, c.pHeight, c.pWidth, c.rotate);
    EXPECT_FLOAT_EQ(o.XOffset, c.x);
    EXPECT_FLOAT_EQ(o.YOffset, c.y);
  }
}

// Centring must put the box centre on the image centre through the pixel conversion
// x / xPixelSize + XOffset, YOffset - y / yPixelSize.
TEST(Boundary, CentredBoxLandsOnImageCentre) {
  const Boundaries boxes[] = {{-7.5f, 3.25f, 1, 40, 0, 1}, {10, 11, -20, -3, 0, 1}};
  for (const auto& b : boxes) {
    const Offsets o = b.OffsetCalc3D(0, 0.047, 0.05, 1620, 2560, 0);
    const double cx = (double(b.Xmin) + b.Xmax) / 2 / 0.047 + o.XOffset;
    const double cy = o.YOffset - (double(b.Ymin) + b.Ymax) / 2 / 0.05;
    EXPECT_NEAR(cx, 1280, 1e-3);
    EXPECT_NEAR(cy, 810, 1e-3);
  }
}

}  // namespace
}  // namespace boundary
