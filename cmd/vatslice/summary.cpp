/*
 * Gathers the figures of a finished plate in one shared Summary and renders it for people or
 * scripts. Figures has to run first: it fills the sorted layer lists, the estimates and the layer
 * heights. FindFeatures then uses the overhangs, heights and layer count, together with the plate
 * path already in the Summary, to group features and, on request, write a report. Text and JSON
 * only read the result, taking an empty string to mean there is nothing to tell.
 */
#include "cmd/vatslice/summary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "app/estimate/estimate.hpp"
#include "app/slicer/renderer/guard/guard.hpp"

namespace vatslice {

// Heights are appended while the other fields set here are replaced, so pass a Summary whose
// heights are still empty.
void Figures(const plate::PlateStruct& p, const format::Options& o, const profile::Struct& f,
             Summary& s) {
  // One thickness list feeds the print time, the resin volume and the heights, which keeps the
  // three consistent.
  const std::vector<double> thick =
      estimate::Thicknesses(p.DynamicThickness, o.Thickness, p.LayersCount);
  s.layers = p.LayersCount;
  s.printSeconds = estimate::PrintSeconds(f, thick);
  s.resinMl = estimate::ResinMl(p, thick);
  s.faulty = o.FaultyLayers;
  std::sort(s.faulty.begin(), s.faulty.end());
  s.overhangs = p.OverHangs;
  std::sort(s.overhangs.begin(), s.overhangs.end());
  // Pixels times pixel size on both axes gives mm²: 1000 x 500 pixels of 0.05 mm make 50 x 25 =
  // 1250.
  s.wholeScreen =
      WholeScreenLayers(p, double(o.PWidth) * o.XPixelSize * double(o.PHeight) * o.YPixelSize);
  // Running sum: thicknesses 0.05, 0.05 and 0.1 put the layer tops at 0.05, 0.1 and 0.2 mm.
  double top = 0;
  for (double t : thick) s.heights.push_back(top += t);
}

status::Result<> FindFeatures(const format::Options& o, const std::string& report, Summary& s) {
  const islands::Screen screen{o.PWidth, o.PHeight, o.XPixelSize, o.YPixelSize,
                               guard::SectorSize(o.XRes)};
  const islands::LayerSource layers = islands::PlateLayers(s.plate, screen);
  islands::Options options;
  options.Pictures = !report.empty();
  auto found = islands::Find(screen, s.overhangs, s.heights, layers, options);
  if (!found) {
    return status::Fail("cannot group the overhang layers into features: " +
                        found.error().message());
  }
  // Stored before any report work, so the features remain in the Summary even when drawing or
  // writing the report fails.
  s.features = std::move(*found);
  if (report.empty()) return {};
  auto overview = islands::Overview(screen, s.layers, s.features, layers);
  if (!overview) {
    return status::Fail("cannot draw the plate for the report: " + overview.error().message());
  }
  STATUS_RETURN_IF_ERROR(islands::WriteReport(report, s.features, *overview));
  // Set only once the report is written, because Text and JSON mention a report whenever this is
  // not empty.
  s.report = std::filesystem::absolute(report).lexically_normal().string();
  return {};
}

std::vector<int64_t> WholeScreenLayers(const plate::PlateStruct& p, double screenMm2) {
  std::vector<int64_t> out;
  // Written as a negation so that NaN is refused too; a zero screen would make the threshold zero
  // and list every layer.
  if (!(screenMm2 > 0)) return out;
  for (size_t i = 0; i < p.FillAreas.size(); ++i) {
    // On a 1250 mm² screen the limit is 1225 mm². Entry 0 holds layer 1, hence the added one.
    if (double(p.FillAreas[i].TotalSolidArea) >= 0.98 * screenMm2) out.push_back(int64_t(i) + 1);
  }
  return out;
}

std::string List(std::vector<int64_t> layers) {
  if (layers.empty()) return "none";
  std::sort(layers.begin(), layers.end());
  std::string text;
  for (int64_t n : layers) text += (text.empty() ? "" : ", ") + std::to_string(n);
  return text + " (" + std::to_string(layers.size()) + ")";
}

std::string Text(const Summary& s) {
  char line[256];
  std::string out = "plate: " + s.plate + "\n";
  out += "layers: " + std::to_string(s.layers) + "\n";
  std::snprintf(line, sizeof line, "time: %.2f s\n", s.seconds);
  out += line;
  out += "print time: " + estimate::Duration(s.printSeconds) + " (estimate)\n";
  std::snprintf(line, sizeof line, "resin volume: %.3f ml\n", s.resinMl);
  out += line;
  out += "faulty layers: " + List(s.faulty) + "\n";
  out += "overhang layers: " + List(s.overhangs) + "\n";
  if (!s.wholeScreen.empty()) {
    out += "whole screen lit: layers " + List(s.wholeScreen) +
           ": the model covers the entire screen there; check its placement and scale\n";
  }
  out += "features: " +
         (s.features.empty() ? std::string("none") : std::to_string(s.features.size())) + "\n";
  for (const islands::Feature& f : s.features) {
    out += "  " + std::to_string(f.Id) + ". " + islands::Describe(f) + "\n";
  }
  if (!s.fitText.empty()) out += "fit: " + s.fitText + "\n";
  if (!s.report.empty()) out += "report: " + s.report + "\n";
  // A failed send gets no line here; JSON reports it with its error.
  if (!s.sentTo.empty() && s.sendError.empty()) {
    out += "sent: " + s.sentName + " to " + s.sentTo + "\n";
  }
  return out;
}

std::string JSON(const Summary& s) {
  nlohmann::ordered_json j;
  j["plate"] = s.plate;
  j["layers"] = s.layers;
  j["seconds"] = std::round(s.seconds * 1000) / 1000;
  j["printSeconds"] = std::round(s.printSeconds);
  j["resinMl"] = std::round(s.resinMl * 1000) / 1000;
  // The features as islands.json lists them.
  j["features"] =
      nlohmann::ordered_json::parse(islands::ReportJSON(s.features, !s.report.empty()))["features"];
  j["faultyLayers"] = s.faulty;
  j["overhangLayers"] = s.overhangs;
  j["wholeScreenLayers"] = s.wholeScreen;
  j["fits"] = s.fitText.empty();
  // Rounds to a thousandth of a millimetre: 1.23456 becomes 1.235.
  auto mm = [](double v) { return std::round(v * 1000) / 1000; };
  j["outside"] = {{"left", mm(s.outside.Left)},
                  {"right", mm(s.outside.Right)},
                  {"back", mm(s.outside.Back)},
                  {"front", mm(s.outside.Front)},
                  {"top", mm(s.outside.Top)}};
  if (!s.report.empty()) j["report"] = s.report;
  // Present for every attempted send, so scripts must check "ok"; "error" appears only on failure.
  if (!s.sentTo.empty()) {
    j["sent"] = {{"printer", s.sentTo}, {"name", s.sentName}, {"ok", s.sendError.empty()}};
    if (!s.sendError.empty()) j["sent"]["error"] = s.sendError;
  }
  return j.dump() + "\n";
}

}  // namespace vatslice
