// NovaMaker cws: slice.conf, "<name>.gcode" (parameter comments, then relative moves and
// ";<Slice> n" / ";<Delay> ms" per layer), layers "<name>%04d.png".
#include <algorithm>
#include <cmath>

#include "app/export/pngzip/kinds.hpp"
#include "app/export/pngzip/text.hpp"

namespace pngzip::detail {

namespace {

constexpr char kName[] = "lumenvat";  // a base name must not end in a digit

// Widens to double before scaling, so the product is not rounded to float precision before lround
// picks the nearest whole millisecond: 2.5 s becomes "2500".
std::string ms(float seconds) { return std::to_string(std::lround(double(seconds) * 1000)); }

// Pads the key to 24 characters so the equals signs line up. The max keeps a longer key whole,
// since resize alone would cut it.
std::string conf(const std::string& key, const std::string& value) {
  std::string k = key;
  k.resize(std::max<size_t>(k.size(), 24), ' ');
  return k + "= " + value + "\n";
}

// OpenCWS looks these parameters up by key after trimming the padding, so a key reworded here must
// be reworded there too.
std::string param(const std::string& key, const std::string& value) {
  std::string k = key;
  k.resize(std::max<size_t>(k.size(), 24), ' ');
  return ";(" + k + "= " + value + " )\n";
}

// The highest index is count - 1, so 10000 layers still fit four digits (9999) and 10001 need
// five. The count must be at least 1, or the subtraction wraps; WriteCWS returns early on an empty
// job.
int digitsFor(size_t count) { return std::max(4, int(std::to_string(count - 1).size())); }

}  // namespace

// Writes the settings twice, into slice.conf and into the G-code's parameter comments. OpenCWS
// reads back only the G-code, so a value that must survive a round trip has to be there.
status::Result<> WriteCWS(const printjob::Source& source, const std::string& path,
                          const printjob::WriteOptions& options) {
  const printjob::Job& j = source.Header();
  const size_t count = j.Layers.size();
  if (count == 0) return status::Fail("the job has no layers");
  const int64_t bottom = printjob::HeaderBottomLayers(j);
  // An unknown screen size gives a density of 0 instead of a division by zero, and OpenCWS turns
  // that 0 back into a size of 0.
  const float ppmX = j.ScreenX > 0 ? float(j.Width) / j.ScreenX : 0;
  const float ppmY = j.ScreenY > 0 ? float(j.Height) / j.ScreenY : 0;
  const float retract = j.Normal.RetractSpeed > 0 ? j.Normal.RetractSpeed : j.Normal.LiftSpeed;
  std::string c = "# conf version 1.0\n";
  c += conf("xppm", Num(ppmX)) + conf("yppm", Num(ppmY));
  c += conf("xres", std::to_string(j.Width)) + conf("yres", std::to_string(j.Height));
  c += conf("thickness", Num(j.LayerHeight)) + conf("layers_num", std::to_string(count));
  c += conf("head_layers_num", std::to_string(bottom));
  c += conf("layers_expo_ms", ms(j.Normal.LightOnTime)) +
       conf("head_layers_expo_ms", ms(j.Bottom.LightOnTime));
  c += conf("wait_before_expo_ms", ms(j.Normal.LightOffTime)) +
       conf("lift_distance", Num(j.Normal.LiftHeight));
  c += conf("lift_up_speed", Num(j.Normal.LiftSpeed)) + conf("lift_down_speed", Num(retract));
  c += conf("lift_when_finished", "80");

  std::string g = ";(****Build and Slicing Parameters****)\n";
  g += param("Pix per mm X", Num(ppmX) + " px/mm") + param("Pix per mm Y", Num(ppmY) + " px/mm");
  g += param("X Resolution", std::to_string(j.Width)) +
       param("Y Resolution", std::to_string(j.Height));
  g += param("Layer Thickness", Num(j.LayerHeight) + " mm");
  g += param("Layer Time", ms(j.Normal.LightOnTime) + " ms");
  g += param("Render Outlines", "False") + param("Outline Width Inset", "2") +
       param("Outline Width Outset", "0");
  g += param("Bottom Layers Time", ms(j.Bottom.LightOnTime) + " ms");
  g += param("Number of Bottom Layers", std::to_string(bottom));
  g += param("Blanking Layer Time", ms(j.Normal.LightOffTime) + " ms");
  g += param("Build Direction", "Bottom_Up") +
       param("Lift Distance", Num(j.Normal.LiftHeight) + " mm");
  g += param("Slide/Tilt Value", "0") + param("Use Mainlift GCode Tab", "False");
  g += param("Anti Aliasing", "True") + param("Anti Aliasing Value", "2");
  g += param("Z Lift Feed Rate", Num(j.Normal.LiftSpeed) + " mm/min");
  g += param("Z Bottom Lift Feed Rate", Num(j.Bottom.LiftSpeed) + " mm/min");
  g += param("Z Lift Retract Rate", Num(retract) + " mm/min");
  g += param("Flip X", "False") + param("Flip Y", "False");
  g += ";Number of Slices = " + std::to_string(count) + "\n";
  g += ";(****Machine Configuration ******)\n";
  g += param("Platform X Size", Num(j.ScreenX) + "mm") +
       param("Platform Y Size", Num(j.ScreenY) + "mm");
  g += param("Platform Z Size", "150mm") + param("Machine Type", "UV_LCD");
  g += "\nG28\nG21 ;Set units to be mm\nG91 ;Relative Positioning\nM17 ;Enable motors\n";
  // Each layer: lift and come back down to its height, wait, then show and expose its image.
  for (size_t i = 0; i < count; ++i) {
    const printjob::Exposure& e = j.Layers[i].Exposure;
    const float r = e.RetractSpeed > 0 ? e.RetractSpeed : e.LiftSpeed;
    // The Blank marker tells OpenCWS that the next Z move is a lift, and S0 puts the light out
    // before the plate moves.
    g += ";<Slice> Blank\nM106 S0\n";
    g += "G1 Z" + Num(e.LiftHeight) + " F" + Num(e.LiftSpeed) + "\n";
    // Moves are relative, so the way down is shortened by the layer's thickness: a 5 mm lift and a
    // 0.05 mm layer give +5 then -4.95, a net rise of 0.05.
    g += "G1 Z" + Num(printjob::Thickness(j, i) - e.LiftHeight) + " F" + Num(r) + "\n";
    g += ";<Delay> " + ms(e.LightOffTime) + "\n";
    g += ";<Slice> " + std::to_string(i) + "\n";
    // A power of 0 is written as full power. S0 would leave the light off, and OpenCWS would then
    // take the exposure delay for a wait.
    g += "M106 S" + std::to_string(e.LightPWM == 0 ? 255 : e.LightPWM) + "\n";
    g += ";<Delay> " + ms(e.LightOnTime) + "\nM106 S0\n\n";
  }
  g += "M18 ;Disable Motors\nM106 S0\nG1 Z80\n;<Completed>\n";
  const int digits = digitsFor(count);
  // The images share the G-code entry's base name, which is how OpenCWS tells layer images from
  // other PNGs.
  return WriteArchive(
      source, path, {{std::string(kName) + ".gcode", g}, {"slice.conf", c}}, {},
      [digits](size_t i) { return kName + Padded(i, digits) + ".png"; }, options);
}

// The parameter comments give the job's general settings, then a walk over the body builds the
// layers with their own heights and exposures. The layer count comes from the slice markers, not
// from "Number of Slices".
status::Result<std::unique_ptr<printjob::Source>> OpenCWS(const std::string& path) {
  auto zip = ZipIn::Open(path);
  if (!zip) return std::unexpected(zip.error());
  std::string gcodeName;
  std::vector<std::string> pngs;
  for (const std::string& n : (*zip)->Names()) {
    if (n.ends_with(".gcode")) {
      // The G-code's name supplies the prefix of the layer images, so a second one would make the
      // choice ambiguous.
      if (!gcodeName.empty())
        return status::Fail(path + ": the archive holds more than one .gcode");
      gcodeName = n;
    } else if (n.ends_with(".png")) {
      pngs.push_back(n);
    }
  }
  if (gcodeName.empty()) return status::Fail(path + " is not a cws file: it has no .gcode entry");
  auto text = (*zip)->Read(gcodeName);
  if (!text) return std::unexpected(text.error());
  const std::string base = gcodeName.substr(0, gcodeName.size() - 6);
  std::map<std::string, std::string> p;
  for (std::string_view line : Lines(*text)) {
    line = Trim(line);
    if (!line.starts_with(";(") && !line.starts_with(";Number of Slices")) continue;
    // Both accepted prefixes have a second character, so line[1] exists. ";(X Resolution = 1440 )"
    // ends up as key "X Resolution" and value "1440"; section titles have no equals sign and drop
    // out. When a key repeats, emplace keeps its first value.
    line.remove_prefix(line[1] == '(' ? 2 : 1);
    if (line.ends_with(")")) line.remove_suffix(1);
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos)
      p.emplace(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
  }
  printjob::Job j;
  j.Width = int64_t(Get(p, "X Resolution"));
  j.Height = int64_t(Get(p, "Y Resolution"));
  if (j.Width < 1 || j.Height < 1 || j.Width > 65535 || j.Height > 65535) {
    return status::Fail(path + ": the .gcode gives no valid resolution");
  }
  const float ppmX = Get(p, "Pix per mm X"), ppmY = Get(p, "Pix per mm Y");
  j.ScreenX = ppmX > 0 ? float(j.Width) / ppmX : 0;
  j.ScreenY = ppmY > 0 ? float(j.Height) / ppmY : 0;
  j.LayerHeight = Get(p, "Layer Thickness");
  j.Normal.LightOnTime = Get(p, "Layer Time") / 1000;
  j.Bottom.LightOnTime = Get(p, "Bottom Layers Time") / 1000;
  // The parameters hold one wait, one lift distance and one retract rate, so normal and bottom
  // layers share them here.
  j.Normal.LightOffTime = j.Bottom.LightOffTime = Get(p, "Blanking Layer Time") / 1000;
  j.Normal.LiftHeight = j.Bottom.LiftHeight = Get(p, "Lift Distance");
  j.Normal.RetractHeight = j.Bottom.RetractHeight = j.Normal.LiftHeight;
  j.Normal.LiftSpeed = Get(p, "Z Lift Feed Rate");
  j.Bottom.LiftSpeed = Get(p, "Z Bottom Lift Feed Rate");
  j.Normal.RetractSpeed = j.Bottom.RetractSpeed = Get(p, "Z Lift Retract Rate");
  j.BottomCount = int64_t(Get(p, "Number of Bottom Layers"));
  // The body: relative moves add up to each layer's height; the delay after the light is
  // switched on is the exposure, the one before the image the light-off wait.
  std::vector<size_t> shown;
  // State carried from line to line: z is the running height, lastWait the latest delay not
  // credited to an exposure, and moves counts Z moves since the last Blank. e starts from the
  // normal settings and keeps its lift and speeds until a later move changes them.
  float z = 0, lastWait = 0;
  int moves = 0;
  printjob::Exposure e = j.Normal;
  bool lightOn = false;
  for (std::string_view line : Lines(*text)) {
    line = Trim(line);
    if (line.starts_with(";<Slice> ")) {
      const std::string_view what = line.substr(9);
      if (what == "Blank") {
        moves = 0;
        continue;
      }
      // A negative number counts as slice 0, so it cannot turn into a huge index.
      shown.push_back(size_t(ParseNum(what, -1) < 0 ? 0 : ParseNum(what)));
      e.LightOffTime = lastWait;
      // The moves and the wait come before this marker, so they are already in z and e. Light
      // power and exposure time come after it and are patched into the layer just added.
      j.Layers.push_back({z, e});
    } else if (line.starts_with("G1 Z")) {
      const float d = ParseNum(line.substr(4));
      const size_t f = line.find(" F");
      const float speed = f == std::string_view::npos ? 0 : ParseNum(line.substr(f + 2));
      z += d;
      // The first move after Blank is the lift, and later ones set only the retract speed. The
      // retract height is taken as the lift height, not the slightly shorter way down.
      if (moves++ == 0) {
        e.LiftHeight = e.RetractHeight = d;
        e.LiftSpeed = speed;
      } else {
        e.RetractSpeed = speed;
      }
    } else if (line.starts_with(";<Delay> ")) {
      const float s = ParseNum(line.substr(9)) / 1000;
      // With the light on, a delay is the last layer's exposure; otherwise it is kept for the next
      // layer.
      if (lightOn && !j.Layers.empty()) {
        j.Layers.back().Exposure.LightOnTime = s;
      } else {
        lastWait = s;
      }
    } else if (line.starts_with("M106 S")) {
      const float pwm = ParseNum(line.substr(6));
      lightOn = pwm > 0;
      // Clamping to at least 1 keeps a fractional power such as 0.4 from being truncated to 0,
      // which WriteCWS would write as full power.
      if (lightOn && !j.Layers.empty())
        j.Layers.back().Exposure.LightPWM = uint8_t(std::clamp(pwm, 1.f, 255.f));
    } else if (line.starts_with("M18")) {
      break;  // the final lift is not a layer
    }
  }
  if (j.Layers.empty()) return status::Fail(path + ": the .gcode shows no layers");
  // Images are numbered from 0 after the base name, zero-padded to one width.
  std::map<size_t, std::string> byIndex;
  for (const std::string& n : pngs) {
    if (!n.starts_with(base)) continue;
    // Drops the base name and the four characters of ".png", leaving "0007" of "lumenvat0007.png".
    const std::string digits = n.substr(base.size(), n.size() - base.size() - 4);
    // Nine digits at most keep stoul within an unsigned long even where that has 32 bits. Names
    // with anything but digits left are passed over.
    if (digits.empty() || digits.size() > 9 || !std::ranges::all_of(digits, ::isdigit)) continue;
    // Keyed by value, so the padding width does not matter; if two names give the same number, the
    // later one wins.
    byIndex[size_t(std::stoul(digits))] = n;
  }
  std::vector<std::string> names;
  // Follows the order in which the body shows the slices, giving one name per layer. A slice shown
  // twice uses its image twice, and images never shown are ignored.
  for (size_t k : shown) {
    auto it = byIndex.find(k);
    if (it == byIndex.end())
      return status::Fail(path + ": the image of slice " + std::to_string(k) + " is missing");
    names.push_back(it->second);
  }
  return std::make_unique<PngLayers>(std::move(j), std::move(*zip), std::move(names));
}

}  // namespace pngzip::detail
