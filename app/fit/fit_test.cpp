#include "app/fit/fit.hpp"

#include <gtest/gtest.h>

namespace {

// The built-in printer: 3840 x 2400 pixels of 35 µm (134.4 x 84 mm), 150 mm of Z travel.
const fit::Printer kPrinter{3840, 2400, 0.035, 0.035, 150};

fit::Outside Centred(boundary::Boundaries box, uint8_t rotate = 0) {
  const auto at = box.OffsetCalc3D(0, kPrinter.PixelX, kPrinter.PixelY, int(kPrinter.Height),
                                   int(kPrinter.Width), rotate);
  return fit::Check(box, at, rotate, double(box.Zmax - box.Zmin), kPrinter);
}

TEST(Fit, SidesThatStickOut) {
  struct Case {
    const char* name;
    boundary::Boundaries box;
    uint8_t rotate;
    fit::Outside want;
  } cases[] = {
      {"fits", {0, 100, 0, 60, 0, 20}, 0, {}},
      // A model for a 220 mm bed: 42.8 mm past either side.
      {"too wide", {-110, 110, -20, 20, 0, 10}, 0, {42.8, 42.8, 0, 0, 0}},
      {"too deep and too tall", {0, 50, 0, 100, 0, 170}, 0, {0, 0, 8, 8, 20}},
      // A quarter turn lays the model's 100 mm along the screen's 84 mm rows.
      {"turned", {0, 100, 0, 20, 0, 5}, 1, {0, 0, 8, 8, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fit::Outside o = Centred(c.box, c.rotate);
    EXPECT_NEAR(o.Left, c.want.Left, 0.05);
    EXPECT_NEAR(o.Right, c.want.Right, 0.05);
    EXPECT_NEAR(o.Back, c.want.Back, 0.05);
    EXPECT_NEAR(o.Front, c.want.Front, 0.05);
    EXPECT_NEAR(o.Top, c.want.Top, 1e-6);
    EXPECT_EQ(o.Fits(), c.want.Fits());
  }
}

TEST(Fit, OffCentreByTheOrigin) {
  // Origin at the screen centre (as the front end places models): a box from 50 to 90 mm
  // reaches 90 − 67.2 = 22.8 mm past the right edge only.
  const boundary::Boundaries box{50, 90, 0, 10, 0, 5};
  const auto at = box.OffsetCalc3D(1, kPrinter.PixelX, kPrinter.PixelY, int(kPrinter.Height),
                                   int(kPrinter.Width), 0);
  const fit::Outside o = fit::Check(box, at, 0, 5, kPrinter);
  EXPECT_EQ(o.Left, 0);
  EXPECT_NEAR(o.Right, 22.8, 0.05);
}

TEST(Fit, DescribeSaysWhereAndHowFar) {
  EXPECT_EQ(fit::Describe({}, kPrinter), "");
  EXPECT_EQ(fit::Describe({42.8, 42.8, 0, 0, 0}, kPrinter),
            "the model does not fit the printer: it reaches 42.8 mm past the left edge and "
            "42.8 mm past the right edge of the 134.4 x 84.0 mm screen; what lies outside is cut "
            "off: move or scale the model to fit");
  EXPECT_EQ(fit::Describe({0, 0, 8, 0, 20}, kPrinter),
            "the model does not fit the printer: it reaches 8.0 mm past the back edge of the "
            "134.4 x 84.0 mm screen, and 20.0 mm above the 150.0 mm build height; what lies "
            "outside is cut off: move or scale the model to fit");
  EXPECT_EQ(fit::Describe({0, 0, 0, 0, 1}, kPrinter),
            "the model does not fit the printer: it reaches 1.0 mm above the 150.0 mm build "
            "height; what lies outside is cut off: move or scale the model to fit");
}

}  // namespace
