/*
 * Turns a print job into a Photon Workshop file and reads such a file back as a job. Write puts
 * down a provisional front (mark, header, preview, layer table), appends the encoded layers while
 * filling in their records, then overwrites the front with the finished records and commits. Open
 * goes the other way: it checks the tables, rebuilds the job from header and records, and returns
 * a source that keeps the file mapped and decodes a layer when asked for it. Both walk the same
 * field tables, so a layout change reaches both.
 */
#include "app/export/anycubic/anycubic.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "app/export/anycubic/layout.hpp"
#include "app/export/chitu/chitu.hpp"

namespace anycubic {

namespace {

using namespace detail;

constexpr uint32_t kHeaderAt = kMarkSize, kPreviewAt = kHeaderAt + kHeaderSize;
constexpr int64_t kPreviewW = 224, kPreviewH = 168;

// The byte-wise table of the reflected CRC-16 polynomial 0xA001; entry 1, for example, is 0xC0C1.
// As a function-local static it is built once, and C++ guards that first use between threads.
const std::array<uint16_t, 256>& table() {
  static const std::array<uint16_t, 256> t = [] {
    std::array<uint16_t, 256> a{};
    for (unsigned i = 0; i < 256; ++i) {
      uint16_t v = uint16_t(i);
      for (int k = 0; k < 8; ++k) v = (v & 1) ? uint16_t(v >> 1 ^ 0xA001) : uint16_t(v >> 1);
      a[i] = v;
    }
    return a;
  }();
  return t;
}

// The first byte holds the colour nibble and the top 4 of 12 run bits, the second the other 8.
// 4096 white pixels split into 4095 and 1: FF FF F0 01.
void putPw0(std::string& out, uint8_t nibble, size_t n) {
  // Black and white runs take two bytes and up to 4095 pixels; greys would take one byte and 15.
  for (; n > 0;) {
    const size_t k = std::min<size_t>(n, 4095);
    out.push_back(char(nibble << 4 | k >> 8));
    out.push_back(char(k & 0xFF));
    n -= k;
  }
}

class File : public printjob::Source {
 public:
  const printjob::Job& Header() const override { return job_; }
  status::Result<> LayerInto(size_t i, printjob::Grey& g) const override;

