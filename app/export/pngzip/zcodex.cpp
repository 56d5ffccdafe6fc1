// Zortrax zcodex: ResinMetadata, UserSettingsData and ZCodeMetadata (JSON), ResinGCodeData,
// layers "ResinSlicesData/Slice%05d.png", Preview.png.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "app/export/pngzip/kinds.hpp"
#include "app/export/pngzip/text.hpp"
#include "app/jsonio/jsonio.hpp"
#include "app/png/decode.hpp"

namespace pngzip::detail {

namespace {

// The Inkspire's screen: 1440 × 2560 pixels over 74.67 × 132.88 mm, for files that do not say
// (the vendor's do not; ours add DisplayWidth and DisplayHeight to ResinMetadata).
constexpr float kPitchX = 74.67f / 1440, kPitchY = 132.88f / 2560;

// Rounding matters because floats often lie just below the decimal value: 2.3f times 1000 is about
// 2299.99995, which a plain cast would cut to 2299.
int64_t ms(float seconds) { return std::lround(double(seconds) * 1000); }

// The masks fix the marker bits of a random (version 4) GUID: the third group starts with 4 and
// the fourth with 8, 9, A or B. The text is 36 characters, so it fits the buffer with its
// terminator.
std::string guid(uint32_t seed) {
  std::mt19937 rng(seed);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%04X-%04X%08X", unsigned(rng()),
                unsigned(rng() & 0xFFFF), unsigned(0x4000 | (rng() & 0x0FFF)),
                unsigned(0x8000 | (rng() & 0x3FFF)), unsigned(rng() & 0xFFFF), unsigned(rng()));
  return buf;
}

// Shared by writer and reader, so both agree on the names: slice(7) is
// "ResinSlicesData/Slice00007.png".
std::string slice(size_t i) { return "ResinSlicesData/Slice" + Padded(i, 5) + ".png"; }

}  // namespace

