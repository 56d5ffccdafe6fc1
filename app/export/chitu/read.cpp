/*
 * Reads resin print files of five related formats into a common job description and decodes their
 * layer images on request. Open maps the file, checks the magic number, gathers the header blocks
 * into one Header and copies its values into the job. It then checks the location of every layer
 * record, so LayerInto can slice the mapped bytes without checking again. Pixel data stays in the
 * map until LayerInto decodes it, while previews are decoded at once and a bad one is simply left
 * empty.
 */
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

  // The records hold offsets into these bytes, so the map has to live as long as the object.
  std::unique_ptr<binary::Mapped> map;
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
      // The product is taken in 64 bits. A 1440 × 2560 screen has 3686400 pixels, so fewer than
      // 29027 bytes are refused.
      if (uint64_t(records[s * n + i].Length) * 127 < uint64_t(job_.Width * job_.Height)) {
        return std::unexpected(
            printjob::LayerError(i, "the image data ends before the screen is full"));
      }
    }
  }
  g.Width = job_.Width;
  g.Height = job_.Height;
  // Cleared: the anti-aliasing sets are summed into it.
  g.Pix.assign(size_t(job_.Width * job_.Height), 0);
  for (unsigned s = 0; s < levels; ++s) {
    // Records are grouped by set, then by layer: with 3 layers, set 2 of layer 1 is record 2 * 3 +
    // 1 = 7.
    const Record& r = records[s * n + i];
    std::span<const uint8_t> data = map->Bytes().subspan(r.Offset(), r.Length);
    std::vector<uint8_t> plain;
    if (encrypted) {
      // The ciphers work in place and the mapped bytes are read-only, hence the copy. It is
      // declared outside this block because data still points at it during decoding.
      plain.assign(data.begin(), data.end());
      if (format == Format::Ctb) Crypt86(key, uint32_t(i), plain);
      if (format == Format::Phz) Crypt9f(key, uint32_t(i), plain);
      if (format == Format::Fdg) CryptFdg(key, uint32_t(i), plain);
      data = plain;
    }
    status::Result<> r2 = format == Format::Ctb ? DecodeRLE7(data, g.Pix)
                          : format == Format::Phz || format == Format::Fdg
                              ? DecodeRLE7a(data, g.Pix)
                              : DecodeRLE1(data, g.Pix, 1);
    if (!r2) return std::unexpected(printjob::LayerError(i, r2.error().message()));
  }
  if (format == Format::Cbddlp || format == Format::Photon) {
    // Each pixel now holds the number of sets that light it. With 4 levels the step is 64, so
    // counts 1 to 4 become 63, 127, 191 and 255. Zero is kept apart because subtracting 1 would
    // wrap it to 255.
    const unsigned step = 256 / levels;
    for (uint8_t& v : g.Pix) v = v == 0 ? 0 : uint8_t(v * step - 1);
  }
  return {};
}

// An offset of 0, a range outside the file or a failed decode all give an empty image, so a
// damaged preview never stops the file from opening.
png::RGBA preview(binary::View& v, uint32_t at) {
  if (at == 0 || !v.Has(at, binary::SizeOf<Preview>(kPreview))) return {};
  Preview p;
  binary::Get<Preview>(kPreview, v, at, p);
  if (!v.Has(p.DataOffset, p.DataLength)) return {};
  const std::string_view data = v.Str(p.DataOffset, p.DataLength);
  auto image = DecodeRGB15(
      data.empty() ? std::span<const uint8_t>()
                   : std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
      p.Width, p.Height);
  return image ? std::move(*image) : png::RGBA{};
}

std::string name(const std::string& path, const char* what) { return path + ": " + what; }

}  // namespace

