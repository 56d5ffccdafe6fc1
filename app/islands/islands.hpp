// Island features: groups the layers the overhang guard flags into the problems a person fixes.
// A region that is unsupported on one layer, and the unsupported regions of the layers just above
// that grow from it, are one feature: a floating island (nothing below it at all) or an overhang
// (an edge hanging out from supported material). The report draws each feature on its layer and
// marks them all on a view of the plate from above.
//
// Positions are plate millimetres with the origin at the screen's centre, X toward the right
// edge of the layer image and Y toward its top edge (model coordinates when the model's origin
// sits at the screen centre and the screen is neither turned nor mirrored).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/png/png.hpp"
#include "app/status/status.hpp"

namespace islands {

// The screen the layers were drawn for.
struct Screen {
  int64_t Width = 0, Height = 0;  // pixels
  double PixelX = 0, PixelY = 0;  // pixel pitch, mm
  int Sector = 2;                 // the guard's sector side, pixels
};

// One layer's solid pixels: red bytes of its image, row by row (Width × Height; 0 = empty).
using Plane = std::vector<uint8_t>;

// The image of layer `n` (from 1) as a plane; an error when it cannot be read.
using LayerSource = std::function<status::Result<Plane>(int64_t n)>;

// Reads `dir`/n.png (a plate directory's layer images) for a screen of the given size.
LayerSource PlateLayers(const std::string& dir, const Screen& screen);

enum class Kind { Island, Overhang };
const char* KindName(Kind k);  // "island", "overhang"

struct Feature {
  int Id = 0;  // 1, 2, … in the order of first layers
  Kind Type = Kind::Overhang;
  int64_t FirstLayer = 0, LastLayer = 0;
  std::vector<int64_t> Layers;  // the flagged layers it holds, ascending
  double Height = 0;            // top of the first layer above the plate, mm
  double CentreX = 0, CentreY = 0;
  double MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;  // extent over all its layers, mm
  double Area = 0;                                // unsupported area on its first layer, mm²
  png::Box Pixels;                                // the extent in screen pixels
  png::RGBA Picture;  // its first layer around it, the feature in red (only when asked for)
};

struct Options {
  // A region joins a feature when it touches (within one sector) a region of it at most this
  // high above the feature's last flagged layer; further up it starts a feature of its own.
  // Over unflagged layers between, where the edge grew by less than two sectors a layer, the
  // reach widens by two sectors a layer, up to 2 mm.
  double JoinHeight = 1.0;  // mm
  bool Pictures = false;    // draw Feature::Picture
  int PictureSide = 640;    // the longest side of a picture, pixels
};

// The features of the flagged layers `flagged` (any order, duplicates allowed). `heights` holds
// the top of every layer in mm (entry n − 1 for layer n); layers are read from `layers`, two at a
// time. A flagged layer where no whole sector is unsupported adds nothing. Fails when a layer
// cannot be read or does not have the screen's size.
[[nodiscard]] status::Result<std::vector<Feature>> Find(const Screen& screen,
                                                        std::vector<int64_t> flagged,
                                                        const std::vector<double>& heights,
                                                        const LayerSource& layers,
                                                        const Options& options = {});

// The plate from above (the most lit of up to `samples` evenly spread layers and the features'
// first layers), at most `side` pixels on its longest side, each feature's extent framed (red for
// islands, orange for overhangs) and numbered.
[[nodiscard]] status::Result<png::RGBA> Overview(const Screen& screen, int64_t layerCount,
                                                 const std::vector<Feature>& features,
                                                 const LayerSource& layers, int samples = 24,
                                                 int side = 1200);

// One line of the summary: "island at layer 61 (3.050 mm): centre (10.0, -5.0) mm, 5.0 x 5.0 mm,
// 25.0 mm² unsupported" (and "layers 61-70, 4 flagged" when it spans several).
std::string Describe(const Feature& f);

// The report in `dir` (created when missing): "islands.json", "feature-<id>.png" for every
// feature with a picture and "overview.png". Each file appears complete or not at all.
[[nodiscard]] status::Result<> WriteReport(const std::string& dir,
                                           const std::vector<Feature>& features,
                                           const png::RGBA& overview);

// islands.json's content: {"features": [...], "overview": "overview.png"}.
std::string ReportJSON(const std::vector<Feature>& features, bool pictures);

}  // namespace islands
