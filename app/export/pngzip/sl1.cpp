// Prusa SL1: config.ini and prusaslicer.ini, layers "<jobDir>%05d.png", thumbnails.
#include <algorithm>
#include <ctime>

#include "app/export/pngzip/kinds.hpp"
#include "app/export/pngzip/text.hpp"
#include "app/png/decode.hpp"

namespace pngzip::detail {

namespace {
// Serves both as the jobDir value in config.ini and as the prefix of the layer names. OpenSL1
// finds layers by comparing the two, so they must stay equal.
constexpr char kJobDir[] = "lumenvat";
}

// Writes the settings twice, in config.ini and in the slicer's prusaslicer.ini, since OpenSL1
// takes times and counts from the first and the screen from the second.
status::Result<> WriteSL1(const printjob::Source& source, const std::string& path,
                          const printjob::WriteOptions& options) {
  const printjob::Job& j = source.Header();
  const size_t count = j.Layers.size();
  if (count == 0) return status::Fail("the job has no layers");
  // Layer names have a five-digit index and are read in name order; a sixth digit would sort
  // 100000 before 10001.
  if (count > 99999) return status::Fail("an SL1 file holds at most 99999 layers");
  // A job with one bottom layer is therefore written with 2, and reads back with two if it has
  // that many layers.
  const int64_t fade = std::clamp<int64_t>(printjob::HeaderBottomLayers(j), 2, 200);
  // Comes from the options when they set a time, so the same job can be written with the same
  // stamp. gmtime_r converts it to UTC whatever the local zone.
  const std::time_t now = std::time_t(Now(options));
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d at %H:%M:%S UTC", &utc);
  // Keys in byte order, as PrusaSlicer writes them.
  std::string config;
  config += "action = print\n";
  config += "expTime = " + Num(j.Normal.LightOnTime) + "\n";
  config += "expTimeFirst = " + Num(j.Bottom.LightOnTime) + "\n";
  config += std::string("fileCreationTimestamp = ") + stamp + "\n";
  config += std::string("jobDir = ") + kJobDir + "\n";
  config += "layerHeight = " + Num(j.LayerHeight) + "\n";
  config += "materialName = LumenVat\n";
  config += "numFade = " + std::to_string(fade) + "\n";
  // All layers count as fast and none as slow, so the two numbers add up to the layer count.
  config += "numFast = " + std::to_string(count) + "\n";
  config += "numSlow = 0\n";
  config += "printProfile = LumenVat\n";
  config += "printTime = " + Num(printjob::PrintTime(j)) + "\n";
  config += "printerModel = SL1\n";
  config += "printerProfile = LumenVat\n";
  config += "printerVariant = default\n";
  config += "prusaSlicerVersion = LumenVat\n";
  config += "usedMaterial = " + Num(printjob::VolumeMl(j, {})) + "\n";
  // The printer's profile names the long side X; a portrait panel shows images rotated.
  const bool portrait = j.Height >= j.Width;
  std::string ini;
  // In portrait the sides swap: a 23x37 job gets display_pixels_x 37 and display_pixels_y 23, and
  // the sizes in mm must swap with them. OpenSL1 reverses this using display_orientation.
  ini += "display_height = " + Num(portrait ? j.ScreenX : j.ScreenY) + "\n";
  // The layers are stored as the slicer drew them, unmirrored; a printer that mirrors what
  // this flag claims would print the part mirrored.
  ini += "display_mirror_x = 0\n";
  ini += "display_mirror_y = 0\n";
  ini += std::string("display_orientation = ") + (portrait ? "portrait" : "landscape") + "\n";
  ini += "display_pixels_x = " + std::to_string(portrait ? j.Height : j.Width) + "\n";
  ini += "display_pixels_y = " + std::to_string(portrait ? j.Width : j.Height) + "\n";
  ini += "display_width = " + Num(portrait ? j.ScreenY : j.ScreenX) + "\n";
  ini += "exposure_time = " + Num(j.Normal.LightOnTime) + "\n";
  ini += "faded_layers = " + std::to_string(fade) + "\n";
  ini += "initial_exposure_time = " + Num(j.Bottom.LightOnTime) + "\n";
  ini += "initial_layer_height = " + Num(j.Layers[0].Z) + "\n";
  ini += "layer_height = " + Num(j.LayerHeight) + "\n";
  ini += "max_print_height = 150\n";
  ini += "printer_model = SL1\n";
  ini += "printer_technology = SLA\n";
  ini += "printer_variant = default\n";
  // Both thumbnails are scaled from one picture, the large one when it has pixels.
  const png::RGBA& preview = j.Huge.Pix.empty() ? j.Tiny : j.Huge;
  return WriteArchive(
      source, path, {{"config.ini", config}, {"prusaslicer.ini", ini}},
      {{"thumbnail/thumbnail400x400.png", printjob::Scale(preview, 400, 400)},
       {"thumbnail/thumbnail800x480.png", printjob::Scale(preview, 800, 480)}},
      [](size_t i) { return kJobDir + Padded(i, 5) + ".png"; }, options);
}

// Finds the layers by name, takes the screen from the slicer's settings or the first image, and
// computes heights and exposures from the layer index.
status::Result<std::unique_ptr<printjob::Source>> OpenSL1(const std::string& path) {
  auto zip = ZipIn::Open(path);
  if (!zip) return std::unexpected(zip.error());
  auto config = (*zip)->Read("config.ini");
  if (!config) return status::Fail(path + " is not an SL1 file: it has no config.ini");
  const auto c = KeyValues(*config, "=");
  // This entry may be absent: it then reads as empty text, portrait is assumed and the screen size
  // comes from the first layer image.
  const auto ini = KeyValues((*zip)->Read("prusaslicer.ini").value_or(""), "=");
  const auto dir = c.find("jobDir");
  // An empty jobDir is refused because every name starts with the empty string, and thumbnails
  // would then be taken for layers.
  if (dir == c.end() || dir->second.empty())
    return status::Fail(path + ": config.ini names no jobDir");
  // The printer takes every PNG named after jobDir, in name order.
  std::vector<std::string> names;
  for (const std::string& n : (*zip)->Names()) {
    if (n.starts_with(dir->second) && n.ends_with(".png")) names.push_back(n);
  }
  // The position after sorting becomes the layer index, so names need zero-padded numbers to come
  // out in printing order.
  std::ranges::sort(names);
  if (names.empty()) return status::Fail(path + ": not enough layers");
  printjob::Job j;
  const bool portrait =
      ini.contains("display_orientation") ? ini.at("display_orientation") == "portrait" : true;
  const float px = Get(ini, "display_pixels_x"), py = Get(ini, "display_pixels_y");
  // Undoes the swap for portrait panels: pixels 37 and 23 become width 23 and height 37.
  j.Width = int64_t(portrait ? py : px);
  j.Height = int64_t(portrait ? px : py);
  j.ScreenX = portrait ? Get(ini, "display_height") : Get(ini, "display_width");
  j.ScreenY = portrait ? Get(ini, "display_width") : Get(ini, "display_height");
  if (j.Width <= 0 || j.Height <= 0) {
    // Without the slicer's settings the first layer tells the screen size.
    auto first = (*zip)->Read(names[0]);
    auto cfg =
        first ? png::DecodeConfig({reinterpret_cast<const uint8_t*>(first->data()), first->size()})
              : status::Result<png::Config>(std::unexpected(first.error()));
    if (!cfg) return status::Fail(path + ": the first layer image cannot be read");
    j.Width = cfg->Width;
    j.Height = cfg->Height;
  }
  j.LayerHeight = Get(c, "layerHeight");
  j.PrintTime = std::max(0.f, Get(c, "printTime"));
  j.Volume = std::max(0.f, Get(c, "usedMaterial"));
  j.Normal.LightOnTime = Get(c, "expTime");
  j.Bottom.LightOnTime = Get(c, "expTimeFirst");
  // Limited to the number of layers found: a numFade of 200 with 50 images gives 50.
  j.BottomCount = std::clamp<int64_t>(int64_t(Get(c, "numFade")), 0, int64_t(names.size()));
  for (size_t i = 0; i < names.size(); ++i) {
    // Heights are multiples of the layer height, so at 0.05 index 3 lies at 0.2; a job written
    // with uneven layers does not get its own heights back. With a BottomCount of 2, indices 0 and
    // 1 take the bottom exposure.
    j.Layers.push_back(
        {j.LayerHeight * float(i + 1), int64_t(i) < j.BottomCount ? j.Bottom : j.Normal});
  }
  j.Huge = Preview(**zip, "thumbnail/thumbnail800x480.png");
  j.Tiny = Preview(**zip, "thumbnail/thumbnail400x400.png");
  // The archive moves into the returned source for later layer reads, so the thumbnails have to be
  // read before this.
  return std::make_unique<PngLayers>(std::move(j), std::move(*zip), std::move(names));
}

}  // namespace pngzip::detail
