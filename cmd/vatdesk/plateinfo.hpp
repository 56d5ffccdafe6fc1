// What vatdesk tells about models and plates beyond what the agent answers: whether a placed
// model fits the chosen printer (before slicing), and a sliced plate's print time, resin, cost
// and problem layers (after).
#pragma once

#include <QVariantMap>
#include <array>
#include <string>

#include "app/fit/fit.hpp"
#include "app/status/status.hpp"

namespace vatdesk {

// A model's box in its own millimetres: x0, y0, z0, x1, y1, z1.
using Box = std::array<double, 6>;

// The box of an STL or OBJ model file. Fails when the file cannot be read as a model.
[[nodiscard]] status::Result<Box> ModelBox(const std::string& path);

// The chosen printer as the fit check needs it: its screen and build height, how a scene's
// origin lands on the screen (the agent puts it at the screen's centre) and the layer rotation.
struct PrinterFit {
  fit::Printer printer;
  boundary::Offsets at;
  uint8_t rotate = 0;
  double widthMm = 0, depthMm = 0;  // the screen
};

// The machine configuration and the profile `profile` of the printer host at `address`
// ("host:port"), as the agent fetches them. Fails with the host client's reason.
[[nodiscard]] status::Result<PrinterFit> FetchPrinter(const std::string& address, int64_t profile);

// Empty when `placed` (a box in plate millimetres, the scene's origin at the screen's centre)
// lies on the screen and under the build height; otherwise which edges it crosses and by how
// much ("12.3 mm past the left edge and 2.0 mm above the 150.0 mm build height").
std::string FitText(const PrinterFit& p, const Box& placed);

// A sliced plate in `dir` (plate.json, options.json, profile.json): "layers", "printTime"
// (text), "printSeconds", "resinMl", "cost" (resin in litres times the profile's ResinPrice,
// 0 when it has none), "faultyLayers" and "wholeScreenLayers" (texts: "none" or the numbers).
[[nodiscard]] status::Result<QVariantMap> PlateSummary(const std::string& dir);

}  // namespace vatdesk