  // Owns the bytes the records' offsets point into, so it must live as long as the source.
  std::unique_ptr<binary::Mapped> map;
  printjob::Job job_;
  Format format = Format::Pws;
  unsigned planes = 1;
  std::vector<Record> records;
};

// When decoding fails midway, g already has the screen's size and is partly filled, so callers
// must check the result before using it.
status::Result<> File::LayerInto(size_t i, printjob::Grey& g) const {
  if (i >= records.size()) return std::unexpected(printjob::LayerError(i, "no such layer"));
  const size_t n = size_t(job_.Width * job_.Height);
  // Done before g is sized, so a record of a few bytes cannot cause a whole screen to be
  // allocated.
  if (uint64_t(records[i].length) * (format == Format::Pws ? 125 : 4095) < n * planes) {
    return std::unexpected(
        printjob::LayerError(i, "the image data ends before the screen is full"));
  }
  g.Width = job_.Width;
  g.Height = job_.Height;
  // Cleared for the bit planes, which are summed into it; nibble runs cover every pixel.
  if (format == Format::Pws) {
    g.Pix.assign(n, 0);
  } else {
    g.Pix.resize(n);
  }
  auto data = map->Bytes().subspan(records[i].offset, records[i].length);
  if (format == Format::Pws) {
    // The planes follow each other, each exactly one screen of runs.
    size_t at = 0, pixel = 0;
    for (unsigned p = 0; p < planes; ++p) {
      pixel = 0;
      while (pixel < n) {
        if (at >= data.size())
          return std::unexpected(
              printjob::LayerError(i, "the image data ends before the screen is full"));
        const uint8_t b = data[at++];
        // A run of 0 advances no pixel but still uses up a byte, so the loop ends.
        const size_t run = b & 0x7F;
        if (run > n - pixel)
          return std::unexpected(printjob::LayerError(i, "a run crosses the end of the screen"));
        if (b & 0x80) {
          for (size_t k = 0; k < run; ++k) ++g.Pix[pixel + k];
        }
        pixel += run;
      }
    }
    // Spreads the plane counts up to 255: with 4 planes, 1 gives 63, 2 gives 127 and 4 gives 255.
    // Zero is kept apart because 0 * step - 1 would wrap to 255.
    const unsigned step = 256 / planes;
    for (uint8_t& v : g.Pix) v = v == 0 ? 0 : uint8_t(v * step - 1);
    return {};
  }
  size_t at = 0, pixel = 0;
  while (pixel < n) {
    if (at >= data.size())
      return std::unexpected(
          printjob::LayerError(i, "the image data ends before the screen is full"));
    const uint8_t b = data[at++];
    // For nibbles 0 and F the low nibble starts a 12-bit run that the next byte completes: 05 A0
    // is 0x5A0, 1440 black pixels. Other greys are one byte with a run of up to 15.
    const uint8_t c = b >> 4;
    size_t run = b & 0x0F;
    if (c == 0 || c == 0xF) {
      if (at >= data.size())
        return std::unexpected(printjob::LayerError(i, "a run length is cut off"));
      run = run << 8 | data[at++];
    }
    if (run > n - pixel)
      return std::unexpected(printjob::LayerError(i, "a run crosses the end of the screen"));
    std::memset(g.Pix.data() + pixel, c << 4 | c, run);
    pixel += run;
  }
  // Exactly the two CRC bytes must remain, high byte first. The size test has to come first, as it
  // guards the reads of data[at] and data[at + 1].
  if (data.size() - at != 2 || Crc16(data.first(at)) != uint16_t(data[at] << 8 | data[at + 1])) {
    return std::unexpected(printjob::LayerError(i, "the layer's checksum is missing or wrong"));
  }
  return {};
}

}  // namespace

// The last step adds with carry, so ^ cannot replace the +: for the bytes 00 C8 the register ends
// as 0xC0C1, and 0xC100 + 0x5000 = 0x11100 is cut to 0x1100. Empty input gives 0.
uint16_t Crc16(std::span<const uint8_t> data) {
  const auto& t = table();
  uint16_t crc = 0;
  for (uint8_t b : data) crc = uint16_t(((crc << 8) & 0xFFFF) ^ t[((crc >> 8) ^ t[b]) & 0xFF]);
  return uint16_t((t[crc & 0xFF] * 0x100 + t[crc >> 8]) & 0xFFFF);
}

std::string EncodePw0(const printjob::Runs& runs) {
  std::string out;
  printjob::JoinRuns(
      runs, [](uint8_t grey) { return grey >= 128 ? 0xF : 0; },
      [&](int nibble, size_t n) { putPw0(out, uint8_t(nibble), n); });
  return out;
}

std::string EncodePw0(std::span<const uint8_t> pix) {
  printjob::Runs runs;
  printjob::RunsOf(pix, int64_t(pix.size()), 1, runs);
  return EncodePw0(runs);
}

// An empty job or screen fails before any file is created. Later failures return early and drop
// the output, which removes its temporary file.
status::Result<> Write(const printjob::Source& source, const std::string& path, Format format,
                       const printjob::WriteOptions& options) {
  const printjob::Job& j = source.Header();
  const size_t count = j.Layers.size();
  if (count == 0) return status::Fail("the job has no layers");
  if (j.Width <= 0 || j.Height <= 0) return status::Fail("the job has no screen size");
  const int64_t bottom = printjob::HeaderBottomLayers(j);
  bool override = false;
  for (size_t i = 0; i < count; ++i) {
    const printjob::Exposure& e = j.Layers[i].Exposure;
    const printjob::Exposure& scheme = int64_t(i) < bottom ? j.Bottom : j.Normal;
    // Lifts are compared with the normal scheme even for bottom layers, because the header stores
    // only that one.
    override |= e.LightOnTime != scheme.LightOnTime || e.LiftHeight != j.Normal.LiftHeight ||
                e.LiftSpeed != j.Normal.LiftSpeed;
  }
  // Table sizes follow from count, so all addresses are known before a layer is encoded. For 6
  // layers the table starts at 144 + 28 + 75264 = 75436 and the images at 75436 + 20 + 6 * 32 =
  // 75648.
  const uint32_t layerDefAt = kPreviewAt + kPreviewHeadSize + uint32_t(kPreviewW * kPreviewH * 2);
  const uint32_t imagesAt = layerDefAt + kLayerDefHeadSize + kRecordSize * uint32_t(count);
  std::vector<Record> records(count);
  std::vector<double> lit(count);

  // Runs twice, first with zeroed records and lit counts, then with the final ones. Both results
  // must have the same length, or the second would run into the layer data or leave a gap.
  auto front = [&] {
    binary::Bytes b;
    const Mark mark{TableName("ANYCUBIC"), 1, 4, kHeaderAt, kPreviewAt, layerDefAt, imagesAt};
    binary::Put<Mark>(kMark, mark, b);
    Header h;
    h.Name = "HEADER";
    h.Length = kHeaderSize - kNamedSize;
    h.PixelSizeUm = j.Width > 0 ? j.ScreenX / float(j.Width) * 1000 : 0;
    h.LayerHeight = j.LayerHeight;
    h.ExposureTime = j.Normal.LightOnTime;
    h.LightOffDelay = j.Normal.LightOffTime;
    h.BottomExposureTime = j.Bottom.LightOnTime;
    h.BottomLayerCount = float(bottom);
    h.LiftHeight = j.Normal.LiftHeight;
    h.LiftSpeed = j.Normal.LiftSpeed / 60;
    // Without a retract speed the lift speed stands in.
    h.RetractSpeed = (j.Normal.RetractSpeed > 0 ? j.Normal.RetractSpeed : j.Normal.LiftSpeed) / 60;
    h.VolumeMl = printjob::VolumeMl(j, lit);
    h.AntiAliasing = 1;
    h.ResolutionX = uint32_t(j.Width);
    h.ResolutionY = uint32_t(j.Height);
    h.WeightG = h.VolumeMl * 1.1f;
    h.PerLayerOverride = override ? 1 : 0;
    h.PrintTime = uint32_t(printjob::PrintTime(j));
    binary::Put<Header>(kHeader, h, b);
    const PreviewHead preview{"PREVIEW",
                              kPreviewHeadSize - kNamedSize + uint32_t(kPreviewW * kPreviewH * 2),
                              uint32_t(kPreviewW), 42, uint32_t(kPreviewH)};
    binary::Put<PreviewHead>(kPreviewHead, preview, b);
    const png::RGBA p = printjob::Scale(j.Tiny.Pix.empty() ? j.Huge : j.Tiny, kPreviewW, kPreviewH);
    for (size_t k = 0; k < p.Pix.size(); k += 4) {
      // Packs 5, 6 and 5 bits and drops alpha: 255, 128, 0 becomes 0xFC00.
      b.U16(uint16_t((p.Pix[k] >> 3) << 11 | (p.Pix[k + 1] >> 2) << 5 | (p.Pix[k + 2] >> 3)));
    }
    const LayerDefHead layerDef{"LAYERDEF",
                                kLayerDefHeadSize - kNamedSize + kRecordSize * uint32_t(count),
                                uint32_t(count)};
    binary::Put<LayerDefHead>(kLayerDefHead, layerDef, b);
    for (const Record& r : records) binary::Put<Record>(kRecord, r, b);
    return std::move(b.Str());
  };

  auto out = binary::OutFile::Create(path, options.Created);
  if (!out) return std::unexpected(out.error());
  STATUS_RETURN_IF_ERROR((*out)->Write(front()));
  // Encodes one layer and touches none of the records. The lit count travels to consume as four
  // bytes in front of the data; they never reach the file.
  auto produce = [&](size_t i) -> status::Result<std::string> {
    // Each worker's runs keep their storage from layer to layer.
    thread_local printjob::Runs runs;
    STATUS_RETURN_IF_ERROR(source.LayerRuns(i, runs));
    if (runs.Width != j.Width || runs.Height != j.Height) {
      return std::unexpected(printjob::LayerError(i, "image size differs from the screen"));
    }
    const uint32_t litCount = uint32_t(printjob::CountAtLeast(runs, 128));
    std::string data;
    if (format == Format::Pws) {
      data = chitu::EncodeRLE1(runs, 128);
    } else {
      data = EncodePw0(runs);
      const uint16_t crc = Crc16({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
      data.push_back(char(crc >> 8));
      data.push_back(char(crc));
    }
    std::string head(4, '\0');
    std::memcpy(head.data(), &litCount, 4);
    return head + data;
  };
  // Layers must arrive one at a time and in order, since each offset is the file's position just
  // before that layer is written.
  auto consume = [&](size_t i, std::string& bytes) -> status::Result<> {
    const printjob::Exposure& e = j.Layers[i].Exposure;
    Record& r = records[i];
    std::memcpy(&r.lit, bytes.data(), 4);
    lit[i] = r.lit;
    r.offset = uint32_t((*out)->Offset());
    r.length = uint32_t(bytes.size() - 4);
    r.lift = e.LiftHeight;
    r.speed = e.LiftSpeed / 60;
    r.exposure = e.LightOnTime;
    r.thickness = printjob::Thickness(j, i);
    STATUS_RETURN_IF_ERROR((*out)->Write(std::string_view(bytes).substr(4)));
    STATUS_RETURN_IF_ERROR(printjob::Report(options, i + 1, count));
    return {};
  };
  STATUS_RETURN_IF_ERROR(printjob::Ordered(count, options.Threads, produce, consume));
  // Has to precede Commit: until here the file holds zeroed records.
  STATUS_RETURN_IF_ERROR((*out)->WriteAt(0, front()));
  return (*out)->Commit();
}

// The format is the caller's word, not read from the file, and decides how LayerInto decodes.
status::Result<std::unique_ptr<printjob::Source>> Open(const std::string& path, Format format) {
  auto map = binary::Mapped::Open(path);
  if (!map) return std::unexpected(map.error());
  binary::View v((*map)->Bytes());
  Mark mark;
  binary::Get<Mark>(kMark, v, 0, mark);
  if (mark.Name != TableName("ANYCUBIC")) {
    return status::Fail(path + ": not a Photon Workshop file (its file mark differs)");
  }
  if (mark.Version != 1)
    return status::Fail(path + ": Photon Workshop version " + std::to_string(mark.Version) +
                        " is not supported; only version 1 is");
  Header h;
  binary::Get<Header>(kHeader, v, mark.HeaderAddress, h);
  LayerDefHead layerDef;
  binary::Get<LayerDefHead>(kLayerDefHead, v, mark.LayerDefAddress, layerDef);
  // A name can be intact while later fields are cut off and read as 0, so the header's full extent
  // is checked as well.
  if (h.Name != TableName("HEADER") || layerDef.Name != TableName("LAYERDEF") ||
      !v.Has(mark.HeaderAddress, kHeaderSize)) {
    return status::Fail(path + ": a table is missing or cut off");
  }
  auto f = std::make_unique<File>();
  f->format = format;
  printjob::Job& j = f->job_;
  j.LayerHeight = h.LayerHeight;
  j.Normal.LightOnTime = h.ExposureTime;
  j.Normal.LightOffTime = h.LightOffDelay;
  j.Bottom.LightOnTime = h.BottomExposureTime;
  j.Volume = h.VolumeMl;
  if (!std::isfinite(j.Volume) || j.Volume < 0) j.Volume = 0;
  j.PrintTime = float(h.PrintTime);
  j.Normal.LiftHeight = j.Bottom.LiftHeight = h.LiftHeight;
  j.Normal.LiftSpeed = j.Bottom.LiftSpeed = h.LiftSpeed * 60;
  j.Normal.RetractSpeed = j.Bottom.RetractSpeed = h.RetractSpeed * 60;
  j.Normal.RetractHeight = j.Bottom.RetractHeight = j.Normal.LiftHeight;
  j.Bottom.LightOffTime = j.Normal.LightOffTime;
  f->planes = h.AntiAliasing;
  j.Width = h.ResolutionX;
  j.Height = h.ResolutionY;
  // The pixel limit adds to the side limits: 20000 × 20000 passes those, but its 400 million
  // pixels exceed 2^28.
  if (j.Width < 1 || j.Height < 1 || j.Width > 65535 || j.Height > 65535 ||
      uint64_t(j.Width) * uint64_t(j.Height) > (1ULL << 28)) {
    return status::Fail(path + ": the screen size is out of range");
  }
  // Also keeps 256 / planes in LayerInto from dividing by zero. It runs before planes is set to 1
  // for pw0, so those headers must pass too.
  if (f->planes != 1 && f->planes != 2 && f->planes != 4 && f->planes != 8) {
    return status::Fail(path + ": the anti-aliasing plane count is not 1, 2, 4 or 8");
  }
  if (format == Format::Pw0) f->planes = 1;
  j.ScreenX = h.PixelSizeUm * float(j.Width) / 1000;
  j.ScreenY = h.PixelSizeUm * float(j.Height) / 1000;
  const uint32_t count = layerDef.Count;
  // 64 bits wide, since a 32-bit sum could wrap and seem to lie inside the file.
  const uint64_t recordsAt = uint64_t(mark.LayerDefAddress) + kLayerDefHeadSize;
  if (count == 0) return status::Fail(path + ": the file has no layers");
  if (!v.Has(recordsAt, uint64_t(count) * kRecordSize)) {
    return status::Fail(path + ": the layer table does not fit in the file");
  }
  const float bottom = h.BottomLayerCount;
  j.BottomCount = std::clamp<int64_t>(std::lround(std::isfinite(bottom) ? bottom : 0), 0, count);
  float z = 0;
  for (uint32_t i = 0; i < count; ++i) {
    Record r;
    binary::Get<Record>(kRecord, v, recordsAt + uint64_t(kRecordSize) * i, r);
    if (!v.Has(r.offset, r.length)) {
      return status::Fail(path + ": a layer's data lies outside the file (layer " +
                          std::to_string(i + 1) + ")");
    }
    // Old files leave the thickness 0: the nominal height stands in for it.
    z += r.thickness > 0 ? r.thickness : j.LayerHeight;
    // Z is the layer's top, the sum of the thicknesses so far. Light-off time and retract speed
    // are not in the record and stay the scheme's.
    printjob::Layer l{z, int64_t(i) < j.BottomCount ? j.Bottom : j.Normal};
    l.Exposure.LightOnTime = r.exposure;
    l.Exposure.LiftHeight = l.Exposure.RetractHeight = r.lift;
    l.Exposure.LiftSpeed = r.speed * 60;
    j.Layers.push_back(l);
    f->records.push_back(r);
  }
  PreviewHead preview;
  const uint32_t previewAt = mark.PreviewAddress;
  if (previewAt != 0) binary::Get<PreviewHead>(kPreviewHead, v, previewAt, preview);
  // A missing or unusable preview is no error; the job's small preview then stays unset.
  if (previewAt != 0 && preview.Name == TableName("PREVIEW")) {
    const uint32_t w = preview.Width, ph = preview.Height;
    const uint64_t pixelsAt = uint64_t(previewAt) + kPreviewHeadSize;
    if (w > 0 && ph > 0 && w <= 4096 && ph <= 4096 && v.Has(pixelsAt, uint64_t(w) * ph * 2)) {
      png::RGBA p{w, ph, {}};
      for (uint64_t k = 0; k < uint64_t(w) * ph; ++k) {
        const uint16_t c = v.U16(pixelsAt + 2 * k);
        p.Pix.insert(p.Pix.end(), {uint8_t((c >> 11) << 3), uint8_t(((c >> 5) & 0x3F) << 2),
                                   uint8_t((c & 0x1F) << 3), 255});
      }
      j.Tiny = std::move(p);
    }
  }
  // Only the pointer moves, not the mapping, so the offsets checked above still hold.
  f->map = std::move(*map);
  return f;
}

}  // namespace anycubic
