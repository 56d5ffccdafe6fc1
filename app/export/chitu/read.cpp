#include <cmath>
#include <vector>

#include "app/export/chitu/layout.hpp"

namespace chitu {

namespace {

using namespace detail;

class ChituFile : public printjob::Source {
 public:
  const printjob::Job& Header() const override { return job_; }
  status::Result<> LayerInto(size_t i, printjob::Grey& g) const override;

  std::unique_ptr<printjob::Mapped> map;
  printjob::Job job_;
  Format format = Format::Cbddlp;
  unsigned levels = 1;
  uint32_t key = 0;
  bool encrypted = false;
  std::vector<Record> records;  // levels × layers
};

status::Result<> ChituFile::LayerInto(size_t i, printjob::Grey& g) const {
  const size_t n = job_.Layers.size();
  if (i >= n) return std::unexpected(printjob::LayerError(i, "no such layer"));
  // Bit runs and byte runs cover at most 127 pixels a byte: data too short for the screen is
  // refused before a screen-sized image is made for it.
  if (format != Format::Ctb) {
    for (unsigned s = 0; s < levels; ++s) {
      if (uint64_t(records[s * n + i].Length) * 127 < uint64_t(job_.Width * job_.Height)) {
        return std::unexpected(printjob::LayerError(i, "the image data ends before the screen is full"));
      }
    }
  }
  g.Width = job_.Width;
  g.Height = job_.Height;
  // Cleared: the anti-aliasing sets are summed into it.
  g.Pix.assign(size_t(job_.Width * job_.Height), 0);
  for (unsigned s = 0; s < levels; ++s) {
    const Record& r = records[s * n + i];
    std::span<const uint8_t> data = map->Bytes().subspan(r.Offset, r.Length);
    std::vector<uint8_t> plain;
    if (encrypted) {
      plain.assign(data.begin(), data.end());
      if (format == Format::Ctb) Crypt86(key, uint32_t(i), plain);
      if (format == Format::Phz) Crypt9f(key, uint32_t(i), plain);
      if (format == Format::Fdg) CryptFdg(key, uint32_t(i), plain);
      data = plain;
    }
    status::Result<> r2 = format == Format::Ctb   ? DecodeRLE7(data, g.Pix)
                          : format == Format::Phz || format == Format::Fdg ? DecodeRLE7a(data, g.Pix)
                                                                           : DecodeRLE1(data, g.Pix, 1);
    if (!r2) return std::unexpected(printjob::LayerError(i, r2.error().message()));
  }
  if (format == Format::Cbddlp || format == Format::Photon) {
    const unsigned step = 256 / levels;
    for (uint8_t& v : g.Pix) v = v == 0 ? 0 : uint8_t(v * step - 1);
  }
  return {};
}

png::RGBA preview(printjob::View& v, uint32_t at) {
  if (at == 0 || !v.Has(at, kPreviewHeaderSize)) return {};
  const uint32_t w = v.U32(at), h = v.U32(at + 4), dataAt = v.U32(at + 8), len = v.U32(at + 12);
  if (!v.Has(dataAt, len)) return {};
  auto image = DecodeRGB15(v.Str(dataAt, len).empty()
                               ? std::span<const uint8_t>()
                               : std::span(reinterpret_cast<const uint8_t*>(v.Str(dataAt, len).data()), len),
                           w, h);
  return image ? std::move(*image) : png::RGBA{};
}

std::string name(const std::string& path, const char* what) { return path + ": " + what; }

}  // namespace

status::Result<std::unique_ptr<printjob::Source>> Open(const std::string& path, Format format) {
  auto map = printjob::Mapped::Open(path);
  if (!map) return std::unexpected(map.error());
  auto f = std::make_unique<ChituFile>();
  f->format = format;
  printjob::View v((*map)->Bytes());
  const uint32_t magic = v.U32(0);
  const bool split = format == Format::Cbddlp || format == Format::Photon || format == Format::Ctb;
  const bool fits = format == Format::Ctb   ? magic == kMagicCtb || magic == kMagicCtb4
                    : format == Format::Phz ? magic == kMagicPhz
                    : format == Format::Fdg ? magic == kMagicFdg
                                            : magic == kMagicCbddlp;
  if (!fits) return status::Fail(name(path, "not a file of this format (its magic number differs)"));
  if (!v.Has(0, split ? kSplitHeaderSize : kUnifiedHeaderSize)) {
    return status::Fail(name(path, "the header is cut off"));
  }
  printjob::Job& j = f->job_;
  const uint32_t version = v.U32(4);
  uint32_t count = 0, tableAt = 0, largeAt = 0, smallAt = 0, bottom = 0;
  uint16_t pwm = 255, bottomPwm = 255;
  if (split) {
    j.ScreenX = v.F32(0x08);
    j.ScreenY = v.F32(0x0C);
    j.LayerHeight = v.F32(0x20);
    j.Normal.LightOnTime = v.F32(0x24);
    j.Bottom.LightOnTime = v.F32(0x28);
    j.Normal.LightOffTime = v.F32(0x2C);
    bottom = v.U32(0x30);
    j.Width = v.U32(0x34);
    j.Height = v.U32(0x38);
    largeAt = v.U32(0x3C);
    tableAt = v.U32(0x40);
    count = v.U32(0x44);
    smallAt = v.U32(0x48);
    j.PrintTime = float(v.U32(0x4C));
    f->levels = format == Format::Ctb ? 1 : v.U32(0x5C);
    if (version >= 2) pwm = v.U16(0x60), bottomPwm = v.U16(0x62);
    f->key = format == Format::Ctb ? v.U32(0x64) : 0;
    f->encrypted = f->key != 0;
    const uint32_t paramsAt = v.U32(0x54);
    if (version >= 2 && paramsAt != 0 && v.Has(paramsAt, kPrintParamsSize)) {
      j.Bottom.LiftHeight = v.F32(paramsAt);
      j.Bottom.LiftSpeed = v.F32(paramsAt + 4);
      j.Normal.LiftHeight = v.F32(paramsAt + 8);
      j.Normal.LiftSpeed = v.F32(paramsAt + 12);
      j.Normal.RetractSpeed = v.F32(paramsAt + 16);
      j.Volume = v.F32(paramsAt + 20);
      j.Bottom.LightOffTime = v.F32(paramsAt + 32);
    }
    const uint32_t infoAt = v.U32(0x68);
    if (format == Format::Ctb && infoAt != 0 && v.Has(infoAt, kSlicerInfoSize)) {
      j.MachineName = std::string(v.Str(v.U32(infoAt + 0x1C), std::min<uint32_t>(v.U32(infoAt + 0x20), 256)));
    }
  } else if (format == Format::Phz) {
    j.LayerHeight = v.F32(0x08);
    j.Normal.LightOnTime = v.F32(0x0C);
    j.Bottom.LightOnTime = v.F32(0x10);
    bottom = v.U32(0x14);
    j.Width = v.U32(0x18);
    j.Height = v.U32(0x1C);
    largeAt = v.U32(0x20);
    tableAt = v.U32(0x24);
    count = v.U32(0x28);
    smallAt = v.U32(0x2C);
    j.PrintTime = float(v.U32(0x30));
    f->levels = 1;
    pwm = v.U16(0x3C), bottomPwm = v.U16(0x3E);
    j.ScreenX = v.F32(0x4C);
    j.ScreenY = v.F32(0x50);
    f->key = v.U32(0x58);
    f->encrypted = f->key % 0x4324u != 0;
    j.Bottom.LightOffTime = v.F32(0x5C);
    j.Normal.LightOffTime = v.F32(0x60);
    j.Bottom.LiftHeight = v.F32(0x6C);
    j.Bottom.LiftSpeed = v.F32(0x70);
    j.Normal.LiftHeight = v.F32(0x74);
    j.Normal.LiftSpeed = v.F32(0x78);
    j.Normal.RetractSpeed = v.F32(0x7C);
    j.Volume = v.F32(0x80);
    j.MachineName = std::string(v.Str(v.U32(0x90), std::min<uint32_t>(v.U32(0x94), 256)));
  } else {
    count = v.U32(0x08);
    bottom = v.U32(0x0C);
    j.Width = v.U32(0x18);
    j.Height = v.U32(0x1C);
    j.LayerHeight = v.F32(0x20);
    j.Normal.LightOnTime = v.F32(0x24);
    j.Bottom.LightOnTime = v.F32(0x28);
    largeAt = v.U32(0x2C);
    smallAt = v.U32(0x30);
    tableAt = v.U32(0x34);
    j.PrintTime = float(v.U32(0x38));
    f->levels = 1;
    pwm = v.U16(0x40), bottomPwm = v.U16(0x42);
    j.ScreenX = v.F32(0x50);
    j.ScreenY = v.F32(0x54);
    f->key = v.U32(0x5C);
    f->encrypted = f->key != 0;
    j.Volume = v.F32(0x68);
    j.MachineName = std::string(v.Str(v.U32(0x74), std::min<uint32_t>(v.U32(0x78), 256)));
    j.Bottom.LightOffTime = v.F32(0x7C);
    j.Normal.LightOffTime = v.F32(0x80);
    j.Bottom.LiftHeight = v.F32(0x88);
    j.Bottom.LiftSpeed = v.F32(0x8C);
    j.Normal.LiftHeight = v.F32(0x90);
    j.Normal.LiftSpeed = v.F32(0x94);
    j.Normal.RetractSpeed = v.F32(0x98);
  }
  if (j.Width < 1 || j.Height < 1 || j.Width > 65535 || j.Height > 65535 ||
      uint64_t(j.Width) * uint64_t(j.Height) > (1ULL << 28)) {
    return status::Fail(name(path, "the screen size is out of range"));
  }
  if (f->levels < 1 || f->levels > 16) return status::Fail(name(path, "the anti-aliasing level is out of range"));
  if (count == 0) return status::Fail(name(path, "the file has no layers"));
  // The table must fit the bytes after its offset before anything is allocated for it.
  if (!v.Has(tableAt, uint64_t(count) * f->levels * kRecordSize)) {
    return status::Fail(name(path, "the layer table does not fit in the file"));
  }
  if (!std::isfinite(j.Volume) || j.Volume < 0) j.Volume = 0;
  j.Normal.LightPWM = pwm == 0 || pwm > 255 ? 255 : uint8_t(pwm);
  j.Bottom.LightPWM = bottomPwm == 0 || bottomPwm > 255 ? 255 : uint8_t(bottomPwm);
  j.Normal.RetractHeight = j.Normal.LiftHeight;
  j.Bottom.RetractSpeed = j.Normal.RetractSpeed;
  j.Bottom.RetractHeight = j.Bottom.LiftHeight;
  j.BottomCount = std::min<uint32_t>(bottom, count);
  f->records.resize(size_t(count) * f->levels);
  for (size_t k = 0; k < f->records.size(); ++k) {
    const uint64_t at = tableAt + k * kRecordSize;
    Record& r = f->records[k];
    r = {v.F32(at), v.F32(at + 4), v.F32(at + 8), uint64_t(v.U32(at + 20)) << 32 | v.U32(at + 12),
         v.U32(at + 16)};
    if (!v.Has(r.Offset, r.Length)) {
      return status::Fail(name(path, "a layer's data lies outside the file (layer ") +
                          std::to_string(k % count + 1) + ")");
    }
  }
  const bool blocks = format == Format::Ctb && version >= 3;
  for (uint32_t i = 0; i < count; ++i) {
    const Record& r = f->records[i];
    printjob::Layer l{r.Z, int64_t(i) < j.BottomCount ? j.Bottom : j.Normal};
    l.Exposure.LightOnTime = r.Exposure;
    l.Exposure.LightOffTime = r.LightOff;
    if (blocks && r.Offset >= kLayerBlockSize && v.Has(r.Offset - kLayerBlockSize, kLayerBlockSize)) {
      const uint64_t b = r.Offset - kLayerBlockSize;
      l.Exposure.LiftHeight = v.F32(b + 0x28);
      l.Exposure.LiftSpeed = v.F32(b + 0x2C);
      l.Exposure.RetractHeight = l.Exposure.LiftHeight;
      l.Exposure.RetractSpeed = v.F32(b + 0x38);
      const float p = v.F32(b + 0x50);
      l.Exposure.LightPWM = p >= 1 && p <= 255 ? uint8_t(p) : 255;
    }
    j.Layers.push_back(l);
  }
  j.Huge = preview(v, largeAt);
  j.Tiny = preview(v, smallAt);
  f->map = std::move(*map);
  return f;
}

}  // namespace chitu
