// The UVJ archive: "config.json", "slice/%08d.png" layers, "preview/huge.png" and
// "preview/tiny.png".
#include <cmath>

#include "app/export/pngzip/kinds.hpp"
#include "app/jsonio/jsonio.hpp"
#include "app/jsonio/writer.hpp"

namespace pngzip::detail {

namespace {

// The caller opens and closes the object, so "Bottom" can add Count and Transition behind these
// fields. Zero LightPWM, RetractHeight and RetractSpeed are left out; on reading, an absent power
// becomes 255 and the absent retract values become 0.
status::Result<> writeExposure(jsonio::Writer& w, const printjob::Exposure& e) {
  w.Key("LightOnTime");
  STATUS_RETURN_IF_ERROR(w.Float32(e.LightOnTime));
  w.Key("LightOffTime");
  STATUS_RETURN_IF_ERROR(w.Float32(e.LightOffTime));
  if (e.LightPWM != 0) {
    w.Key("LightPWM");
    w.Uint(e.LightPWM);
  }
  w.Key("LiftHeight");
  STATUS_RETURN_IF_ERROR(w.Float32(e.LiftHeight));
  w.Key("LiftSpeed");
  STATUS_RETURN_IF_ERROR(w.Float32(e.LiftSpeed));
  if (e.RetractHeight != 0) {
    w.Key("RetractHeight");
    STATUS_RETURN_IF_ERROR(w.Float32(e.RetractHeight));
  }
  if (e.RetractSpeed != 0) {
    w.Key("RetractSpeed");
    STATUS_RETURN_IF_ERROR(w.Float32(e.RetractSpeed));
  }
  return {};
}

using jsonio::Json;

// Keys are matched exactly, else ignoring ASCII case, as other UVJ readers do.
const Json* key(const Json& object, std::string_view name) {
  // The object test lets callers pass any node: a "Size" that is an array behaves like one without
  // the wanted key.
  return object.is_object() ? jsonio::detail::FindKey(object, name) : nullptr;
}

// A value of another type counts as absent. A width given as the string "1440" therefore reads as
// 0, which OpenUVJ refuses.
double number(const Json& object, std::string_view name, double fallback = 0) {
  const Json* v = key(object, name);
  return v && v->is_number() ? v->get<double>() : fallback;
}

// A missing or zero LightPWM means full power: the archives of the plate conversion never
// write it.
printjob::Exposure readExposure(const Json& o) {
  printjob::Exposure e;
  e.LightOnTime = float(number(o, "LightOnTime"));
  e.LightOffTime = float(number(o, "LightOffTime"));
  const double pwm = number(o, "LightPWM");
  // The range is tested before the cast because an out-of-range double has no defined uint8_t
  // value. 127.9 becomes 127, while 0.5 and 300 both become 255.
  e.LightPWM = pwm >= 1 && pwm <= 255 ? uint8_t(pwm) : 255;
  e.LiftHeight = float(number(o, "LiftHeight"));
  e.LiftSpeed = float(number(o, "LiftSpeed"));
  e.RetractHeight = float(number(o, "RetractHeight"));
  e.RetractSpeed = float(number(o, "RetractSpeed"));
  return e;
}

// A `t` of 0 gives `a` and 1 gives `b`.
float mix(float a, float b, double t) { return float(a + (b - a) * t); }

}  // namespace

// Each Key must be followed by its value or a nested Begin, and each Begin by its End. An early
// error return drops the unfinished text. The layer count goes out both as Size.Layers and as the
// length of the list; OpenUVJ refuses an archive where the two differ.
status::Result<std::string> UVJConfigText(const printjob::Job& job) {
  jsonio::Writer w(jsonio::Style::Pretty);
  w.BeginObject();
  w.Key("Properties");
  w.BeginObject();
  w.Key("Size");
  w.BeginObject();
  w.Key("X");
  w.Int(job.Width);
  w.Key("Y");
  w.Int(job.Height);
  w.Key("Millimeter");
  w.BeginObject();
  w.Key("X");
  STATUS_RETURN_IF_ERROR(w.Float32(job.ScreenX));
  w.Key("Y");
  STATUS_RETURN_IF_ERROR(w.Float32(job.ScreenY));
  w.EndObject();
  w.Key("Layers");
  w.Int(int64_t(job.Layers.size()));
  w.Key("LayerHeight");
  STATUS_RETURN_IF_ERROR(w.Float32(job.LayerHeight));
  w.EndObject();
  w.Key("Exposure");
  w.BeginObject();
  STATUS_RETURN_IF_ERROR(writeExposure(w, job.Normal));
  w.EndObject();
  w.Key("Bottom");
  w.BeginObject();
  STATUS_RETURN_IF_ERROR(writeExposure(w, job.Bottom));
  w.Key("Count");
  w.Int(job.BottomCount);
  w.Key("Transition");
  w.Int(job.Transition);
  w.EndObject();
  w.EndObject();
  w.Key("Layers");
  w.BeginArray();
  // Each layer carries its own height and exposure, so a reader need not work out the bottom and
  // transition layers.
  for (const printjob::Layer& l : job.Layers) {
    w.Element();
    w.BeginObject();
    w.Key("Z");
    STATUS_RETURN_IF_ERROR(w.Float32(l.Z));
    w.Key("Exposure");
    w.BeginObject();
    STATUS_RETURN_IF_ERROR(writeExposure(w, l.Exposure));
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.Take();
}

// Checks the header, fills job.Layers, confirms that each image exists and then hands the open
// archive to PngLayers. No layer image is decoded here; a wrong pixel size only shows when that
// layer is read.
status::Result<std::unique_ptr<printjob::Source>> OpenUVJ(const std::string& path) {
  auto zip = ZipIn::Open(path);
  if (!zip) return std::unexpected(zip.error());
  auto text = (*zip)->Read("config.json");
  if (!text) return status::Fail(path + " is not a UVJ archive: it has no config.json");
  auto parsed = jsonio::Parse(*text);
  if (!parsed) return status::Fail(path + ": config.json is not valid JSON");
  const Json* props = key(*parsed, "Properties");
  const Json* size = props ? key(*props, "Size") : nullptr;
  if (!size) return status::Fail(path + ": config.json has no Properties.Size");
  printjob::Job job;
  const double w = number(*size, "X"), h = number(*size, "Y"), layers = number(*size, "Layers");
  // The range is tested in positive form and negated, so a missing side, read as 0, fails along
  // with anything that does not compare. It has to precede the integer casts below.
  if (!(w >= 1 && w <= 65535 && h >= 1 && h <= 65535)) {
    return status::Fail(path + ": the screen size in config.json is not 1 to 65535 pixels a side");
  }
  // The upper limit keeps layer numbers within the eight digits of the file names and bounds the
  // loops below. A fraction passes and is cut: 2.5 gives two layers.
  if (!(layers >= 1 && layers < 1e8)) {
    return status::Fail(path + ": the layer count in config.json is not 1 to 99999999");
  }
  job.Width = int64_t(w);
  job.Height = int64_t(h);
  const size_t count = size_t(layers);
  if (const Json* mm = key(*size, "Millimeter")) {
    job.ScreenX = float(number(*mm, "X"));
    job.ScreenY = float(number(*mm, "Y"));
  }
  job.LayerHeight = float(number(*size, "LayerHeight"));
  if (const Json* e = key(*props, "Exposure")) job.Normal = readExposure(*e);
  if (const Json* b = key(*props, "Bottom")) {
    job.Bottom = readExposure(*b);
    job.BottomCount = int64_t(std::max(0.0, number(*b, "Count")));
    job.Transition = int64_t(std::max(0.0, number(*b, "Transition")));
  }
  const Json* list = key(*parsed, "Layers");
  if (list && list->is_array() && !list->empty()) {
    // Image names are built from `count`, so a list of another length would leave layers without
    // images or images without layers.
    if (list->size() != count) {
      return status::Fail(path + ": config.json lists " + std::to_string(list->size()) +
                          " layers but its size says " + std::to_string(count));
    }
    for (const Json& l : *list) {
      const Json* e = key(l, "Exposure");
      // Only a layer with no Exposure at all takes the normal one. Fields missing from an Exposure
      // that is present read as 0, or 255 for the power, not as the normal values.
      job.Layers.push_back({float(number(l, "Z")), e ? readExposure(*e) : job.Normal});
    }
  } else {
    // Without a list, heights follow the nominal one and the transition layers step from the
    // bottom exposure towards the normal one.
    for (size_t i = 0; i < count; ++i) {
      // The height is the top of the layer, hence i + 1: at 0.05 the first layer is at 0.05 and
      // the tenth at 0.5. Multiplying in double avoids the drift of a running float sum.
      printjob::Layer l{float(double(job.LayerHeight) * double(i + 1)), job.Normal};
      const int64_t n = int64_t(i);
      if (n < job.BottomCount) {
        l.Exposure = job.Bottom;
      } else if (n < job.BottomCount + job.Transition) {
        // Dividing by Transition + 1 keeps the steps strictly between both exposures. With
        // BottomCount 4, Transition 3, 30 s bottom and 2 s normal, layers 4, 5 and 6 get t = 0.25,
        // 0.5 and 0.75, so 23, 16 and 9 s. The other fields stay normal.
        const double t = double(n - job.BottomCount + 1) / double(job.Transition + 1);
        l.Exposure.LightOnTime = mix(job.Bottom.LightOnTime, job.Normal.LightOnTime, t);
      }
      job.Layers.push_back(l);
    }
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    names.push_back("slice/" + Padded(i, 8) + ".png");
    // Checking at opening reports a missing image before any layer is asked for.
    if (!(*zip)->Has(names.back()))
      return status::Fail(path + ": layer image " + names.back() + " is missing");
  }
  // Previews are optional: one that is missing or unreadable becomes an empty image. They must be
  // read before the archive is moved away below.
  job.Huge = Preview(**zip, "preview/huge.png");
  job.Tiny = Preview(**zip, "preview/tiny.png");
  return std::make_unique<PngLayers>(std::move(job), std::move(*zip), std::move(names));
}

// The config text is made first, so a value that cannot be written fails before the output file is
// created. The layer names must match those OpenUVJ builds.
status::Result<> WriteUVJ(const printjob::Source& source, const std::string& path,
                          const printjob::WriteOptions& options) {
  auto config = UVJConfigText(source.Header());
  if (!config) return std::unexpected(config.error());
  std::vector<std::pair<std::string, png::RGBA>> previews;
  if (!source.Header().Huge.Pix.empty())
    previews.emplace_back("preview/huge.png", source.Header().Huge);
  if (!source.Header().Tiny.Pix.empty())
    previews.emplace_back("preview/tiny.png", source.Header().Tiny);
  return WriteArchive(
      source, path, {{"config.json", *config}}, previews,
      [](size_t i) { return "slice/" + Padded(i, 8) + ".png"; }, options);
}

}  // namespace pngzip::detail