// Builds the three JSON texts and the command text from the header, then lets WriteArchive add the
// images. Exposure times are stored once for normal and once for bottom layers; lift, retract and
// light power are stored per layer in the command text.
status::Result<> WriteZcodex(const printjob::Source& source, const std::string& path,
                             const printjob::WriteOptions& options) {
  const printjob::Job& j = source.Header();
  const size_t count = j.Layers.size();
  // An empty job must stop here: count is unsigned, so the count - 1 used for MaxLayer would wrap
  // around.
  if (count == 0) return status::Fail("the job has no layers");
  // Slice names have five digits.
  if (count > 99999) return status::Fail("a zcodex file holds at most 99999 layers");
  const int64_t bottom = printjob::HeaderBottomLayers(j);
  const int64_t printTime = std::lround(printjob::PrintTime(j));
  // A retract speed of zero means none was set, and the lift speed stands in. The slices below
  // follow the same rule with their own exposure.
  const float retract = j.Normal.RetractSpeed > 0 ? j.Normal.RetractSpeed : j.Normal.LiftSpeed;
  const float volume = printjob::VolumeMl(j, {});
  using jsonio::Json;
  Json layers = Json::array();
  for (size_t i = 0; i < count; ++i) layers.push_back({{"Layer", i}, {"UsedMaterialVolume", 0}});
  const Json resin = {{"Guid", guid(uint32_t(Now(options)) ^ options.Key)},
                      {"Material", "BASIC GREY"},
                      {"MaterialId", "0"},
                      {"LayerThickness", j.LayerHeight},
                      {"PrintTime", printTime},
                      {"LayerTime", ms(j.Normal.LightOnTime)},
                      {"BottomLayersTime", ms(j.Bottom.LightOnTime)},
                      {"AdditionalSupportLayerTime", 0},
                      {"BottomLayersNumber", bottom},
                      {"BlankingLayerTime", ms(j.Normal.LightOffTime)},
                      {"TotalMaterialVolumeUsed", volume},
                      {"TotalMaterialWeightUsed", volume * 1.1f},
                      {"TotalLayersCount", count},
                      {"DisableSettingsChanges", false},
                      {"Pauses", Json::array()},
                      {"Layers", layers},
                      {"DisplayWidth", j.ScreenX},
                      {"DisplayHeight", j.ScreenY}};
  char hm[32];
  // Whole minutes only, the rest is cut: 5430 seconds give "1h 30m".
  std::snprintf(hm, sizeof hm, "%lldh %lldm", static_cast<long long>(printTime / 3600),
                static_cast<long long>(printTime / 60 % 60));
  const Json settings = {{"MaxLayer", count - 1},
                         {"PrintTime", hm},
                         {"MaterialVolume", volume},
                         {"IsAdvanced", 0},
                         {"Printer", "Zortrax Inkspire"},
                         {"MaterialType", "BASIC GREY"},
                         {"MaterialId", 0},
                         {"LayerThickness", Num(j.LayerHeight) + " mm"},
                         {"RaftEnabled", 0},
                         {"ModelLiftEnabled", 0},
                         {"CrossSupportEnabled", 0},
                         {"SupportAdditionalExposureEnabled", 0},
                         {"HollowEnabled", 0},
                         {"LayerExposureTime", ms(j.Normal.LightOnTime)},
                         {"BottomLayerExposureTime", ms(j.Bottom.LightOnTime)},
                         {"ExposureOffTime", ms(j.Normal.LightOffTime)},
                         {"SupportAdditionalExposureTime", 0},
                         {"BottomLayersCount", bottom},
                         {"ZLiftDistance", j.Normal.LiftHeight},
                         {"ZLiftFeedRate", j.Normal.LiftSpeed},
                         {"ZLiftRetractRate", retract},
                         {"AntiAliasing", 1},
                         {"XCorrection", 0.0},
                         {"YCorrection", 0.0},
                         {"InfillDensity", 0}};
  const Json meta = {{"ZCodexVersion", "2.0.0.0"},
                     {"SoftwareVersion", "2.12.2.0"},
                     {"MinFirmwareVersion", "20013"},
                     {"PrinterModelEnumId", 40},
                     {"PrinterName", "Inkspire"},
                     {"Materials", Json::array({{{"ExtruderType", "MAIN"},
                                                 {"Id", 0},
                                                 {"Name", ""},
                                                 {"Usage", 0},
                                                 {"Temperature", 0}}})},
                     {"HeatbedTemperature", 0},
                     {"ChamberTemperature", 0},
                     {"CommandCount", 0},
                     {"PrintTime", printTime},
                     {"NozzleDiameter", 0}};
  std::string g;
  for (size_t i = 0; i < count; ++i) {
    const printjob::Exposure& e = j.Layers[i].Exposure;
    const float r = e.RetractSpeed > 0 ? e.RetractSpeed : e.LiftSpeed;
    g += "<Slice> " + std::to_string(i) + "\n";
    // Both moves are relative: up by the lift height, then back by all but the layer's thickness.
    // With a lift of 6 and a thickness of 0.05 they are Z6 and Z-5.95, a net rise of 0.05, and
    // OpenZcodex adds them up again to find the heights.
    g += "G1 Z" + Num(e.LiftHeight) + " F" + Num(e.LiftSpeed) + "\n";
    g += "G1 Z" + Num(printjob::Thickness(j, i) - e.LiftHeight) + " F" + Num(r) + "\n";
    // Power 0 means unset and goes out as full power, since S0 is the command that ends the
    // exposure.
    g += "<Delay_blank>\nM106 S" + std::to_string(e.LightPWM == 0 ? 255 : e.LightPWM) +
         "\n<Delay_model>\nM106 S0\n";
  }
  // This last move belongs to no layer. OpenZcodex skips it because it is the third move after the
  // last <Slice> line.
  g += "G1 Z40.0 F" + Num(j.Normal.LiftSpeed) + "\nM18\n";
  // The format has a single preview, so the larger image is preferred and the smaller one is used
  // only when that is empty.
  const png::RGBA& preview = j.Huge.Pix.empty() ? j.Tiny : j.Huge;
  return WriteArchive(source, path,
                      {{"ResinMetadata", resin.dump()},
                       {"UserSettingsData", settings.dump()},
                       {"ZCodeMetadata", meta.dump()},
                       {"ResinGCodeData", g}},
                      {{"Preview.png", printjob::Scale(preview, 320, 180)}}, slice, options);
}

