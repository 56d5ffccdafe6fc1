/*
 * Turns one layer's contours into a finished layer image or an exported polygon set. Points gather
 * in lPoly, CloseArea moves each finished contour into Areas, and Render then sorts, rotates,
 * mirrors and offsets them before exporting or rasterizing. Rasterizing draws into Dest, passes it
 * through 3D anti-aliasing and the corrections, and saves it, with content_ following the box that
 * can hold anything but background. Errors are logged and the layer is reported as faulty, so one
 * bad layer does not stop the caller.
 */
#include "app/slicer/renderer/layer/drawer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "app/img/img.hpp"
#include "app/mlog/mlog.hpp"
#include "app/syserror/syserror.hpp"

namespace layer {

namespace {
// Bounding-box values truncated toward zero; NaN and huge values are pinned, not undefined.
int64_t truncBox(float v) {
  // Written as a negated range test because NaN fails both comparisons; it then fails v > 0 as
  // well and gives INT64_MIN.
  if (!(v > -9e18f && v < 9e18f)) return v > 0 ? INT64_MAX : INT64_MIN;
  return int64_t(v);
}
}  // namespace

void angelCount::AddPoint(float x, float y) {
  if (x == prevX && y == prevY) return;
  // Sums twice the signed area under each edge. The square (1,1), (1,3), (3,3), (3,1), closed at
  // (1,1), gives 12 - 4 = 8; walked the other way it gives -8.
  if (counter > 0) sum += (x - prevX) * (prevY + y);
  prevX = x;
  prevY = y;
  ++counter;
}

bool angelCount::IsClockwise(float x, float y) {
  AddPoint(x, y);
  // The closing point has to be added before the sum is read. The limit of -1 instead of 0 makes
  // contours with almost no area count as filled.
  const bool filled = sum > -1.0f;
  reset();
  return filled;
}

void angelCount::reset() {
  sum = 0;
  counter = 0;
}

// The random state is seeded with the layer number, so it starts the same for a given layer in
// every run.
LayerDrawer::LayerDrawer(const Settings& settings, int64_t layerID)
    : Filename(settings.OutputPath + "/" + std::to_string(layerID)),
      PxToML(float(settings.XPixelSize * settings.YPixelSize)),
      LayerID(layerID),
      Debug(settings.Debug),
      settings_(settings),
      rng_(uint32_t(layerID)) {}

void LayerDrawer::AddPoint(float x, float y) {
  if (!lPoly.Points.empty() && lPoly.Points.back() == poly::Point{x, y}) return;
  lPoly.Points.push_back({x, y});
  // The flag is not cleared by CloseArea, so the box spans all contours of the layer, not just the
  // current one.
  if (!notFirstPoint) {
    notFirstPoint = true;
    MinX = MaxX = x;
    MinY = MaxY = y;
    return;
  }
  MinX = std::min(MinX, x);
  MaxX = std::max(MaxX, x);
  MinY = std::min(MinY, y);
  MaxY = std::max(MaxY, y);
}

void LayerDrawer::savePoint(float x, float y) {
  const float px = float(settings_.XPixelSize), py = float(settings_.YPixelSize);
  // Divides by the pixel size to get pixels and flips y, since image rows run downwards: with a
  // pixel size of 0.05, y = 10 lands 200 rows above YOffset.
  AddPoint(x / px + settings_.XOffset, settings_.YOffset - y / py);
}

// Segments must come in contour order. Where one ends at the next one's start, AddPoint drops the
// repeated point.
void LayerDrawer::SegmentDraw(const point::Points& segments, bool filled) {
  if (segments.size() < 2) return;
  for (const auto& s : segments) {
    savePoint(s.X1, s.Y1);
    savePoint(s.X2, s.Y2);
  }
  CloseArea(filled);
}

poly::Point LayerDrawer::FirstPoint() const {
  return lPoly.Points.empty() ? poly::Point{} : lPoly.Points.front();
}

void LayerDrawer::CloseArea(bool filled) {
  lPoly.Filled = filled;
  lPoly.Area = poly::ContourArea(lPoly.Points);
  Areas.Polygon.push_back(std::move(lPoly));
  // The polygon was moved from, so it is replaced before the next contour's points arrive.
  lPoly = poly::Polygon{};
}

bool LayerDrawer::IsMidExposure() const {
  return corrections::MidExposure(settings_.Corrections, LayerID);
}

void LayerDrawer::erode() {
  // PxToML is the area of one pixel, so its root is the side of a square of equal area. Pixels of
  // 0.04 by 0.09 give 0.06, and an offset of 0.12 becomes 2 pixels.
  const double pixel = std::sqrt(double(PxToML));
  // Layers up to and including SupportLayerNumber use the support offset alone; when it is 0 they
  // stay as they are and do not fall back to Offset.
  if (LayerID <= settings_.SupportLayerNumber) {
    if (settings_.SupportOffset != 0)
      Areas = OffsetPolygons(Areas, settings_.SupportOffset / pixel);
  } else if (settings_.Offset != 0) {
    Areas = OffsetPolygons(Areas, settings_.Offset / pixel);
  }
}

void LayerDrawer::Render(aa::AntiAlias* aa) {
  try {
    Areas.Sort();
    rotateArea(Areas, settings_.ImageRotate);
    mirrorArea(Areas, settings_.ImageMirror, float(settings_.PWidth), float(settings_.PHeight));
    // The image would silently lose what lies off the screen; the job's warning says why.
    if (settings_.ExportType == 0 &&
        leavesScreen(Areas, float(settings_.PWidth), float(settings_.PHeight)))
      markFaulty();
    erode();
  } catch (const std::exception& e) {
    fail(syserror::Describe(e));
    // A layer to be rasterized carries on after the error, because its neighbours may be waiting
    // for its image in the 3D anti-aliasing. An export has nobody waiting.
    if (settings_.ExportType == 1) return;
  }
  if (settings_.ExportType == 1) {
    try {
      // Starts as a failure so that a missing Export callback is logged like a failed export.
      status::Result<> r = status::Fail("no export storage");
      if (settings_.Export) r = settings_.Export(std::to_string(LayerID), Areas);
      if (!r) mlog::Add("Render", mlog::Error, "Cannot render layer", r.error());
    } catch (const std::exception& e) {
      mlog::Add("Render", mlog::Error, "Cannot render layer", syserror::Describe(e));
    }
    return;
  }
  RasterizeSave(aa);
}

std::optional<png::Box> LayerDrawer::Content() const {
  // No box means that the content may lie anywhere in the image.
  if (!content_) return std::nullopt;
  // The mask scales a blank colour other than black differently everywhere.
  const Color& b = settings_.BlankColor;
  if (!Mask().empty() && (b.R != 0 || b.G != 0 || b.B != 0)) return std::nullopt;
  return content_;
}

const png::Palette* LayerDrawer::Colours() const {
  return Dest.IsCoverage() && settings_.Coverage ? &*settings_.Coverage : nullptr;
}

std::span<const uint8_t> LayerDrawer::Mask() const {
  const corrections::Settings& c = settings_.Corrections;
  if (!Dest.IsCoverage() || !corrections::MaskOnWrite(c, LayerID)) return {};
  // The result points into the settings' own mask, which must outlive the view that uses it.
  return *c.Mask;
}

bool LayerDrawer::drawsCoverage() const {
  const Settings& s = settings_;
  // A taker of finished layers reads RGBA, and so do mid-exposure layers and the corrections
  // other than the mask (applied as the rows are written), except for a white fill on black.
  if (!s.Coverage || s.TakeLayer || IsMidExposure()) return false;
  if (!corrections::ChangesWhole(s.Corrections, LayerID)) return true;
  const bool whiteOnBlack =
      s.FillColor == Color{255, 255, 255, 255} && s.BlankColor == Color{0, 0, 0, 255};
  return whiteOnBlack && corrections::OnCoverage(s.Corrections, LayerID);
}

void LayerDrawer::save(const std::string& path) {
  png::View view(Dest.Pix(), Dest.Width(), Dest.Height());
  view.Colours = Colours();
  view.Mask = Mask();
  view.Slot = uint32_t(LayerID);
  // The background is passed along with the box, as it describes the pixels outside it.
  if (const std::optional<png::Box> content = Content()) {
    const Color& b = settings_.BlankColor;
    view.Content = *content;
    view.Background = {b.R, b.G, b.B, b.A};
  }
  auto r = img::SaveToPngFile(path, view);
  if (r) return;
  // A missing layer would otherwise only show on the printer; the job reports it as faulty.
  mlog::Add("Render", mlog::Error, "Cannot write layer", LayerID, r.error());
  markFaulty();
}

bool LayerDrawer::multipleObjects() {
  const MultiCure& mc = settings_.MC;
  if (mc.Count < 2) return false;
  const int64_t w = Dest.Width(), h = Dest.Height();
  auto& pix = Dest.Pix();
  // The copy is needed because the targets may overlap the source rectangle, and the image is
  // blacked out before copying starts.
  const img::Pixels saved = pix;
  content_.reset();  // copies land anywhere
  // Alpha is left alone here and in the three-byte copies below.
  for (size_t i = 0; i < pix.size(); i += 4) pix[i] = pix[i + 1] = pix[i + 2] = 0;
  // The image is not cleared between saves, so objects add up. With Count 3, "-2" holds object 2,
  // "-1" holds 2 and 1, and the plain name holds all three.
  for (int64_t i = mc.Count - 1; i >= 0; --i) {
    if (size_t(i) < mc.X.size() && size_t(i) < mc.Y.size()) {
      for (int64_t y = 0; y < mc.Height; ++y) {
        const int64_t sy = mc.StartY + y, dy = mc.Y[size_t(i)] + y;
        // Rows or columns that fall outside the image at either end are cut off, not wrapped.
        if (sy < 0 || sy >= h || dy < 0 || dy >= h) continue;
        for (int64_t x = 0; x < mc.Width; ++x) {
          const int64_t sx = mc.StartX + x, dx = mc.X[size_t(i)] + x;
          if (sx < 0 || sx >= w || dx < 0 || dx >= w) continue;
          std::memcpy(&pix[size_t(4 * (dy * w + dx))], &saved[size_t(4 * (sy * w + sx))], 3);
        }
      }
    }
    save(i > 0 ? Filename + "-" + std::to_string(i) : Filename);
  }
  return true;
}

void LayerDrawer::markFaulty() {
  // Several steps can fail for one layer, but AddFaulty is called at most once.
  if (faultyMarked_ || !settings_.AddFaulty) return;
  faultyMarked_ = true;
  settings_.AddFaulty(LayerID);
}

void LayerDrawer::fail(const std::string& why) {
  mlog::Add("Render", mlog::Error, "Cannot render layer", LayerID, why);
  markFaulty();
}

void LayerDrawer::RasterizeSave(aa::AntiAlias* aa) {
  const Settings& s = settings_;
  const bool withAA = s.AntiAlias3D != 0 && aa != nullptr;
  // Passed by reference so that its value survives an exception and tells the handler whether the
  // neighbours already have this layer.
  bool handedOver = false;
  try {
    rasterizeSave(aa, handedOver);
  } catch (const std::exception& e) {
    Dest = Canvas();
    fail(syserror::Describe(e));
    // The neighbours still wait for this layer: hand over an empty image, which no comparison uses.
    if (withAA && !handedOver) aa->Apply(int(LayerID), {});
  }
}

void LayerDrawer::rasterizeSave(aa::AntiAlias* aa, bool& handedOver) {
  const Settings& s = settings_;
  // Screen sizes come from the printer host; a screen-sized buffer must stay allocatable.
  if (s.PWidth < 1 || s.PHeight < 1 || s.PWidth > kMaxSide || s.PHeight > kMaxSide ||
      s.PWidth * s.PHeight > kMaxPixels) {
    throw std::length_error("screen size " + std::to_string(s.PWidth) + "x" +
                            std::to_string(s.PHeight) + " out of range");
  }
  Dest = drawsCoverage()
             ? Canvas::Coverage(int(s.PWidth), int(s.PHeight), s.FillColor, s.BlankColor)
             : Canvas(int(s.PWidth), int(s.PHeight), s.BlankColor);
  const Style style{s.FillColor, s.BlankColor, s.AntiAlias, Debug};
  Stats st;
  renderAreas(Dest, Areas, 0, style, &st, LayerID, rng_);
  AreaCount = st.AreaCount;
  TotalSolidArea = st.TotalSolidArea;
  SmallestArea = st.SmallestArea;
  LargestArea = st.LargestArea;
  SkipAreas = st.SkipAreas;
  // Taken before the later steps, which write to the pixels directly and so do not grow the box by
  // themselves.
  content_ = Dest.Touched();

  if (s.AntiAlias3D != 0 && aa != nullptr) {
    // Set before the call, so an exception inside Apply does not lead to a second hand-over.
    handedOver = true;
    // This layer's solid pixels lie in the drawn box unless the background itself counts as
    // solid; the comparison with the layer below then works around the box only.
    const bool solidInBox = s.BlankColor.B != s.FillColor.B;
    aa->Apply(int(LayerID), Dest.Pix(), solidInBox ? content_ : std::nullopt);
    // Gradients run at most aa::kReach pixels from this layer's solid pixels.
    if (solidInBox) {
      Dest.Widen(aa::kReach);
      content_ = Dest.Touched();
    } else {
      // With equal B values the background itself counts as solid, so gradients are not bound to
      // the drawn box.
      content_.reset();
    }
  }
  if (s.Hatching == 0 && !Dest.IsCoverage()) {
    const Color& blank = s.BlankColor;
    // Runs after the 3D anti-aliasing, so the corrections also act on its gradients. They return
    // the box to use from here on.
    content_ = corrections::Apply(s.Corrections, LayerID, Dest.Pix(), content_,
                                  {blank.R, blank.G, blank.B, blank.A});
  } else if (s.Hatching == 0 && corrections::Changes(s.Corrections, LayerID)) {
    content_ = corrections::ApplyToCoverage(s.Corrections, LayerID, Dest.Pix(), content_);
  }

  if (multipleObjects()) {
    // The statistics describe one object, so the totals are multiplied by the number of copies.
    // The smallest and largest areas stay as they are.
    TotalSolidArea *= float(s.MC.Count);
    AreaCount *= s.MC.Count;
  } else {
    // A TakeLayer that returns true has accepted the layer, and no file is written for it.
    if (!(s.TakeLayer && s.TakeLayer(LayerID, Dest.Pix(), Content()))) save(Filename);
    if (IsMidExposure()) {
      // Draws over the image already saved. The null statistics keep the figures of the first
      // pass.
      renderAreas(Dest, Areas, 5, style, nullptr, LayerID, rng_);
      save(Filename + "-1");
    }
  }
  if (s.Area != nullptr) {
    // Areas are converted from pixels with PxToML, while the box stays in pixels, cut to whole
    // numbers. A layer that threw earlier does not get here and adds no figures.
    s.Area->Add(LayerID, TotalSolidArea * PxToML, LargestArea * PxToML, SmallestArea * PxToML,
                AreaCount, truncBox(MinX), truncBox(MinY), truncBox(MaxX), truncBox(MaxY));
  }
}

}  // namespace layer
