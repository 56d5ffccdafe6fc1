#include "app/slicer/boundary/boundary.hpp"

#include <algorithm>
#include <limits>

namespace boundary {

void Boundaries::Update(float x, float y, float z) {
  if (x < Xmin) Xmin = x;
  if (x > Xmax) Xmax = x;
  if (y < Ymin) Ymin = y;
  if (y > Ymax) Ymax = y;
  if (z < Zmin) Zmin = z;
  if (z > Zmax) Zmax = z;
}

Pixel QuarterTurn(uint8_t rotate, Pixel p) {
  switch (rotate % 4) {
    case 1:
      return {-p.Y, p.X};
    case 2:
      return {-p.X, -p.Y};
    case 3:
      return {p.Y, -p.X};
    default:
      return p;
  }
}

namespace {

// The model is placed on the image as it sees it (width and height exchanged for a quarter or
// three-quarter turn); the turn then moves that image off the screen's rectangle by -shift,
// where shift is the screen corner brought back through the turn. Adding it to the offsets
// makes the turned image cover the screen exactly:
//   1 turn:  [0,H]x[0,W] -> [-W,0]x[0,H], shift (0, -W)
//   2 turns: [0,W]x[0,H] -> [-W,0]x[-H,0], shift (-W, -H)
//   3 turns: [0,H]x[0,W] -> [0,W]x[-H,0], shift (-H, 0)
struct Frame {
  double width, height;  // the image as the model sees it
  double shiftX, shiftY;
};

Frame frameFor(uint8_t rotate, double pWidth, double pHeight) {
  switch (rotate % 4) {
    case 1:
      return {pHeight, pWidth, 0, -pWidth};
    case 2:
      return {pWidth, pHeight, -pWidth, -pHeight};
    case 3:
      return {pHeight, pWidth, -pHeight, 0};
    default:
      return {pWidth, pHeight, 0, 0};
  }
}

Offsets shifted(const Frame& f, double x, double y) {
  return {static_cast<float>(x + f.shiftX), static_cast<float>(y + f.shiftY)};
}

}  // namespace

Offsets Boundaries::OffsetCalc3D(uint8_t positionMode, double xPixelSize, double yPixelSize,
                                 int pHeight, int pWidth, uint8_t rotate) const {
  const Frame f = frameFor(rotate, pWidth, pHeight);
  if (positionMode == 2) return shifted(f, 0, f.height);
  if (positionMode == 1) return shifted(f, f.width * 0.5, f.height - f.height * 0.5);
  const double w = (double(Xmax) - double(Xmin)) / xPixelSize;
  const double h = (double(Ymax) - double(Ymin)) / yPixelSize;
  return shifted(f, (f.width - w) * 0.5 - Xmin / xPixelSize,
                 f.height - ((f.height - h) * 0.5 - Ymin / yPixelSize));
}

Offsets Boundaries::OffsetCalc(uint8_t positionMode, double xPixelSize, double yPixelSize,
                               int pHeight, int pWidth, uint8_t rotate) const {
  const bool across = rotate % 2 == 1;
  const Frame f = frameFor(rotate, pWidth, pHeight);
  if (positionMode == 2) return shifted(f, 0, 0);
  if (positionMode == 1) {
    // Integer halves: odd sizes round toward zero, as the image rows are whole pixels.
    const int halfW = (across ? pHeight : pWidth) / 2, halfH = (across ? pWidth : pHeight) / 2;
    return shifted(f, halfW, -halfH);
  }
  const double w = (double(Xmax) - double(Xmin)) / xPixelSize;
  const double h = (double(Ymax) - double(Ymin)) / yPixelSize;
  return shifted(f, (f.width - w) * 0.5 - Xmin / xPixelSize,
                 (f.height - h) * 0.5 - Ymin / yPixelSize);
}

Boundaries::Placed Boundaries::OnScreen(Offsets at, double xPixelSize, double yPixelSize,
                                        uint8_t rotate) const {
  const Pixel a = QuarterTurn(rotate, {static_cast<float>(Xmin / xPixelSize + at.XOffset),
                                       static_cast<float>(at.YOffset - Ymax / yPixelSize)});
  const Pixel b = QuarterTurn(rotate, {static_cast<float>(Xmax / xPixelSize + at.XOffset),
                                       static_cast<float>(at.YOffset - Ymin / yPixelSize)});
  return {std::min(a.X, b.X), std::min(a.Y, b.Y), std::max(a.X, b.X), std::max(a.Y, b.Y)};
}

Boundaries NewBoundaries() {
  constexpr float kMax = std::numeric_limits<float>::max();
  return {kMax, -kMax, kMax, -kMax, kMax, -kMax};
}

}  // namespace boundary
