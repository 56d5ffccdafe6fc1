#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "app/export/chitu/layout.hpp"

namespace chitu {

std::optional<Format> FormatOf(std::string_view key) {
  if (key == "cbddlp") return Format::Cbddlp;
  if (key == "photon") return Format::Photon;
  if (key == "ctb") return Format::Ctb;
  if (key == "phz") return Format::Phz;
  if (key == "fdg") return Format::Fdg;
  return std::nullopt;
}

namespace {

using namespace detail;

const char kMachineName[] = "LumenVat";

struct Plan {
  Plan(Format f, const printjob::Job& j) : format(f), job(j) {}
  Format format;
  const printjob::Job& job;
  unsigned levels = 1;
  uint32_t version = 2;
  uint32_t key = 0;
  uint32_t minutes = 0;
  std::string large, small;  // encoded previews
  std::vector<Record> records;
  float volume = 0;
  float printTime = 0;
  int64_t bottomLayers = 0;

  bool split() const {
    return format == Format::Cbddlp || format == Format::Photon || format == Format::Ctb;
  }
  bool ctb() const { return format == Format::Ctb; }
  size_t count() const { return job.Layers.size(); }
  float bedZ() const { return std::max(150.0f, job.Layers.empty() ? 0 : job.Layers.back().Z); }
  uint16_t pwm(const printjob::Exposure& e) const { return e.LightPWM == 0 ? 255 : e.LightPWM; }
};

// Lit thresholds of the anti-aliasing sets, set 0 the highest so a reader that ignores the
// other sets still gets the most conservative image.
std::vector<uint8_t> thresholds(unsigned levels) {
  std::vector<uint8_t> t;
  for (unsigned s = 0; s < levels; ++s) {
    t.push_back(uint8_t(std::clamp(std::lround(255.0 * (levels - s - 0.5) / levels), 1L, 255L)));
  }
  return t;
}

void previewBlock(binary::Bytes& b, int64_t w, int64_t h, const std::string& data) {
  const uint32_t at = uint32_t(b.Size());
  const Preview preview{uint32_t(w), uint32_t(h), at + binary::SizeOf<Preview>(kPreview),
                        uint32_t(data.size())};
  binary::Put<Preview>(kPreview, preview, b);
  b.Raw(data);
}

void record(binary::Bytes& b, Record r, uint32_t tableSize) {
  r.TableSize = tableSize;
  binary::Put<Record>(kRecord, r, b);
}

// Everything before the layer data: header, previews, parameters, machine name, layer table.
// Its size depends only on the job and the previews, so it is written once ahead of the layers
// and again, complete, after them.
std::string front(const Plan& p) {
  const printjob::Job& j = p.job;
  const binary::Table<Header> table = HeaderTable(p.format);
  Header h;
  binary::Bytes b;
  b.Zeros(binary::SizeOf(table));
  h.LargePreviewOffset = uint32_t(b.Size());
  previewBlock(b, kLargeW, kLargeH, p.large);
  h.SmallPreviewOffset = uint32_t(b.Size());
  previewBlock(b, kSmallW, kSmallH, p.small);

  h.Magic = p.format == Format::Phz   ? kMagicPhz
            : p.format == Format::Fdg ? kMagicFdg
            : p.ctb()                 ? kMagicCtb
                                      : kMagicCbddlp;
  h.Version = p.version;
  h.BedSizeX = j.ScreenX;
  h.BedSizeY = j.ScreenY;
  h.BedSizeZ = p.bedZ();
  h.TotalHeight = j.Layers.empty() ? 0 : j.Layers.back().Z;
  h.LayerHeight = j.LayerHeight;
  h.ExposureTime = j.Normal.LightOnTime;
  h.BottomExposureTime = j.Bottom.LightOnTime;
  h.LightOffDelay = h.LightOffDelayCopy = j.Normal.LightOffTime;
  h.BottomLayerCount = h.BottomLayerCountCopy = uint32_t(p.bottomLayers);
  h.ResolutionX = uint32_t(j.Width);
  h.ResolutionY = uint32_t(j.Height);
  h.LayerCount = uint32_t(p.count());
  h.PrintTime = uint32_t(p.printTime);
  h.ProjectorType = 1;
  h.AntiAliasLevel = p.levels;
  h.LightPWM = p.pwm(j.Normal);
  h.BottomLightPWM = p.pwm(j.Bottom);
  h.EncryptionKey = p.key;
  h.EncryptionMode = p.format == Format::Phz ? 0x1C : p.format == Format::Fdg ? 0x4C : 0;
  h.BottomLiftHeight = j.Bottom.LiftHeight;
  h.BottomLiftSpeed = j.Bottom.LiftSpeed;
  h.LiftHeight = j.Normal.LiftHeight;
  h.LiftSpeed = j.Normal.LiftSpeed;
  h.RetractSpeed = j.Normal.RetractSpeed > 0 ? j.Normal.RetractSpeed : j.Normal.LiftSpeed;
  h.VolumeMl = p.volume;
  h.WeightG = p.volume * 1.1f;  // at a typical resin density
  h.BottomLightOffDelay = j.Bottom.LightOffTime;
  h.MachineNameSize = uint32_t(sizeof kMachineName - 1);
  h.AntiAliasFlags = 0x2000000F;
  h.ModifiedTimestamp = p.minutes;
  h.AntiAliasLevelInfo = 1;
  h.SoftwareVersion = 0x01060300;

  if (p.split() && p.version >= 2) {
    h.PrintParamsOffset = uint32_t(b.Size());
    h.PrintParamsSize = binary::SizeOf<Header>(kPrintParams);
    binary::Put<Header>(kPrintParams, h, b);
  }
  if (p.ctb()) {
    h.SlicerInfoOffset = uint32_t(b.Size());
    h.SlicerInfoSize = binary::SizeOf<Header>(kSlicerInfo);
    h.MachineNameOffset = h.SlicerInfoOffset + h.SlicerInfoSize;
    binary::Put<Header>(kSlicerInfo, h, b);
    b.Raw(kMachineName);
  } else if (!p.split()) {
    h.MachineNameOffset = uint32_t(b.Size());
    b.Raw(kMachineName);
  }
  h.LayerTableOffset = uint32_t(b.Size());
  const uint32_t tableSize = p.ctb() ? kLayerBlockSize : p.format == Format::Phz ? kRecordSize : 0;
  for (const Record& r : p.records) record(b, r, tableSize);

  binary::Bytes head;
  binary::Put(table, h, head);
  std::string& s = b.Str();
  std::memcpy(s.data(), head.Str().data(), head.Size());
  return std::move(s);
}

// The per-layer block of ctb v3: the record again, then the layer's own lift and power.
std::string layerBlock(const Record& r, const printjob::Exposure& e) {
  binary::Bytes b;
  record(b, r, kLayerBlockSize);
  const LayerBlock block{kLayerBlockSize + r.Length, e.LiftHeight, e.LiftSpeed,
                         e.RetractSpeed > 0 ? e.RetractSpeed : e.LiftSpeed,
                         float(e.LightPWM == 0 ? 255 : e.LightPWM)};
  binary::Put<LayerBlock>(kLayerBlock, block, b);
  return std::move(b.Str());
}

}  // namespace

status::Result<> Write(const printjob::Source& source, const std::string& path, Format format,
                       const printjob::WriteOptions& options) {
  const printjob::Job& j = source.Header();
  if (j.Layers.empty()) return status::Fail("the job has no layers");
  if (j.Width <= 0 || j.Height <= 0 || j.Width > 65535 || j.Height > 65535) {
    return status::Fail("the screen size is not 1 to 65535 pixels a side");
  }
  Plan p(format, j);
  p.levels = format == Format::Cbddlp ? 4 : 1;
  p.version = format == Format::Photon ? 1 : format == Format::Ctb ? 3 : 2;
  p.key = format == Format::Ctb || format == Format::Fdg ? (options.Key ? options.Key : 1) : 0;
  const uint64_t now = options.Timestamp
                           ? options.Timestamp
                           : uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  p.minutes = uint32_t(now / 60);
  p.large = EncodeRGB15(printjob::Scale(j.Huge, kLargeW, kLargeH));
  p.small = EncodeRGB15(printjob::Scale(j.Tiny.Pix.empty() ? j.Huge : j.Tiny, kSmallW, kSmallH));
  p.records.resize(p.levels * p.count());
  p.printTime = printjob::PrintTime(j);
  p.bottomLayers = printjob::HeaderBottomLayers(j);

  auto out = binary::OutFile::Create(path, options.Created);
  if (!out) return std::unexpected(out.error());
  STATUS_RETURN_IF_ERROR((*out)->Write(front(p)));

  const std::vector<uint8_t> thr = thresholds(p.levels);
  std::vector<double> lit(p.count());
  // A produced layer is its lit pixel sum (8 bytes), the length of each set's data (4 bytes
  // each), then the data of the sets one after the other.
  auto produce = [&](size_t i) -> status::Result<std::string> {
    // Each worker's runs keep their storage from layer to layer.
    thread_local printjob::Runs runs;
    STATUS_RETURN_IF_ERROR(source.LayerRuns(i, runs));
    if (runs.Width != j.Width || runs.Height != j.Height) {
      return std::unexpected(printjob::LayerError(i, "image size differs from the screen"));
    }
    const double l = printjob::LitPixels(runs);
    std::vector<std::string> sets = format == Format::Ctb ? std::vector{EncodeRLE7(runs)}
                                    : format == Format::Phz || format == Format::Fdg
                                        ? std::vector{EncodeRLE7a(runs)}
                                        : EncodeRLE1Levels(runs, thr);
    // Made once at its full size: each copy of a layer's data costs as much as encoding it.
    size_t size = 8 + 4 * p.levels;
    for (const std::string& data : sets) size += data.size();
    std::string out;
    out.reserve(size);
    out.append(reinterpret_cast<const char*>(&l), 8);
    for (const std::string& data : sets) {
      const uint32_t n = uint32_t(data.size());
      out.append(reinterpret_cast<const char*>(&n), 4);
    }
    for (std::string& data : sets) {
      auto bytes = std::span(reinterpret_cast<uint8_t*>(data.data()), data.size());
      if (format == Format::Ctb) Crypt86(p.key, uint32_t(i), bytes);
      if (format == Format::Phz) Crypt9f(p.key, uint32_t(i), bytes);
      if (format == Format::Fdg) CryptFdg(p.key, uint32_t(i), bytes);
      out += data;
    }
    return out;
  };
  // Bit-run sets are the same for every threshold where a layer has no grey between them, and
  // for layers alike: such a set is written once and its records point at it (unencrypted
  // formats without per-layer blocks only). Each set of a 3840 × 2400 screen takes at least
  // 73728 bytes, 125 pixels a byte, so this is most of what keeps cbddlp small.
  const bool share = format == Format::Cbddlp || format == Format::Photon;
  std::vector<std::pair<std::string_view, uint64_t>> written;  // this layer's: data, offset
  std::vector<std::pair<std::string, uint64_t>> previous;      // the layer before's
  auto consume = [&](size_t i, std::string& bytes) -> status::Result<> {
    std::memcpy(&lit[i], bytes.data(), 8);
    size_t at = 8 + 4 * p.levels;
    written.clear();
    for (unsigned s = 0; s < p.levels; ++s) {
      uint32_t n;
      std::memcpy(&n, bytes.data() + 8 + 4 * s, 4);
      const std::string_view data = std::string_view(bytes).substr(at, n);
      at += n;
      const printjob::Layer& layer = j.Layers[i];
      Record& r = p.records[s * p.count() + i];
      r = {layer.Z, layer.Exposure.LightOnTime, layer.Exposure.LightOffTime, 0, n};
      if (share) {
        auto same = [&](const auto& blob) { return blob.first == data; };
        if (auto it = std::ranges::find_if(written, same); it != written.end()) {
          r.SetOffset(it->second);
          continue;
        }
        if (auto it = std::ranges::find_if(previous, same); it != previous.end()) {
          r.SetOffset(it->second);
          written.emplace_back(data, r.Offset());
          continue;
        }
      }
      if (p.ctb()) {
        r.SetOffset((*out)->Offset() + kLayerBlockSize);
        STATUS_RETURN_IF_ERROR((*out)->Write(layerBlock(r, layer.Exposure)));
      } else {
        r.SetOffset((*out)->Offset());
      }
      STATUS_RETURN_IF_ERROR((*out)->Write(data));
      if (share) written.emplace_back(data, r.Offset());
    }
    if (share) {
      previous.resize(written.size());
      for (size_t k = 0; k < written.size(); ++k) {
        previous[k].first.assign(written[k].first);
        previous[k].second = written[k].second;
      }
    }
    STATUS_RETURN_IF_ERROR(printjob::Report(options, i + 1, p.count()));
    return {};
  };
  STATUS_RETURN_IF_ERROR(printjob::Ordered(p.count(), options.Threads, produce, consume));
  p.volume = printjob::VolumeMl(j, lit);
  STATUS_RETURN_IF_ERROR((*out)->WriteAt(0, front(p)));
  return (*out)->Commit();
}

}  // namespace chitu
