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

  bool split() const { return format == Format::Cbddlp || format == Format::Photon || format == Format::Ctb; }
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

void previewBlock(printjob::Bytes& b, int64_t w, int64_t h, const std::string& data) {
  const uint32_t at = uint32_t(b.Size());
  b.U32(uint32_t(w));
  b.U32(uint32_t(h));
  b.U32(at + kPreviewHeaderSize);
  b.U32(uint32_t(data.size()));
  b.Zeros(16);
  b.Raw(data);
}

void record(printjob::Bytes& b, const Record& r, uint32_t tableSize) {
  b.F32(r.Z);
  b.F32(r.Exposure);
  b.F32(r.LightOff);
  b.U32(uint32_t(r.Offset));
  b.U32(r.Length);
  b.U32(uint32_t(r.Offset >> 32));
  b.U32(tableSize);
  b.U32(0);
  b.U32(0);
}

// Everything before the layer data: header, previews, parameters, machine name, layer table.
// Its size depends only on the job and the previews, so it is written once ahead of the layers
// and again, complete, after them.
std::string front(const Plan& p) {
  const printjob::Job& j = p.job;
  printjob::Bytes b;
  b.Zeros(p.split() ? kSplitHeaderSize : kUnifiedHeaderSize);
  const uint32_t largeAt = uint32_t(b.Size());
  previewBlock(b, kLargeW, kLargeH, p.large);
  const uint32_t smallAt = uint32_t(b.Size());
  previewBlock(b, kSmallW, kSmallH, p.small);
  uint32_t paramsAt = 0, infoAt = 0, nameAt = 0;
  if (p.split() && p.version >= 2) {
    paramsAt = uint32_t(b.Size());
    b.F32(j.Bottom.LiftHeight);
    b.F32(j.Bottom.LiftSpeed);
    b.F32(j.Normal.LiftHeight);
    b.F32(j.Normal.LiftSpeed);
    b.F32(j.Normal.RetractSpeed > 0 ? j.Normal.RetractSpeed : j.Normal.LiftSpeed);
    b.F32(p.volume);
    b.F32(p.volume * 1.1f);  // g, at a typical resin density
    b.F32(0);
    b.F32(j.Bottom.LightOffTime);
    b.F32(j.Normal.LightOffTime);
    b.U32(uint32_t(p.bottomLayers));
    b.Zeros(16);
  }
  if (p.ctb()) {
    infoAt = uint32_t(b.Size());
    nameAt = infoAt + kSlicerInfoSize;
    b.Zeros(7 * 4);
    b.U32(nameAt);
    b.U32(uint32_t(sizeof kMachineName - 1));
    b.U32(0x2000000F);
    b.U32(p.minutes);
    b.U32(1);
    b.U32(0x01060300);
    b.F32(0);
    b.F32(0);
    b.Zeros(4 * 4);
    b.Raw(kMachineName);
  } else if (!p.split()) {
    nameAt = uint32_t(b.Size());
    b.Raw(kMachineName);
  }
  const uint32_t tableAt = uint32_t(b.Size());
  const uint32_t tableSize = p.ctb() ? kLayerBlockSize : p.format == Format::Phz ? kRecordSize : 0;
  for (const Record& r : p.records) record(b, r, tableSize);

  const float total = j.Layers.empty() ? 0 : j.Layers.back().Z;
  std::string& s = b.Str();
  printjob::Bytes h;
  if (p.split()) {
    h.U32(p.ctb() ? kMagicCtb : kMagicCbddlp);
    h.U32(p.version);
    h.F32(j.ScreenX);
    h.F32(j.ScreenY);
    h.F32(p.bedZ());
    h.Zeros(8);
    h.F32(total);
    h.F32(j.LayerHeight);
    h.F32(j.Normal.LightOnTime);
    h.F32(j.Bottom.LightOnTime);
    h.F32(j.Normal.LightOffTime);
    h.U32(uint32_t(p.bottomLayers));
    h.U32(uint32_t(j.Width));
    h.U32(uint32_t(j.Height));
    h.U32(largeAt);
    h.U32(tableAt);
    h.U32(uint32_t(p.count()));
    h.U32(smallAt);
    h.U32(uint32_t(p.printTime));
    h.U32(1);
    h.U32(paramsAt);
    h.U32(paramsAt ? kPrintParamsSize : 0);
    h.U32(p.levels);
    h.U16(p.pwm(j.Normal));
    h.U16(p.pwm(j.Bottom));
    h.U32(p.key);
    h.U32(infoAt);
    h.U32(infoAt ? kSlicerInfoSize : 0);
  } else if (p.format == Format::Phz) {
    h.U32(kMagicPhz);
    h.U32(2);
    h.F32(j.LayerHeight);
    h.F32(j.Normal.LightOnTime);
    h.F32(j.Bottom.LightOnTime);
    h.U32(uint32_t(p.bottomLayers));
    h.U32(uint32_t(j.Width));
    h.U32(uint32_t(j.Height));
    h.U32(largeAt);
    h.U32(tableAt);
    h.U32(uint32_t(p.count()));
    h.U32(smallAt);
    h.U32(uint32_t(p.printTime));
    h.U32(1);
    h.U32(1);
    h.U16(p.pwm(j.Normal));
    h.U16(p.pwm(j.Bottom));
    h.Zeros(8);
    h.F32(total);
    h.F32(j.ScreenX);
    h.F32(j.ScreenY);
    h.F32(p.bedZ());
    h.U32(p.key);
    h.F32(j.Bottom.LightOffTime);
    h.F32(j.Normal.LightOffTime);
    h.U32(uint32_t(p.bottomLayers));
    h.U32(0);
    h.F32(j.Bottom.LiftHeight);
    h.F32(j.Bottom.LiftSpeed);
    h.F32(j.Normal.LiftHeight);
    h.F32(j.Normal.LiftSpeed);
    h.F32(j.Normal.RetractSpeed > 0 ? j.Normal.RetractSpeed : j.Normal.LiftSpeed);
    h.F32(p.volume);
    h.F32(p.volume * 1.1f);
    h.F32(0);
    h.U32(0);
    h.U32(nameAt);
    h.U32(uint32_t(sizeof kMachineName - 1));
    h.Zeros(6 * 4);
    h.U32(0x1C);
    h.U32(p.minutes);
    h.U32(1);
    h.U32(0x01060300);
    h.Zeros(6 * 4);
  } else {
    h.U32(kMagicFdg);
    h.U32(2);
    h.U32(uint32_t(p.count()));
    h.U32(uint32_t(p.bottomLayers));
    h.U32(1);
    h.U32(uint32_t(p.bottomLayers));
    h.U32(uint32_t(j.Width));
    h.U32(uint32_t(j.Height));
    h.F32(j.LayerHeight);
    h.F32(j.Normal.LightOnTime);
    h.F32(j.Bottom.LightOnTime);
    h.U32(largeAt);
    h.U32(smallAt);
    h.U32(tableAt);
    h.U32(uint32_t(p.printTime));
    h.U32(1);
    h.U16(p.pwm(j.Normal));
    h.U16(p.pwm(j.Bottom));
    h.Zeros(8);
    h.F32(total);
    h.F32(j.ScreenX);
    h.F32(j.ScreenY);
    h.F32(p.bedZ());
    h.U32(p.key);
    h.U32(1);
    h.U32(0x4C);
    h.F32(p.volume);
    h.F32(p.volume * 1.1f);
    h.F32(0);
    h.U32(nameAt);
    h.U32(uint32_t(sizeof kMachineName - 1));
    h.F32(j.Bottom.LightOffTime);
    h.F32(j.Normal.LightOffTime);
    h.U32(0);
    h.F32(j.Bottom.LiftHeight);
    h.F32(j.Bottom.LiftSpeed);
    h.F32(j.Normal.LiftHeight);
    h.F32(j.Normal.LiftSpeed);
    h.F32(j.Normal.RetractSpeed > 0 ? j.Normal.RetractSpeed : j.Normal.LiftSpeed);
    h.Zeros(7 * 4);
    h.U32(p.minutes);
    h.U32(0x01060300);
    h.Zeros(6 * 4);
  }
  std::memcpy(s.data(), h.Str().data(), h.Size());
  return std::move(s);
}