status::Result<std::unique_ptr<printjob::Source>> Open(const std::string& path, Format format) {
  auto map = binary::Mapped::Open(path);
  if (!map) return std::unexpected(map.error());
  auto f = std::make_unique<ChituFile>();
  f->format = format;
  binary::View v((*map)->Bytes());
  const uint32_t magic = v.U32(0);
  const bool split = format == Format::Cbddlp || format == Format::Photon || format == Format::Ctb;
  // Cbddlp and photon share one magic number, so this test cannot tell them apart and the caller's
  // choice stands.
  const bool fits = format == Format::Ctb   ? magic == kMagicCtb || magic == kMagicCtb4
                    : format == Format::Phz ? magic == kMagicPhz
                    : format == Format::Fdg ? magic == kMagicFdg
                                            : magic == kMagicCbddlp;
  if (!fits)
    return status::Fail(name(path, "not a file of this format (its magic number differs)"));
  const binary::Table<Header> table = HeaderTable(format);
  if (!v.Has(0, binary::SizeOf(table))) return status::Fail(name(path, "the header is cut off"));
  Header h;
  binary::Get(table, v, 0, h);
  // Version 1 of the split header has no light power and no print parameters; the machine name
  // lies where ctb's slicer info or the unified header points.
  bool named = !split;
  // The block is read into the same Header, adding to what is there. If it is absent or cut off,
  // its fields keep the values they had.
  if (split && h.Version >= 2 && h.PrintParamsOffset != 0 &&
      v.Has(h.PrintParamsOffset, binary::SizeOf<Header>(kPrintParams))) {
    binary::Get<Header>(kPrintParams, v, h.PrintParamsOffset, h);
  }
  if (format == Format::Ctb && h.SlicerInfoOffset != 0 &&
      v.Has(h.SlicerInfoOffset, binary::SizeOf<Header>(kSlicerInfo))) {
    binary::Get<Header>(kSlicerInfo, v, h.SlicerInfoOffset, h);
    named = true;
  }
  printjob::Job& j = f->job_;
  j.ScreenX = h.BedSizeX;
  j.ScreenY = h.BedSizeY;
  j.LayerHeight = h.LayerHeight;
  j.Normal.LightOnTime = h.ExposureTime;
  j.Bottom.LightOnTime = h.BottomExposureTime;
  j.Normal.LightOffTime = h.LightOffDelay;
  j.Bottom.LightOffTime = h.BottomLightOffDelay;
  j.Width = h.ResolutionX;
  j.Height = h.ResolutionY;
  j.PrintTime = float(h.PrintTime);
  j.Bottom.LiftHeight = h.BottomLiftHeight;
  j.Bottom.LiftSpeed = h.BottomLiftSpeed;
  j.Normal.LiftHeight = h.LiftHeight;
  j.Normal.LiftSpeed = h.LiftSpeed;
  j.Normal.RetractSpeed = h.RetractSpeed;
  j.Volume = h.VolumeMl;
  if (named) {
    j.MachineName =
        std::string(v.Str(h.MachineNameOffset, std::min<uint32_t>(h.MachineNameSize, 256)));
  }
  const uint32_t version = h.Version, count = h.LayerCount, tableAt = h.LayerTableOffset,
                 bottom = h.BottomLayerCount;
  // Full power stands in for version 1 of the split formats, whose header gives none.
  uint16_t pwm = 255, bottomPwm = 255;
  if (!split || version >= 2) pwm = h.LightPWM, bottomPwm = h.BottomLightPWM;
  f->levels = format == Format::Cbddlp || format == Format::Photon ? h.AntiAliasLevel : 1;
  f->key = format == Format::Cbddlp || format == Format::Photon ? 0 : h.EncryptionKey;
  // For phz a key that is a multiple of 0x4324, including 0, counts as no encryption.
  f->encrypted = format == Format::Phz ? f->key % 0x4324u != 0 : f->key != 0;
  // Each side may reach 65535, but the area is capped at 2^28 pixels: 16384 × 16384 just passes.
  // This bounds the image LayerInto allocates.
  if (j.Width < 1 || j.Height < 1 || j.Width > 65535 || j.Height > 65535 ||
      uint64_t(j.Width) * uint64_t(j.Height) > (1ULL << 28)) {
    return status::Fail(name(path, "the screen size is out of range"));
  }
  // The lower bound also keeps LayerInto from dividing 256 by zero.
  if (f->levels < 1 || f->levels > 16)
    return status::Fail(name(path, "the anti-aliasing level is out of range"));
  if (count == 0) return status::Fail(name(path, "the file has no layers"));
  // The table must fit the bytes after its offset before anything is allocated for it.
  if (!v.Has(tableAt, uint64_t(count) * f->levels * kRecordSize)) {
    return status::Fail(name(path, "the layer table does not fit in the file"));
  }
  if (!std::isfinite(j.Volume) || j.Volume < 0) j.Volume = 0;
  j.Normal.LightPWM = pwm == 0 || pwm > 255 ? 255 : uint8_t(pwm);
  j.Bottom.LightPWM = bottomPwm == 0 || bottomPwm > 255 ? 255 : uint8_t(bottomPwm);
  // The header values used here include no retract heights and a single retract speed, so the lift
  // heights and the normal speed fill the gaps.
  j.Normal.RetractHeight = j.Normal.LiftHeight;
  j.Bottom.RetractSpeed = j.Normal.RetractSpeed;
  j.Bottom.RetractHeight = j.Bottom.LiftHeight;
  j.BottomCount = std::min<uint32_t>(bottom, count);
  f->records.resize(size_t(count) * f->levels);
  for (size_t k = 0; k < f->records.size(); ++k) {
    Record& r = f->records[k];
    binary::Get<Record>(kRecord, v, tableAt + k * kRecordSize, r);
    // The records of all sets are checked, not just the first. The message turns k back into a
    // layer: with 100 layers, record 205 belongs to layer 6.
    if (!v.Has(r.Offset(), r.Length)) {
      return status::Fail(name(path, "a layer's data lies outside the file (layer ") +
                          std::to_string(k % count + 1) + ")");
    }
  }
  const bool blocks = format == Format::Ctb && version >= 3;
  for (uint32_t i = 0; i < count; ++i) {
    // Height and times come from the first set's record. The remaining exposure values start from
    // the bottom or normal settings.
    const Record& r = f->records[i];
    printjob::Layer l{r.Z, int64_t(i) < j.BottomCount ? j.Bottom : j.Normal};
    l.Exposure.LightOnTime = r.Exposure;
    l.Exposure.LightOffTime = r.LightOff;
    // The block lies directly before the layer's data. The offset is compared first because the
    // subtraction would wrap around for a smaller one.
    if (blocks && r.Offset() >= kLayerBlockSize &&
        v.Has(r.Offset() - kLayerBlockSize, kLayerBlockSize)) {
      LayerBlock b;
      // The block begins with a repeat of the record, which is skipped.
      binary::Get<LayerBlock>(kLayerBlock, v, r.Offset() - kLayerBlockSize + kRecordSize, b);
      l.Exposure.LiftHeight = b.LiftHeight;
      l.Exposure.LiftSpeed = b.LiftSpeed;
      l.Exposure.RetractHeight = l.Exposure.LiftHeight;
      l.Exposure.RetractSpeed = b.RetractSpeed;
      l.Exposure.LightPWM = b.LightPWM >= 1 && b.LightPWM <= 255 ? uint8_t(b.LightPWM) : 255;
    }
    j.Layers.push_back(l);
  }
  j.Huge = preview(v, h.LargePreviewOffset);
  j.Tiny = preview(v, h.SmallPreviewOffset);
  // Moving the pointer leaves the mapping where it is. It is done last because v has been reading
  // through it until now.
  f->map = std::move(*map);
  return f;
}

}  // namespace chitu