// ResinMetadata gives the times and counts, ResinGCodeData the layers with their heights, lifts
// and power. The metadata must be read first, because each new layer starts as a copy of the
// bottom or normal exposure. The pixel size comes from the first image, and the header's lift
// values are taken back from the finished layers.
status::Result<std::unique_ptr<printjob::Source>> OpenZcodex(const std::string& path) {
  auto zip = ZipIn::Open(path);
  if (!zip) return std::unexpected(zip.error());
  auto resinText = (*zip)->Read("ResinMetadata");
  auto gcode = (*zip)->Read("ResinGCodeData");
  if (!resinText || !gcode)
    return status::Fail(path + " is not a zcodex file: ResinMetadata or ResinGCodeData is missing");
  auto resin = jsonio::Parse(*resinText);
  if (!resin || !resin->is_object())
    return status::Fail(path + ": ResinMetadata is not a JSON object");
  // Accepts a number or a text that starts with one, so "0.05 mm" reads as 0.05. A missing key or
  // another type gives 0.
  auto num = [&](const char* k) {
    auto it = resin->find(k);
    if (it == resin->end()) return 0.0;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) return double(ParseNum(it->get<std::string>()));
    return 0.0;
  };
  printjob::Job j;
  j.LayerHeight = float(num("LayerThickness"));
  j.Normal.LightOnTime = float(num("LayerTime") / 1000);
  j.Bottom.LightOnTime = float(num("BottomLayersTime") / 1000);
  // The metadata has one light-off time, which serves both kinds of layer.
  j.Normal.LightOffTime = j.Bottom.LightOffTime = float(num("BlankingLayerTime") / 1000);
  // Has to be known before the loop below, which compares each layer's position with it.
  j.BottomCount = int64_t(std::max(0.0, num("BottomLayersNumber")));
  j.PrintTime = float(std::max(0.0, num("PrintTime")));
  j.Volume = float(std::max(0.0, num("TotalMaterialVolumeUsed")));
  std::vector<std::string> names;
  float z = 0;
  int moves = 0;
  // `z` carries the height reached so far from one slice to the next, and `moves` counts the moves
  // seen in the current slice.
  for (std::string_view line : Lines(*gcode)) {
    line = Trim(line);
    if (line.starts_with("<Slice> ")) {
      // The fallback of -1 makes a line without a number fail the range test; the default of 0
      // would pass it off as slice 0.
      const float n = ParseNum(line.substr(8), -1);
      if (n < 0 || n > 99999) return status::Fail(path + ": ResinGCodeData names an invalid slice");
      // The number in the line only picks the image. Whether the layer is a bottom one depends on
      // its position in the text, so numbering need not start at 0.
      names.push_back(slice(size_t(n)));
      const int64_t i = int64_t(j.Layers.size());
      j.Layers.push_back({z, i < j.BottomCount ? j.Bottom : j.Normal});
      moves = 0;
    } else if (line.starts_with("G1 Z") && !j.Layers.empty() && moves < 2) {
      // Only the first two moves of a slice count. Without that limit, the closing "G1 Z40.0"
      // would raise the last layer by 40.
      const float d = ParseNum(line.substr(4));
      const size_t f = line.find(" F");
      const float speed = f == std::string_view::npos ? 0 : ParseNum(line.substr(f + 2));
      printjob::Layer& l = j.Layers.back();
      // Moves are relative and add up. With the previous layer at 0.05, Z6 leads to 6.05 and
      // Z-5.95 back to 0.1, the height of this layer and the start of the next.
      l.Z += d;
      z = l.Z;
      // The first move is the lift, and its distance also serves as the retract height. The second
      // gives only the retract speed, since its distance is shorter by the layer's thickness.
      if (moves++ == 0) {
        l.Exposure.LiftHeight = l.Exposure.RetractHeight = d;
        l.Exposure.LiftSpeed = speed;
      } else {
        l.Exposure.RetractSpeed = speed;
      }
    } else if (line.starts_with("M106 S") && !j.Layers.empty()) {
      const float p = ParseNum(line.substr(6));
      // The S0 that ends each exposure is skipped, or it would wipe out the power just read.
      // Clamping comes before the cast: 300 becomes 255 and 0.5 becomes 1.
      if (p > 0) j.Layers.back().Exposure.LightPWM = uint8_t(std::clamp(p, 1.f, 255.f));
    }
  }
  if (j.Layers.empty()) return status::Fail(path + ": ResinGCodeData shows no layers");
  // `names` and j.Layers grow together, one entry per <Slice> line, so an index into one fits the
  // other.
  for (const std::string& n : names) {
    if (!(*zip)->Has(n)) return status::Fail(path + ": layer image " + n + " is missing");
  }
  // The metadata read here has no pixel size, so the first image sets it. PngLayers compares each
  // layer with this size when it is read.
  auto first = (*zip)->Read(names[0]);
  auto cfg =
      first ? png::DecodeConfig({reinterpret_cast<const uint8_t*>(first->data()), first->size()})
            : status::Result<png::Config>(std::unexpected(first.error()));
  if (!cfg) return status::Fail(path + ": the first layer image cannot be read");
  j.Width = cfg->Width;
  j.Height = cfg->Height;
  const double screenX = num("DisplayWidth"), screenY = num("DisplayHeight");
  // The stored size counts only when both sides are plausible. If either is missing or out of
  // range, both are derived from the pixel pitch, so that an image 1440 pixels wide gets 74.67.
  const bool own = screenX > 0 && screenY > 0 && screenX < 1e6 && screenY < 1e6;
  j.ScreenX = own ? float(screenX) : kPitchX * float(j.Width);
  j.ScreenY = own ? float(screenY) : kPitchY * float(j.Height);
  // The header's lift and retract values come from single layers: the last one stands for the
  // normal layers and the first for the bottom ones.
  const printjob::Layer& last = j.Layers.back();
  j.Normal.LiftHeight = j.Normal.RetractHeight = last.Exposure.LiftHeight;
  j.Normal.LiftSpeed = last.Exposure.LiftSpeed;
  j.Normal.RetractSpeed = last.Exposure.RetractSpeed;
  j.Bottom.LiftHeight = j.Bottom.RetractHeight = j.Layers.front().Exposure.LiftHeight;
  j.Bottom.LiftSpeed = j.Layers.front().Exposure.LiftSpeed;
  j.Bottom.RetractSpeed = j.Layers.front().Exposure.RetractSpeed;
  j.Huge = Preview(**zip, "Preview.png");
  // The moves come last, because the preview is still read from the archive and `last` refers into
  // j.Layers.
  return std::make_unique<PngLayers>(std::move(j), std::move(*zip), std::move(names));
}

}  // namespace pngzip::detail
