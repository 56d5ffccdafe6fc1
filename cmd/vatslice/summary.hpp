// What vatslice tells about a finished plate: the figures, the island features, the layers
// that need a look, and whether the model fitted, as lines for a person or one JSON object for
// scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/fit/fit.hpp"
#include "app/islands/islands.hpp"
#include "app/profile/profile.hpp"
#include "app/slicer/format/format.hpp"
#include "app/slicer/plate/plate.hpp"
#include "app/status/status.hpp"

namespace vatslice {

struct Summary {
  std::string plate;  // final plate directory
  int64_t layers = 0;
  double seconds = 0;       // time the slicing took
  double printSeconds = 0;  // estimated print time
  double resinMl = 0;
  std::vector<islands::Feature> features;
  std::vector<int64_t> faulty, overhangs, wholeScreen;  // layer numbers, ascending
  std::vector<double> heights;                          // the top of every layer, mm
  fit::Outside outside;
  std::string fitText;           // empty when the model fits
  std::string report;            // the report directory, when one was written
  std::string sentTo, sentName;  // the printer the plate was sent to (--send) and its name there
  std::string sendError;         // why sending failed; empty when it worked
};

// Fills layers, print time, resin, faulty, overhang and whole-screen layers from the plate the
// job `o` made with profile `f`.
void Figures(const plate::PlateStruct& p, const format::Options& o, const profile::Struct& f,
             Summary& s);

// Groups s.overhangs into s.features, reading the layer images in s.plate; with a report
// directory, also draws their pictures and the overview and writes the report there.
[[nodiscard]] status::Result<> FindFeatures(const format::Options& o, const std::string& report,
                                            Summary& s);

// The layers whose lit area covers at least 98 % of the screen (`screenMm2`), from the plate's
// per-layer areas: a model that fills the whole screen is almost always misplaced or misscaled.
std::vector<int64_t> WholeScreenLayers(const plate::PlateStruct& p, double screenMm2);

// The summary as the lines vatslice prints ("plate: …", "layers: …", …), each ending in "\n".
std::string Text(const Summary& s);

// The summary as one compact JSON object and a line feed.
std::string JSON(const Summary& s);

// "none" or "3, 4, 9 (3)".
std::string List(std::vector<int64_t> layers);

}  // namespace vatslice
