/*
 * Checks how a box grows from points, which offsets place it on the image, and how the resulting
 * pixels turn with the screen. The offset table compares both row directions against fixed
 * numbers. The last test instead feeds the computed offsets through the pixel conversion and the
 * turn, so it tests the rule that offsets and turn must cancel out rather than single values. The
 * tests share no state and can run in any order.
 */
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
  // In single precision this difference overflows to negative infinity, which still compares below
  // zero.
  EXPECT_LT(b.Zmax - b.Zmin, 0.0f);  // "nothing seen" is a negative height

  // The first point must set both ends of each axis. That works because Update tests min and max
  // separately; an else between them would leave Xmax at its huge negative start.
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

// One row of the offset table. Height comes before width, as in the calls, so 800, 1000 is an
// image 1000 pixels wide.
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
  // For the shifted box, 10 mm at 0.05 is 200 pixels, so X is (1000 - 200) / 2 - 2 / 0.05 = 360.
  // With rows downward Y is (800 - 200) / 2 - 4 / 0.05 = 220, and with rows upward it is 800 - 220
  // = 580. One quarter turn centres on 800 by 1000 instead and then adds the shift (0, -1000).
  const OffsetCase cases[] = {
      {"centre box at origin", origin, 0, 0.05, 0.05, 800, 1000, 0, 400, 500, 400, 300},
      {"centre box, rotated", origin, 0, 0.05, 0.05, 800, 1000, 1, 300, -400, 300, -600},
      {"centre shifted box", shifted, 0, 0.05, 0.05, 800, 1000, 0, 360, 580, 360, 220},
      {"centre shifted box, rotated", shifted, 0, 0.05, 0.05, 800, 1000, 1, 260, -320, 260, -680},
      {"other modes centre too", shifted, 7, 0.05, 0.05, 800, 1000, 0, 360, 580, 360, 220},
      {"rotated, unequal pixels", shifted, 0, 0.05, 0.1, 800, 1000, 1, 260, -410, 260, -590},
      {"centre box, half turn", shifted, 0, 0.05, 0.05, 800, 1000, 2, -640, -220, -640, -580},
      {"centre box, three quarters", shifted, 0, 0.05, 0.05, 800, 1000, 3, -540, 680, -540, 320},
      {"image centre", shifted, 1, 0.05, 0.05, 800, 1000, 0, 500, 400, 500, -400},
      {"image centre, odd size", shifted, 1, 0.05, 0.05, 801, 1001, 0, 500.5f, 400.5f, 500, -400},
      {"origin at corner", shifted, 2, 0.05, 0.05, 800, 1000, 0, 0, 800, 0, 0},
      {"origin at corner, rotated", shifted, 2, 0.05, 0.05, 800, 1000, 1, 0, 0, 0, -1000},
      {"image centre, half turn", shifted, 1, 0.05, 0.05, 800, 1000, 2, -500, -400, -500, -1200},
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

TEST(Boundary, QuarterTurns) {
  const Pixel p{3, -7};
  // The fifth entry repeats the first because code 4 counts as no turn.
  const Pixel want[] = {{3, -7}, {7, 3}, {-3, 7}, {-7, -3}, {3, -7}};
  for (uint8_t r = 0; r < 5; ++r) {
    SCOPED_TRACE(int(r));
    EXPECT_EQ(QuarterTurn(r, p).X, want[r].X);
    EXPECT_EQ(QuarterTurn(r, p).Y, want[r].Y);
  }
}

// Centring must put the box centre on the screen centre through the pixel conversion
// (x / xPixelSize + XOffset, YOffset - y / yPixelSize, or y / yPixelSize + YOffset for rows that
// run downward) and the screen's turn, for every rotation code; and the placed box must be the
// model's size, axes exchanged for a quarter turn.
TEST(Boundary, CentredBoxLandsOnScreenCentreForEveryTurn) {
  // Neither box is centred on the model origin, and the pixel sizes below differ, so a lost
  // minimum or a swapped axis moves the result off centre.
  const Boundaries boxes[] = {{-7.5f, 3.25f, 1, 40, 0, 1}, {10, 11, -20, -3, 0, 1}};
  for (const auto& b : boxes) {
    for (uint8_t r = 0; r < 4; ++r) {
      SCOPED_TRACE(int(r));
      const double mx = (double(b.Xmin) + b.Xmax) / 2, my = (double(b.Ymin) + b.Ymax) / 2;
      const Offsets up = b.OffsetCalc3D(0, 0.047, 0.05, 1620, 2560, r);
      const Pixel c =
          QuarterTurn(r, {float(mx / 0.047 + up.XOffset), float(up.YOffset - my / 0.05)});
      EXPECT_NEAR(c.X, 1280, 1e-2);
      EXPECT_NEAR(c.Y, 810, 1e-2);
      const Offsets down = b.OffsetCalc(0, 0.047, 0.05, 1620, 2560, r);
      const Pixel d =
          QuarterTurn(r, {float(mx / 0.047 + down.XOffset), float(my / 0.05 + down.YOffset)});
      EXPECT_NEAR(d.X, 1280, 1e-2);
      EXPECT_NEAR(d.Y, 810, 1e-2);

      // OnScreen subtracts Y from the offset, so it takes the rows-upward offsets and not those of
      // OffsetCalc.
      const Boundaries::Placed at = b.OnScreen(up, 0.047, 0.05, r);
      const double w = (double(b.Xmax) - b.Xmin) / 0.047, h = (double(b.Ymax) - b.Ymin) / 0.05;
      EXPECT_NEAR(at.X1 - at.X0, r % 2 ? h : w, 1e-2);
      EXPECT_NEAR(at.Y1 - at.Y0, r % 2 ? w : h, 1e-2);
      EXPECT_NEAR((at.X0 + at.X1) / 2, 1280, 1e-2);
    }
  }
}

}  // namespace
}  // namespace boundary
