#include "app/slicer/boundary/boundary.hpp"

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

Offsets Boundaries::OffsetCalc3D(uint8_t positionMode, double xPixelSize, double yPixelSize,
                                 int pHeight, int pWidth, uint8_t rotate) const {
  const double height = pHeight;
  const double width = pWidth;
  if (positionMode == 2) return {0, static_cast<float>(height)};
  if (positionMode == 1) {
    return {static_cast<float>(width * 0.5), static_cast<float>(height - height * 0.5)};
  }
  const double w = (double(Xmax) - double(Xmin)) / xPixelSize;
  const double h = (double(Ymax) - double(Ymin)) / yPixelSize;
  if (rotate == 1) {
    return {static_cast<float>((height - w) * 0.5 - Xmin / xPixelSize),
            static_cast<float>(-(width - ((width - h) * 0.5 - Ymin / yPixelSize)))};
  }
  return {static_cast<float>((width - w) * 0.5 - Xmin / xPixelSize),
          static_cast<float>(height - ((height - h) * 0.5 - Ymin / yPixelSize))};
}

Offsets Boundaries::OffsetCalc(uint8_t positionMode, double xPixelSize, double yPixelSize,
                               int pHeight, int pWidth, uint8_t rotate) const {
  if (positionMode == 2) return {0, 0};
  if (positionMode == 1) {
    // Integer halves: odd sizes round toward zero, as the image rows are whole pixels.
    return {static_cast<float>(pWidth / 2), static_cast<float>(-(pHeight / 2))};
  }
  const double w = (double(Xmax) - double(Xmin)) / xPixelSize;
  const double h = (double(Ymax) - double(Ymin)) / yPixelSize;
  if (rotate == 1) {
    // The image is turned, so each box edge is measured in the other axis's pixel size.
    return {static_cast<float>((pHeight - w) * 0.5 - Xmin / yPixelSize),
            static_cast<float>((pWidth - h) * 0.5 - Ymin / xPixelSize)};
  }
  return {static_cast<float>((pWidth - w) * 0.5 - Xmin / xPixelSize),
          static_cast<float>((pHeight - h) * 0.5 - Ymin / yPixelSize)};
}

Boundaries NewBoundaries() {
  constexpr float kMax = std::numeric_limits<float>::max();
  return {kMax, -kMax, kMax, -kMax, kMax, -kMax};
}

}  // namespace boundary
