/*
 * Answers questions about models and plates that need geometry or estimates. Before slicing,
 * ModelBox measures a file, FetchPrinter derives the screen from the printer host, and FitText
 * compares a placed box with that screen. After slicing, PlateSummary reads the plate directory
 * and works out time, resin, cost and problem layers. The functions share no state, so a caller
 * carries the Box and PrinterFit from one to the next.
 */
#include "cmd/vatdesk/plateinfo.hpp"

#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "app/estimate/estimate.hpp"
#include "app/hostclient/hostclient.hpp"
#include "app/slicer/driver.hpp"
#include "app/slicer/format/format.hpp"
#include "app/slicer/plate/plate.hpp"
#include "app/slicer/readers/obj/obj.hpp"
#include "app/slicer/readers/stl/stl.hpp"

namespace vatdesk {

namespace {

// Compares the last four characters without regard to case, so "a.OBJ" counts. ModelBox hands
// every other name to the STL reader.
bool EndsWithObj(const std::string& path) {
  return path.size() >= 4 && QString::fromStdString(path.substr(path.size() - 4))
                                     .compare(".obj", Qt::CaseInsensitive) == 0;
}

// Takes the layers by value because it sorts them. At most 20 are listed: 25 layers give the
// lowest 20 and then ", … (25 in all)".
QString Numbers(std::vector<int64_t> layers) {
  if (layers.empty()) return QStringLiteral("none");
  std::sort(layers.begin(), layers.end());
  QString text;
  for (size_t i = 0; i < layers.size() && i < 20; ++i) {
    text += (text.isEmpty() ? "" : ", ") + QString::number(layers[i]);
  }
  if (layers.size() > 20) text += QStringLiteral(", … (%1 in all)").arg(layers.size());
  return text;
}

}  // namespace

status::Result<Box> ModelBox(const std::string& path) {
  auto table = EndsWithObj(path) ? obj::Load(path) : stl::Load(path);
  if (!table) return std::unexpected(std::move(table).error());
  // Without this check an empty model would return the infinite starting box below.
  if (table->Len() == 0) return status::Fail("the model has no triangles");
  const double inf = std::numeric_limits<double>::infinity();
  // The box starts inside out, minima at +infinity and maxima at -infinity, so the first vertex
  // sets all six values.
  Box box{inf, inf, inf, -inf, -inf, -inf};
  for (uint32_t t = 0; t < table->Len(); ++t) {
    for (const auto& v : table->Tri(t)) {
      const double p[3] = {v.X, v.Y, v.Z};
      for (int c = 0; c < 3; ++c) {
        box[c] = std::min(box[c], p[c]);
        box[c + 3] = std::max(box[c + 3], p[c]);
      }
    }
  }
  return box;
}

status::Result<PrinterFit> FetchPrinter(const std::string& address, int64_t profile) {
  auto machine = hostclient::getMachine(address);
  if (!machine) return std::unexpected(std::move(machine).error());
  auto f = hostclient::getProfile(address, profile);
  if (!f) return std::unexpected(std::move(f).error());
  // The agent's own options builder: the same screen, pixel sizes and rotation as its job.
  plate::PlateStruct placed;
  placed.AutoCenter = 1;  // the scene's origin at the screen's centre, as the agent slices it
  const format::Options o = slicer::Options(*machine, *f, placed, {});
  PrinterFit p;
  // The machine gives its height in microns: 150000 becomes 150 mm.
  p.printer = {o.PWidth, o.PHeight, o.XPixelSize, o.YPixelSize,
               double(machine->ZAxisHeightMicron()) / 1000};
  p.at = {o.XOffset, o.YOffset};
  p.rotate = o.ImageRotate;
  p.widthMm = double(o.PWidth) * o.XPixelSize;
  p.depthMm = double(o.PHeight) * o.YPixelSize;
  return p;
}

std::string FitText(const PrinterFit& p, const Box& placed) {
  boundary::Boundaries b;
  b.Xmin = float(placed[0]), b.Ymin = float(placed[1]), b.Zmin = float(placed[2]);
  b.Xmax = float(placed[3]), b.Ymax = float(placed[4]), b.Zmax = float(placed[5]);
  const fit::Outside out = fit::Check(b, p.at, p.rotate, placed[5] - placed[2], p.printer);
  std::string text = fit::Sides(out);
  // The build height is reported apart from the edges; " and " joins the two only when an edge is
  // crossed as well.
  if (out.Top > 0) {
    char top[96];
    std::snprintf(top, sizeof top, "%.1f mm above the %.1f mm build height", out.Top,
                  p.printer.BuildHeight);
    text += (text.empty() ? "" : " and ") + std::string(top);
  }
  return text;
}

status::Result<QVariantMap> PlateSummary(const std::string& dir) {
  auto opened = plate::Open(dir);
  if (!opened) return std::unexpected(opened.error().error);
  auto& [p, f, o] = *opened;
  p.LoadFillAreas();  // each layer's lit area, from info.json
  const std::vector<double> thick =
      estimate::Thicknesses(p.DynamicThickness, o.Thickness, p.LayersCount);
  const double seconds = estimate::PrintSeconds(f, thick);
  const double ml = estimate::ResinMl(p, thick);
  const double screen = double(o.PWidth) * o.XPixelSize * double(o.PHeight) * o.YPixelSize;
  std::vector<int64_t> whole;
  // The screen test keeps the loop from running on a zero screen area, where the threshold would
  // be 0 and an empty layer would count as whole.
  for (size_t i = 0; i < p.FillAreas.size() && screen > 0; ++i) {
    // Within 2 % of the full screen counts as whole: on 128 x 80 mm (10240 mm²) the threshold is
    // 10035.2 mm². Index 0 is stored as layer 1.
    if (double(p.FillAreas[i].TotalSolidArea) >= 0.98 * screen) whole.push_back(int64_t(i) + 1);
  }
  return QVariantMap{{"layers", qint64(p.LayersCount)},
                     {"printSeconds", seconds},
                     {"printTime", QString::fromStdString(estimate::Duration(seconds))},
                     {"resinMl", ml},
                     {"cost", ml / 1000 * double(f.ResinPrice)},
                     {"faultyLayers", Numbers(o.FaultyLayers)},
                     {"wholeScreenLayers", Numbers(whole)}};
}

}  // namespace vatdesk
