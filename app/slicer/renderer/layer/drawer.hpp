// The layer drawer: collects one layer's closed contours (filled areas and holes) in screen pixel
// space, then rasterises them into the layer's mask, runs the inter-layer and per-pixel steps and
// writes the PNG files — or hands the polygon list to the vector export. Also keeps the layer's
// area statistics for the job's area table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/img/pixels.hpp"
#include "app/slicer/renderer/aa/aa.hpp"
#include "app/slicer/renderer/area/area.hpp"
#include "app/slicer/renderer/corrections/corrections.hpp"
#include "app/slicer/renderer/layer/canvas.hpp"
#include "app/slicer/renderer/layer/render.hpp"
#include "app/slicer/renderer/poly/poly.hpp"
#include "app/status/status.hpp"
#include "app/threed/point/point.hpp"

namespace layer {

// Copies of the model for an exposure test: the model's rectangle on the screen and the top-left
// corner of every copy (Count < 2: no copies).
struct MultiCure {
  int64_t StartX = 0, StartY = 0, Width = 0, Height = 0;
  std::vector<int64_t> X, Y;
  int64_t Count = 0;
};

// What a drawer reads from its job, named as in the job's options. Built once per job and shared,
// read-only, by all of the job's drawers; the area table, the faulty-layer hook and the export
// hook are the job's shared results.
struct Settings {
  std::string OutputPath;
  int64_t PWidth = 0, PHeight = 0;
  double XPixelSize = 0, YPixelSize = 0;  // mm
  float XOffset = 0, YOffset = 0;         // screen position of model (0, 0), px
  bool AntiAlias = true;
  uint8_t AntiAlias3D = 0;
  uint8_t ImageRotate = 0, ImageMirror = 0;
  Color FillColor{255, 255, 255, 255}, BlankColor{0, 0, 0, 255};
  int64_t SupportLayerNumber = 0;
  float Offset = 0, SupportOffset = 0;  // mm
  uint8_t ExportType = 0;               // 1: vector export, no images
  uint8_t Hatching = 0;                 // set: corrections are left to the hatching step
  corrections::Settings Corrections;    // mask, dimming, elephant foot, distortion
  MultiCure MC;
  bool Debug = false;
  // Set when the job's layers may be drawn as coverage (see CoverageFits; the job has no
  // inter-layer anti-aliasing, copies, hatching or debug colours): the colour of each value.
  // A layer a correction changes is still drawn in RGBA.
  std::optional<png::Palette> Coverage;

  area::AreaStruct* Area = nullptr;
  // Records a faulty layer (thread-safe); called when a layer image cannot be written or when the
  // layer reaches beyond the screen.
  std::function<void(int64_t layerID)> AddFaulty;
  // Hatched jobs: takes a finished layer's main image (pixels of the screen's size, and a box
  // outside which every pixel is the blank colour when one is known) in place of its file.
  // False: not taken, the drawer writes the file. Empty: every image goes to its file.
  std::function<bool(int64_t layerID, const img::Pixels& pixels,
                     const std::optional<png::Box>& content)>
      TakeLayer;
  // Stores a layer's polygon list under `entry` in export mode (thread-safe).
  std::function<status::Result<>(const std::string& entry, const poly::Area& area)> Export;
};

// Orientation of a contour fed point by point (the SLC reader's filled/hole decision).
struct angelCount {
  float sum = 0;
  float prevX = 0, prevY = 0;
  int64_t counter = 0;

  // Ignores a repeat of the previous point.
  void AddPoint(float x, float y);
  // Closes the loop with the first point (x, y); true (filled) when the sum exceeds −1; resets.
  bool IsClockwise(float x, float y);
  void reset();
};

class LayerDrawer {
 public:
  // A drawer for layer `layerID` (from 1) writing to OutputPath + "/" + layerID. `settings` must
  // outlive the drawer.
  LayerDrawer(const Settings& settings, int64_t layerID);

  // Filling, by one reader. Points are in screen pixels; savePoint converts from mm.
  void AddPoint(float x, float y);
  void savePoint(float x, float y);
  // One closed loop of cut segments in mm; fewer than 2 segments are ignored.
  void SegmentDraw(const point::Points& segments, bool filled);
  // First point of the contour under construction; (0, 0) when it is empty.
  poly::Point FirstPoint() const;
  void CloseArea(bool filled);

  // Sorts, rotates, mirrors and offsets the polygons, then exports them (ExportType 1) or
  // rasterises and writes them. `aa` may be null (no inter-layer anti-aliasing). Never throws.
  void Render(aa::AntiAlias* aa);
  // Rasterises Areas as they stand, applies the corrections and writes the layer's PNG files;
  // a file that cannot be written is logged (module "Render", Error) and the layer is recorded
  // as faulty. Stores the statistics into the area table. A layer that cannot be drawn at all
  // (a screen beyond kMaxSide or kMaxPixels, memory exhausted) is logged and faulty too, and
  // still takes part in the anti-aliasing hand-over, with an empty image. Never throws.
  void RasterizeSave(aa::AntiAlias* aa);

  // Largest screen handled: 65535 pixels a side, 2^28 pixels (1 GiB of RGBA) in all.
  static constexpr int64_t kMaxSide = 65535;
  static constexpr int64_t kMaxPixels = int64_t(1) << 28;
  bool IsMidExposure() const;

  // The layer's final pixels after RasterizeSave (empty in export mode or before): RGBA, or one
  // byte a pixel coloured by Colours() when that is not null.
  img::Pixels& Pixels() { return Dest.Pix(); }
  const png::Palette* Colours() const;
  // The exposure mask still to be applied to Pixels() (RGBA, scaling R, G and B as they are
  // written): the job's mask for a coverage layer, empty otherwise.
  std::span<const uint8_t> Mask() const;
  // After RasterizeSave: a box outside which every final pixel is the blank colour, when the
  // corrections applied allow one to be known.
  std::optional<png::Box> Content() const;

  Canvas Dest;
  poly::Polygon lPoly;
  poly::Area Areas;
  angelCount Angel;
  std::string Filename;
  int64_t AreaCount = 0;
  float TotalSolidArea = 0, SmallestArea = 0, LargestArea = 0;
  float MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
  bool notFirstPoint = false;
  float PxToML = 0;
  int64_t LayerID = 0;
  bool Debug = false;
  int64_t SkipAreas = 0;

 private:
  void rasterizeSave(aa::AntiAlias* aa, bool& handedOver);
  void fail(const std::string& why);
  void markFaulty();  // adds the layer to the job's faulty list, once
  void erode();
  bool drawsCoverage() const;
  void save(const std::string& path);
  bool multipleObjects();

  const Settings& settings_;
  std::mt19937 rng_;
  // A box outside which every pixel is the blank colour, which lets the PNG encoder and the
  // guard skip reading them: the drawn box, as the corrections leave it; none when a correction
  // may have changed pixels anywhere.
  std::optional<png::Box> content_;
  bool faultyMarked_ = false;  // the job hears of a faulty layer once
};

}  // namespace layer