// The per-layer block of ctb v3: the record again, then the layer's own lift and power.
std::string layerBlock(const Record& r, const printjob::Exposure& e) {
  printjob::Bytes b;
  record(b, r, kLayerBlockSize);
  b.U32(kLayerBlockSize + r.Length);
  b.F32(e.LiftHeight);
  b.F32(e.LiftSpeed);
  b.F32(0);
  b.F32(0);
  b.F32(e.RetractSpeed > 0 ? e.RetractSpeed : e.LiftSpeed);
  b.Zeros(5 * 4);
  b.F32(float(e.LightPWM == 0 ? 255 : e.LightPWM));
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
  const uint64_t now = options.Timestamp ? options.Timestamp
                                         : uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                                        .count());
  p.minutes = uint32_t(now / 60);
  p.large = EncodeRGB15(printjob::Scale(j.Huge, kLargeW, kLargeH));
  p.small = EncodeRGB15(printjob::Scale(j.Tiny.Pix.empty() ? j.Huge : j.Tiny, kSmallW, kSmallH));
  p.records.resize(p.levels * p.count());
  p.printTime = printjob::PrintTime(j);
  p.bottomLayers = printjob::HeaderBottomLayers(j);

  auto out = printjob::OutFile::Create(path, options.Created);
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
          r.Offset = it->second;
          continue;
        }
        if (auto it = std::ranges::find_if(previous, same); it != previous.end()) {
          r.Offset = it->second;
          written.emplace_back(data, r.Offset);
          continue;
        }
      }
      if (p.ctb()) {
        r.Offset = (*out)->Offset() + kLayerBlockSize;
        STATUS_RETURN_IF_ERROR((*out)->Write(layerBlock(r, layer.Exposure)));
      } else {
        r.Offset = (*out)->Offset();
      }
      STATUS_RETURN_IF_ERROR((*out)->Write(data));
      if (share) written.emplace_back(data, r.Offset);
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
