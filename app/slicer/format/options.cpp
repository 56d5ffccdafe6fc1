/*
 * Holds the arithmetic and the run control of a slicing job. Layer heights and counts come from
 * the box, the thickness and the Z offset, or from the list of variable heights when there is one.
 * UpdateLayerCount stores the count that PlateHeight later reads. PackMultiCure lays copies of the
 * model out on the screen in pixels, and the pause and kill flags are polled by waiting threads.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "app/mlog/mlog.hpp"
#include "app/slicer/format/format.hpp"

namespace format {

namespace {

// Truncation toward zero that saturates instead of overflowing (NaN gives 0).
int64_t Trunc(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // The bound is 2^63, one more than the largest int64_t, which a double cannot hold exactly;
  // hence >= and not >.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Thickness / 1000 and / 2000, divided in double precision and rounded to single.
float T1(double thickness) { return static_cast<float>(thickness / 1000); }
float T2(double thickness) { return static_cast<float>(thickness / 2000); }

// A waiting thread can notice a changed flag up to this much late.
constexpr auto kPoll = std::chrono::milliseconds(200);

}  // namespace

status::Result<> Options::Verify() const {
  if (XPixelSize == 0 || YPixelSize == 0) return status::Fail("Pixel size is zero");
  if (PHeight == 0 || PWidth == 0) return status::Fail("Screen size is zero");
  if (XRes == 0 || YRes == 0 || Thickness == 0) return status::Fail("Resolution is zero");
  return {};
}

// Gives the middle of a layer, counted from 1. With Zmin 0, no offset and thickness 50, layer 3 is
// 0.05 * 2 + 0.025 = 0.125. A variable height is added to the bottom as it stands, without ZOffset
// or half a layer.
status::Result<float> Options::LayerToZ(int64_t layer) const {
  if (layer < 1) layer = 1;
  if (!SliceFromZero && !Boundary) return status::Fail("LayerToZ: no bounding box");
  const float zmin = SliceFromZero ? 0.f : Boundary->Zmin;
  if (DynamicThickness.empty()) {
    return T1(Thickness) * static_cast<float>(layer - 1) + ((zmin + ZOffset) + T2(Thickness));
  }
  // The layer is at least 1 by now, so the cast to unsigned cannot turn a negative number into a
  // huge one.
  if (static_cast<uint64_t>(layer) > DynamicThickness.size()) {
    return status::Fail("LayerToZ: layer " + std::to_string(layer) + " is past the " +
                        std::to_string(DynamicThickness.size()) + " variable layer heights");
  }
  return zmin + DynamicThickness[layer - 1];
}

status::Result<int64_t> Options::CountLayers() const {
  if (!DynamicThickness.empty()) return static_cast<int64_t>(DynamicThickness.size());
  if (!Boundary) return status::Fail("CountLayers: no bounding box");
  const float zmin = SliceFromZero ? 0.f : Boundary->Zmin;
  // This is the distance from the middle of the first layer to the top of the model. For a height
  // of 4.9 at thickness 50 it is 4.875, which makes 97.5 layers, cut to 97, plus the first one:
  // 98.
  const float d = Boundary->Zmax - (T2(Thickness) + (zmin + ZOffset));
  const double layers = static_cast<double>(d) * 1000 / Thickness;
  // A thickness of zero ends up here, as the division gives infinity or NaN.
  if (!std::isfinite(layers)) {
    return status::Fail("CountLayers: layer thickness " + std::to_string(Thickness) +
                        " gives no layer count");
  }
  const int64_t below = Trunc(layers);  // saturates for absurd heights; so does the count
  return below == std::numeric_limits<int64_t>::max() ? below : below + 1;
}

// Gives the height of the last layer from the stored LayerCount, not from a fresh count, so
// LayerCount has to be up to date. 200 layers of 50 from Zmin 0 give 0.025 + 0.05 * 199 = 9.975.
status::Result<float> Options::PlateHeight() const {
  const int64_t n = LayerCount < 1 ? 1 : LayerCount;
  if (!SliceFromZero && !Boundary) return status::Fail("PlateHeight: no bounding box");
  const float zmin = SliceFromZero ? 0.f : Boundary->Zmin;
  if (DynamicThickness.empty()) {
    return zmin + ZOffset + T2(Thickness) + T1(Thickness) * static_cast<float>(n - 1);
  }
  if (static_cast<uint64_t>(n) > DynamicThickness.size()) {
    return status::Fail("PlateHeight: layer count " + std::to_string(n) + " is past the " +
                        std::to_string(DynamicThickness.size()) + " variable layer heights");
  }
  return zmin + DynamicThickness[n - 1];
}

// Returns the stored count in all cases. It stays unchanged when the box is missing or upside
// down, when no count can be worked out, or when an "nslice" job disagrees with the computed one.
int64_t Options::UpdateLayerCount() {
  if (!Boundary || Boundary->Zmax - Boundary->Zmin < 0) return LayerCount;
  auto count = CountLayers();
  if (!count) {
    mlog::Add(Type, mlog::Error, count.error().message());
    return LayerCount;
  }
  if (Type == "nslice" && *count != LayerCount) {
    mlog::Add(Type, mlog::Error,
              "Layer count does not match with height and resolution. Z resolution is not correct",
              LayerCount, *count);
    return LayerCount;
  }
  LayerCount = *count;
  return LayerCount;
}

// Image rows grow downwards while model Y grows upwards, so Y is subtracted from its offset.
std::pair<float, float> Options::ToPix(float x, float y) const {
  return {x / static_cast<float>(XPixelSize) + XOffset,
          YOffset - y / static_cast<float>(YPixelSize)};
}

std::pair<int64_t, int64_t> Options::MMToPix(float x, float y) const {
  return {Trunc(x / static_cast<float>(XPixelSize)), Trunc(y / static_cast<float>(YPixelSize))};
}

// The list and the flag change under one lock, so several workers may report layers at once. A
// layer reported twice is listed twice.
void Options::AddFaulty(int64_t layer) {
  std::lock_guard guard(faultyLock.mu);
  FaultyLayers.push_back(layer);
  IsFaulty = true;
}

void Options::PauseEnforce() const {
  while (PauseKey == 1 && !KillKey) std::this_thread::sleep_for(kPoll);
}

// Blocks until the work has cleared Running, so the thread that clears it must not call this.
// Setting KillKey first also ends the wait in PauseEnforce, without which a paused worker would
// never finish.
void Options::Kill() {
  KillKey = true;
  while (Running) std::this_thread::sleep_for(kPoll);
}

// Fills rows from the top left with up to MC.Count copies, then centres the group. MC is written
// only after the checks, so a failure leaves the earlier layout in place.
status::Result<> Options::PackMultiCure() {
  if (MC.Count == 0) return {};
  if (!Boundary) return status::Fail("PackMultiCure: no bounding box");
  const float xps = static_cast<float>(XPixelSize);
  const float yps = static_cast<float>(YPixelSize);
  int64_t width = Trunc((Boundary->Xmax - Boundary->Xmin) / xps);
  int64_t height = Trunc((Boundary->Ymax - Boundary->Ymin) / yps);
  // The copies are taken from the model's rectangle as the drawer leaves it: turned by the
  // rotation code, then mirrored.
  const boundary::Pixel a = boundary::QuarterTurn(
      ImageRotate, {Boundary->Xmin / xps + XOffset, YOffset - Boundary->Ymax / yps});
  const boundary::Pixel b = boundary::QuarterTurn(
      ImageRotate, {Boundary->Xmax / xps + XOffset, YOffset - Boundary->Ymin / yps});
  // A turn can change which corner is the lower one, hence the minimum of both. Mirroring makes
  // the far edge the near one: on a screen 1000 wide, a model from 400 to 500 then starts at 1000
  // - 500 = 500.
  float sx = std::min(a.X, b.X), sy = std::min(a.Y, b.Y);
  if (ImageMirror == 1 || ImageMirror == 3) sx = float(PWidth) - std::max(a.X, b.X);
  if (ImageMirror == 2 || ImageMirror == 3) sy = float(PHeight) - std::max(a.Y, b.Y);
  if (ImageRotate % 2 == 1) std::swap(width, height);
  const float gap = MC.Gap == 0 ? 7.f : MC.Gap;
  const int64_t padX = Trunc(gap / xps);
  const int64_t padY = Trunc(gap / yps);
  const int64_t stepX = padX + width;
  const int64_t stepY = padY + height;
  // The steps are divisors below, so zero has to be refused here.
  if (stepX == 0 || stepY == 0) {
    return status::Fail("PackMultiCure: a copy with its gap measures zero pixels");
  }
  MC.Width = width;
  MC.Height = height;
  MC.StartX = Trunc(sx);
  MC.StartY = Trunc(sy);
  MC.Gap = gap;
  // One gap is set aside before the first copy and each step brings its own: 1000 pixels, a gap of
  // 140 and a width of 100 give 860 / 240 = 3 columns.
  const int64_t columns = (PWidth - padX) / stepX;
  const int64_t rows = (PHeight - padY) / stepY;

  // A second layout replaces the first rather than appending copies that would then be
  // shifted twice.
  MC.X.clear();
  MC.Y.clear();
  int64_t minX = 0, minY = 0, maxX = 0, maxY = 0, placed = 0;
  for (int64_t r = 0; r < rows && placed < MC.Count; ++r) {
    for (int64_t c = 0; c < columns && placed < MC.Count; ++c) {
      const int64_t x = padX + c * stepX;
      const int64_t y = padY + r * stepY;
      MC.X.push_back(x);
      MC.Y.push_back(y);
      if (placed == 0) minX = x, minY = y;
      if (x > maxX) maxX = x + width;
      if (y > maxY) maxY = y + height;
      ++placed;
    }
  }
  MC.Count = placed;
  // Half the free width is the new left edge, and the old left edge is taken off to get the shift.
  // Copies spanning 140 to 720 on 1000 pixels move by 210 - 140 = 70.
  const int64_t shiftX = (PWidth + minX - maxX) / 2 - minX;
  const int64_t shiftY = (PHeight + minY - maxY) / 2 - minY;
  for (int64_t& x : MC.X) x += shiftX;
  for (int64_t& y : MC.Y) y += shiftY;
  return {};
}

// Moves the copies by the shift that centres the given extent. The shift is added to the present
// positions, so a second call with the same extent moves them again. Either list may be shorter
// than Count.
void Options::CenterMultiObject(int64_t minX, int64_t maxX, int64_t minY, int64_t maxY) {
  const int64_t shiftX = (PWidth + minX - maxX) / 2 - minX;
  const int64_t shiftY = (PHeight + minY - maxY) / 2 - minY;
  for (int64_t i = 0; i < MC.Count; ++i) {
    if (static_cast<size_t>(i) < MC.X.size()) MC.X[i] += shiftX;
    if (static_cast<size_t>(i) < MC.Y.size()) MC.Y[i] += shiftY;
  }
}

}  // namespace format
