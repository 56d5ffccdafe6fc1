/*
 * Turns a plate directory into the list of island features the viewer shows. PlateFeatures loads
 * the plate and the options, builds the screen and the height of each layer's top, and has
 * islands::Find group the overhang data. FeatureList then converts the features to maps for QML,
 * adding the same screen size to each. The first step that fails ends the work and its error is
 * returned.
 */
#include "cmd/vatdesk/features.hpp"

#include <QString>
#include <QVariantMap>

#include "app/estimate/estimate.hpp"
#include "app/islands/islands.hpp"
#include "app/setting/setting.hpp"
#include "app/slicer/format/format.hpp"
#include "app/slicer/plate/plate.hpp"
#include "app/slicer/renderer/guard/guard.hpp"

namespace vatdesk {

namespace {

QVariantList FeatureList(const std::vector<islands::Feature>& features,
                         const islands::Screen& screen) {
  QVariantList list;
  for (const islands::Feature& f : features) {
    list.append(QVariantMap{{"id", f.Id},
                            {"kind", QString(islands::KindName(f.Type))},
                            {"firstLayer", qint64(f.FirstLayer)},
                            {"lastLayer", qint64(f.LastLayer)},
                            {"text", QString::fromStdString(islands::Describe(f))},
                            {"x0", qint64(f.Pixels.X0)},
                            {"y0", qint64(f.Pixels.Y0)},
                            {"x1", qint64(f.Pixels.X1)},
                            {"y1", qint64(f.Pixels.Y1)},
                            {"screenWidth", qint64(screen.Width)},
                            {"screenHeight", qint64(screen.Height)}});
  }
  return list;
}

}  // namespace

status::Result<QVariantList> PlateFeatures(const std::string& dir) {
  plate::PlateStruct p;
  STATUS_RETURN_IF_ERROR(setting::Load(dir + "/plate.json", p));
  // Returns before options.json is read, so a plate without overhangs gives an empty list even
  // when that file is missing.
  if (p.OverHangs.empty()) return QVariantList{};
  format::Options o;
  STATUS_RETURN_IF_ERROR(setting::Load(dir + "/options.json", o));

  const islands::Screen screen{o.PWidth, o.PHeight, o.XPixelSize, o.YPixelSize,
                               guard::SectorSize(o.XRes)};
  std::vector<double> tops;
  double top = 0;
  for (double t : estimate::Thicknesses(p.DynamicThickness, o.Thickness, p.LayersCount)) {
    // Thicknesses become running heights: 0.05, 0.05 and 0.1 give tops at 0.05, 0.1 and 0.2.
    tops.push_back(top += t);
  }
  auto found = islands::Find(screen, p.OverHangs, tops, islands::PlateLayers(dir, screen));
  if (!found) return std::unexpected(std::move(found).error());
  return FeatureList(*found, screen);
}

}  // namespace vatdesk
