/*
 * Turns a list of features into one-line descriptions, a JSON document and a report directory
 * holding that document and the pictures. WriteReport saves the feature pictures first, then the
 * overview, and the JSON last, so the JSON is written only after the images it names were saved.
 * The first failure ends the work and is returned with the path concerned.
 */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/img/img.hpp"
#include "app/islands/islands.hpp"
#include "app/outfile/outfile.hpp"
#include "app/syserror/syserror.hpp"

namespace islands {

namespace {

// Millimetres to the micrometre, so the file does not show float noise.
double mm(double v) { return std::round(v * 1000) / 1000; }

// Negative zero compares equal to 0, so the test replaces it with plain 0.0 before printing.
std::string fixed(double v, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v == 0 ? 0.0 : v);  // no "-0.0"
  return text;
}

// Used both for the file saved by WriteReport and for the name put in the JSON, which keeps the
// two in step.
std::string pictureName(const Feature& f) { return "feature-" + std::to_string(f.Id) + ".png"; }

}  // namespace

std::string Describe(const Feature& f) {
  std::string line = std::string(KindName(f.Type)) + " at layer " + std::to_string(f.FirstLayer) +
                     " (" + fixed(f.Height, 3) + " mm): centre (" + fixed(f.CentreX, 1) + ", " +
                     fixed(f.CentreY, 1) + ") mm, " + fixed(f.MaxX - f.MinX, 1) + " x " +
                     fixed(f.MaxY - f.MinY, 1) + " mm, " + fixed(f.Area, 1) + " mm² unsupported";
  // The range is added only when the feature spans more than one layer. The flagged count comes
  // from the Layers list, not from the range's length.
  if (f.LastLayer > f.FirstLayer) {
    line += "; layers " + std::to_string(f.FirstLayer) + "-" + std::to_string(f.LastLayer) + ", " +
            std::to_string(f.Layers.size()) + " flagged";
  }
  return line;
}

std::string ReportJSON(const std::vector<Feature>& features, bool pictures) {
  // ordered_json keeps keys in the order they are assigned, so the order of the statements below
  // is the order in the file.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Feature& f : features) {
    nlohmann::ordered_json j;
    j["id"] = f.Id;
    j["kind"] = KindName(f.Type);
    j["firstLayer"] = f.FirstLayer;
    j["lastLayer"] = f.LastLayer;
    j["height"] = mm(f.Height);
    j["centre"] = {{"x", mm(f.CentreX)}, {"y", mm(f.CentreY)}};
    j["extent"] = {
        {"minX", mm(f.MinX)}, {"minY", mm(f.MinY)}, {"maxX", mm(f.MaxX)}, {"maxY", mm(f.MaxY)}};
    j["area"] = mm(f.Area);
    j["layers"] = f.Layers;
    j["pixels"] = {
        {"x0", f.Pixels.X0}, {"y0", f.Pixels.Y0}, {"x1", f.Pixels.X1}, {"y1", f.Pixels.Y1}};
    // The width test matches the one that makes WriteReport skip a feature, so no entry names a
    // picture that was not saved.
    if (pictures && f.Picture.Width > 0) j["picture"] = pictureName(f);
    list.push_back(std::move(j));
  }
  nlohmann::ordered_json doc;
  doc["features"] = std::move(list);
  if (pictures) doc["overview"] = "overview.png";
  return doc.dump(1, '\t') + "\n";
}

status::Result<> WriteReport(const std::string& dir, const std::vector<Feature>& features,
                             const png::RGBA& overview) {
  namespace fs = std::filesystem;
  // With an error_code the filesystem calls report failure through ec instead of throwing.
  // is_directory fills the same ec, so the message can explain a failure of either call.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) {
    return status::Fail("cannot create the report directory " + dir +
                        (ec ? ": " + syserror::Explain(ec) : ""));
  }
  for (const Feature& f : features) {
    if (f.Picture.Width <= 0) continue;
    if (auto saved = img::SaveToPngFile(dir + "/" + pictureName(f), f.Picture); !saved) {
      return status::Fail("cannot write " + dir + "/" + pictureName(f) + ": " +
                          saved.error().message());
    }
  }
  if (auto saved = img::SaveToPngFile(dir + "/overview.png", overview); !saved) {
    return status::Fail("cannot write " + dir + "/overview.png: " + saved.error().message());
  }
  // A failure above returns before this line and leaves an existing islands.json as it was, though
  // some pictures may already have been replaced.
  return outfile::ReplaceWhole(dir + "/islands.json", ReportJSON(features, true));
}

}  // namespace islands
