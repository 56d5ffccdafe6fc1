// ChiTuBox zip: run.gcode (";key:value" header, then G-code showing "<n>.png" per layer),
// layers "1.png" … "N.png", previews.
#include <algorithm>
#include <cmath>

#include "app/export/pngzip/kinds.hpp"
#include "app/export/pngzip/text.hpp"

namespace pngzip::detail {

namespace {

// Delay for a G4 P command: seconds are multiplied by 1000 in double and rounded to a whole
// number, so 8.5 becomes "8500". OpenZip divides by 1000 to undo it.
std::string ms(float seconds) { return std::to_string(std::lround(double(seconds) * 1000)); }
// A LightPWM of 0 is written as 255, because S0 is the light-off command in the G-code and would
// leave the layer dark.
int pwm(const printjob::Exposure& e) { return e.LightPWM == 0 ? 255 : e.LightPWM; }
// A retract speed of 0 or less falls back to the lift speed, so the downward move gets F0 only
// when the lift speed is 0 too.
float retract(const printjob::Exposure& e) {
  return e.RetractSpeed > 0 ? e.RetractSpeed : e.LiftSpeed;
}

}  // namespace

// Builds the whole run.gcode in memory, then passes it to WriteArchive with the previews and a
// naming function for the layers. OpenZip parses this text by key names and by the order of lines
// in a layer block, so change the two together.
status::Result<> WriteZip(const printjob::Source& source, const std::string& path,
                          const printjob::WriteOptions& options) {
  const printjob::Job& j = source.Header();
  const size_t count = j.Layers.size();
  // Must come before the Layers.back() call below, which is undefined on an empty list.
  if (count == 0) return status::Fail("the job has no layers");
  const int64_t bottom = printjob::HeaderBottomLayers(j);
  const float top = j.Layers.back().Z;
  std::string g;
  auto key = [&](const std::string& k, const std::string& v) { g += ";" + k + ":" + v + "\n"; };
  key("fileName", "lumenvat");
  key("machineType", "LumenVat");
  key("estimatedPrintTime", Num(printjob::PrintTime(j)));
  const float volume = printjob::VolumeMl(j, {});
  key("volume", Num(volume));
  key("resin", "normal");
  key("weight", Num(volume * 1.1f));  // g, at a typical resin density
  key("price", "0");
  key("layerHeight", Num(j.LayerHeight));
  key("resolutionX", std::to_string(j.Width));
  key("resolutionY", std::to_string(j.Height));
  key("machineX", Num(j.ScreenX));
  key("machineY", Num(j.ScreenY));
  // At least 150, more for a taller job: a top of 60 gives 150, a top of 180 gives 180. The
  // closing move uses the same expression, so it never goes below the last layer.
  key("machineZ", Num(std::max(150.0f, top)));
  key("projectType", "mirror_LCD");
  key("normalExposureTime", Num(j.Normal.LightOnTime));
  // The same time goes out under two spellings of the key; OpenZip reads the bottomLayer one. The
  // bottom layer count below is doubled in the same way.
  key("bottomLayExposureTime", Num(j.Bottom.LightOnTime));
  key("bottomLayerExposureTime", Num(j.Bottom.LightOnTime));
  key("normalDropSpeed", Num(retract(j.Normal)));
  key("normalLayerLiftHeight", Num(j.Normal.LiftHeight));
  key("zSlowUpDistance", "0");
  key("normalLayerLiftSpeed", Num(j.Normal.LiftSpeed));
  key("bottomLayCount", std::to_string(bottom));
  key("bottomLayerCount", std::to_string(bottom));
  key("mirror", "1");
  key("totalLayer", std::to_string(count));
  key("bottomLayerLiftHeight", Num(j.Bottom.LiftHeight));
  key("bottomLayerLiftSpeed", Num(j.Bottom.LiftSpeed));
  key("bottomLightOffTime", Num(j.Bottom.LightOffTime));
  key("lightOffTime", Num(j.Normal.LightOffTime));
  key("bottomPWMLight", std::to_string(pwm(j.Bottom)));
  key("PWMLight", std::to_string(pwm(j.Normal)));
  key("antiAliasLevel", "1");
  // G90 selects absolute positions, which is why the moves in the layer blocks give heights and
  // not distances.
  g += "\n;START_GCODE_BEGIN\nG21;\nG90;\nM106 S0;\nG28 Z0;\n;START_GCODE_END\n\n";
  for (size_t i = 0; i < count; ++i) {
    const printjob::Layer& l = j.Layers[i];
    const printjob::Exposure& e = l.Exposure;
    g += ";LAYER_START:" + std::to_string(i) + "\n";
    // Has to precede the moves: OpenZip subtracts this height from the first move's target to get
    // the lift height.
    g += ";currPos:" + Num(l.Z) + "\n";
    // Images count from 1 while LAYER_START counts from 0, so block 0 shows "1.png". The naming
    // function given to WriteArchive must add the same 1.
    g += "M6054 \"" + std::to_string(i + 1) + ".png\";show Image\n";
    // Lift first, then retract to the layer's height: at Z 0.05 with a lift of 5 the targets are
    // 5.05 and 0.05. OpenZip tells the two moves apart by order alone.
    g += "G0 Z" + Num(l.Z + e.LiftHeight) + " F" + Num(e.LiftSpeed) + ";\n";
    g += "G0 Z" + Num(l.Z) + " F" + Num(retract(e)) + ";\n";
    // The light-off wait is the first G4 of the block and the exposure the second; OpenZip relies
    // on that order too.
    g += "G4 P" + ms(e.LightOffTime) + ";\n";
    g += "M106 S" + std::to_string(pwm(e)) + ";light on\n";
    g += "G4 P" + ms(e.LightOnTime) + ";\n";
    g += "M106 S0;light off\n;LAYER_END\n\n";
  }
  g += ";END_GCODE_BEGIN\nM106 S0;\nG1 Z" + Num(std::max(150.0f, top)) +
       " F25;\nM18;\n;END_GCODE_END\n";
  // Each preview stands in for the other when one has no pixels.
  const png::RGBA& large = j.Huge.Pix.empty() ? j.Tiny : j.Huge;
  const png::RGBA& small = j.Tiny.Pix.empty() ? j.Huge : j.Tiny;
  return WriteArchive(
      source, path, {{"run.gcode", g}},
      {{"preview.png", printjob::Scale(large, 954, 850)},
       {"preview_cropping.png", printjob::Scale(small, 168, 150)}},
      [](size_t i) { return std::to_string(i + 1) + ".png"; }, options);
}

// The header fills the job's defaults, then each layer block overrides them for its own layer.
// Layer images are only checked for presence here.
status::Result<std::unique_ptr<printjob::Source>> OpenZip(const std::string& path) {
  auto zip = ZipIn::Open(path);
  if (!zip) return std::unexpected(zip.error());
  auto text = (*zip)->Read("run.gcode");
  if (!text) return status::Fail(path + " is not a ChiTuBox zip: it has no run.gcode");
  const auto h = KeyValues(*text, ":", ";");
  printjob::Job j;
  j.Width = int64_t(Get(h, "resolutionX"));
  j.Height = int64_t(Get(h, "resolutionY"));
  if (j.Width < 1 || j.Height < 1 || j.Width > 65535 || j.Height > 65535) {
    return status::Fail(path + ": run.gcode gives no valid resolution");
  }
  j.ScreenX = Get(h, "machineX");
  j.ScreenY = Get(h, "machineY");
  j.LayerHeight = Get(h, "layerHeight");
  j.PrintTime = std::max(0.f, Get(h, "estimatedPrintTime"));
  j.Volume = std::max(0.f, Get(h, "volume"));
  // The format has no key for the retract height, so the lift height is used twice. PWM is clamped
  // before the cast because a float outside the range of uint8_t has no defined conversion: 300
  // becomes 255 and 0 becomes 1.
  j.Normal = {Get(h, "normalExposureTime"),
              Get(h, "lightOffTime"),
              uint8_t(std::clamp(Get(h, "PWMLight", 255), 1.f, 255.f)),
              Get(h, "normalLayerLiftHeight"),
              Get(h, "normalLayerLiftSpeed"),
              Get(h, "normalLayerLiftHeight"),
              Get(h, "normalDropSpeed")};
  j.Bottom = {Get(h, "bottomLayerExposureTime"),
              Get(h, "bottomLightOffTime"),
              uint8_t(std::clamp(Get(h, "bottomPWMLight", 255), 1.f, 255.f)),
              Get(h, "bottomLayerLiftHeight"),
              Get(h, "bottomLayerLiftSpeed"),
              Get(h, "bottomLayerLiftHeight"),
              Get(h, "normalDropSpeed")};
  j.BottomCount = int64_t(Get(h, "bottomLayerCount"));
  // Each layer block: the image shown, its height, the two moves, the light-off wait, the light
  // and the exposure wait.
  std::vector<std::string> names;
  // Points into j.Layers and is null outside a block. It is set again after each push_back, which
  // may move the elements.
  printjob::Layer* l = nullptr;
  int moves = 0, waits = 0;
  for (std::string_view line : Lines(*text)) {
    line = Trim(line);
    if (line.starts_with(";LAYER_START:")) {
      // Starts from the normal exposure, for bottom layers as well; those get their own values
      // from the commands in their block.
      j.Layers.push_back({0, j.Normal});
      l = &j.Layers.back();
      moves = waits = 0;
    } else if (line.starts_with(";LAYER_END")) {
      l = nullptr;  // the end G-code's moves belong to no layer
    } else if (!l) {
      continue;
    } else if (line.starts_with(";currPos:")) {
      l->Z = ParseNum(line.substr(9));
    } else if (line.starts_with("M6054 \"")) {
      const size_t end = line.find('"', 7);
      names.emplace_back(line.substr(7, end == std::string_view::npos ? 0 : end - 7));
    } else if (line.starts_with("G0 Z") || line.starts_with("G1 Z")) {
      const size_t f = line.find(" F");
      const float speed = f == std::string_view::npos ? 0 : ParseNum(line.substr(f + 2));
      if (moves == 0) {
        // The first move's target less the layer height is the lift: 5.05 - 0.05 = 5. This needs
        // the currPos line to have been read already.
        l->Exposure.LiftHeight = l->Exposure.RetractHeight = ParseNum(line.substr(4)) - l->Z;
        l->Exposure.LiftSpeed = speed;
      } else {
        l->Exposure.RetractSpeed = speed;
      }
      ++moves;
    } else if (line.starts_with("G4 P")) {
      (waits++ == 0 ? l->Exposure.LightOffTime : l->Exposure.LightOnTime) =
          ParseNum(line.substr(4)) / 1000;
    } else if (line.starts_with("M106 S")) {
      const float p = ParseNum(line.substr(6));
      // S0 only switches the light off, so it must not replace the power read from the light-on
      // line.
      if (p > 0) l->Exposure.LightPWM = uint8_t(std::clamp(p, 1.f, 255.f));
    }
  }
  // Names and layers are matched by index, so a block with no image or with two would shift the
  // later ones.
  if (j.Layers.empty() || names.size() != j.Layers.size()) {
    return status::Fail(path + ": run.gcode shows " + std::to_string(names.size()) +
                        " images for " + std::to_string(j.Layers.size()) + " layers");
  }
  for (const std::string& n : names) {
    if (!(*zip)->Has(n)) return status::Fail(path + ": layer image " + n + " is missing");
  }
  j.Huge = Preview(**zip, "preview.png");
  j.Tiny = Preview(**zip, "preview_cropping.png");
  // The previews are read before this line because the archive moves into the returned source
  // along with the names.
  return std::make_unique<PngLayers>(std::move(j), std::move(*zip), std::move(names));
}

}  // namespace pngzip::detail
