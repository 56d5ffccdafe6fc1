#include "app/export/longer/longer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/export/longer/layout.hpp"

namespace longer {

namespace {

using namespace detail;

constexpr int64_t kPreviewW = 120, kPreviewH = 150;

void putRun(std::string& out, uint8_t nibble, size_t n) {
  char digits[16];
  int k = 0;
  for (; n > 0; n >>= 4) digits[k++] = char(nibble << 4 | (n & 0xF));
  while (k > 0) out.push_back(digits[--k]);
}

class File : public printjob::Source {
 public:
  const printjob::Job& Header() const override { return job_; }
  status::Result<> LayerInto(size_t i, printjob::Grey& g) const override {
    if (i >= layers.size()) return std::unexpected(printjob::LayerError(i, "no such layer"));
    g.Width = job_.Width;
    g.Height = job_.Height;
    g.Pix.resize(size_t(job_.Width * job_.Height));  // the runs cover every pixel
    auto r = DecodeRuns(map->Bytes().subspan(layers[i].first, layers[i].second), g.Pix);
    if (!r) return std::unexpected(printjob::LayerError(i, r.error().message()));
    return {};
  }

  std::unique_ptr<binary::Mapped> map;
  printjob::Job job_;
  std::vector<std::pair<uint64_t, uint32_t>> layers;  // offset, length
};

}  // namespace

namespace {

// Eight rows of eight bytes (word i holds row i, byte j column j) transposed in place: word j
// then holds column j, byte i row i. Three rounds swap 1-, 2- and 4-byte blocks.
void transpose8(uint64_t r[8]) {
  for (int i = 0; i < 8; i += 2) {
    const uint64_t t = ((r[i] >> 8) ^ r[i + 1]) & 0x00FF00FF00FF00FFULL;
    r[i + 1] ^= t, r[i] ^= t << 8;
  }
  for (int i : {0, 1, 4, 5}) {
    const uint64_t t = ((r[i] >> 16) ^ r[i + 2]) & 0x0000FFFF0000FFFFULL;
    r[i + 2] ^= t, r[i] ^= t << 16;
  }
  for (int i = 0; i < 4; ++i) {
    const uint64_t t = ((r[i] >> 32) ^ r[i + 4]) & 0x00000000FFFFFFFFULL;
    r[i + 4] ^= t, r[i] ^= t << 32;
  }
}

}  // namespace

void TurnClockwise(const printjob::Grey& in, printjob::Grey& out) {
  const size_t w = size_t(in.Width), h = size_t(in.Height);
  out.Width = in.Height;
  out.Height = in.Width;
  out.Pix.resize(w * h);
  const uint8_t* src = in.Pix.data();
  uint8_t* dst = out.Pix.data();
  // Row y of the result is column y of the image read upwards: in tiles that stay in cache, eight
  // by eight pixels a step (a block transposed, then each row reversed), the edges one by one.
  constexpr size_t kTile = 64;
  const size_t w8 = w & ~size_t(7), h8 = h & ~size_t(7);
  for (size_t r0 = 0; r0 < h8; r0 += kTile) {
    for (size_t c0 = 0; c0 < w8; c0 += kTile) {
      for (size_t r = r0; r < std::min(h8, r0 + kTile); r += 8) {
        for (size_t c = c0; c < std::min(w8, c0 + kTile); c += 8) {
          uint64_t block[8];
          for (size_t i = 0; i < 8; ++i) std::memcpy(&block[i], src + (r + i) * w + c, 8);
          transpose8(block);
          // Result row c + j holds image rows r + 7 … r at columns h − 8 − r … h − 1 − r.
          for (size_t j = 0; j < 8; ++j) {
            const uint64_t v = __builtin_bswap64(block[j]);
            std::memcpy(dst + (c + j) * h + (h - 8 - r), &v, 8);
          }
        }
      }
    }
  }
  // The image rows below the last whole block (result columns x < h − h8) and the columns right
  // of it (whole result rows y ≥ w8).
  for (size_t y = 0; y < w; ++y) {
    uint8_t* row = dst + y * h;
    for (size_t x = 0, end = y < w8 ? h - h8 : h; x < end; ++x) row[x] = src[(h - 1 - x) * w + y];
  }
}

void TurnClockwise(const printjob::Runs& in, printjob::Runs& out) {
  const size_t w = size_t(in.Width), h = size_t(in.Height);
  size_t lighted = 0;
  for (const printjob::Run& r : in.Items) lighted += r.Grey != 0 ? r.Length : 0;
  if (lighted * 8 > w * h) {
    // Much of the screen lit: sorting each pixel by column would scatter over every column at
    // once; the image turned tile by tile touches memory in order instead.
    thread_local printjob::Grey image, turned;
    image.Width = in.Width;
    image.Height = in.Height;
    image.Pix.resize(w * h);
    size_t at = 0;
    for (const printjob::Run& r : in.Items) {
      std::memset(image.Pix.data() + at, r.Grey, r.Length);
      at += r.Length;
    }
    TurnClockwise(image, turned);
    printjob::RunsOf(turned.Pix, turned.Width, turned.Height, out);
    return;
  }
  out.Reset(in.Height, in.Width);
  // The lit pixels, sorted by column (a counting sort, raster order kept within a column): row x
  // of the result is column x read upwards. Only lit pixels are touched, so a mostly dark layer
  // costs little whatever the screen.
  struct Lit {
    uint32_t Y;
    uint8_t Grey;
  };
  thread_local std::vector<uint32_t> start;
  thread_local std::vector<Lit> lit;
  start.assign(w + 1, 0);
  // Walks the lit runs pixel by pixel, column and row kept as it goes (no division a pixel).
  auto eachLit = [&](auto&& take) {
    size_t x = 0, y = 0;
    for (const printjob::Run& r : in.Items) {
      size_t n = r.Length;
      if (r.Grey == 0) {
        x += n;
        y += x / w, x %= w;
        continue;
      }
      for (; n > 0; --n) {
        take(x, y, uint8_t(r.Grey));
        if (++x == w) x = 0, ++y;
      }
    }
  };
  eachLit([&](size_t x, size_t, uint8_t) { ++start[x + 1]; });
  for (size_t x = 0; x < w; ++x) start[x + 1] += start[x];
  lit.resize(start[w]);
  eachLit([&](size_t x, size_t y, uint8_t grey) { lit[start[x]++] = {uint32_t(y), grey}; });
  // start[x] now ends column x; it began where column x − 1 ended.
  for (size_t x = 0; x < w; ++x) {
    const size_t begin = x == 0 ? 0 : start[x - 1], end = start[x];
    size_t col = 0;  // the next column of the result's row x
    for (size_t k = end; k > begin; --k) {
      const Lit& l = lit[k - 1];
      const size_t c = h - 1 - l.Y;
      out.Add(0, c - col);
      out.Add(l.Grey, 1);
      col = c + 1;
    }
    out.Add(0, h - col);
  }
}

std::string EncodeRuns(const printjob::Runs& runs) {
  std::string out;
  // Neighbouring runs must differ in colour (the decoder joins digits of one colour), so equal
  // nibbles are joined before a run is written.
  printjob::JoinRuns(
      runs, [](uint8_t grey) { return grey >> 4; },
      [&](int nibble, size_t n) { putRun(out, uint8_t(nibble), n); });
  return out;
}

std::string EncodeRuns(std::span<const uint8_t> pix) {
  printjob::Runs runs;
  printjob::RunsOf(pix, int64_t(pix.size()), 1, runs);
  return EncodeRuns(runs);
}

status::Result<> DecodeRuns(std::span<const uint8_t> data, std::span<uint8_t> out) {
  size_t at = 0;
  for (size_t i = 0; i < data.size();) {
    const uint8_t c = data[i] >> 4;
    uint64_t n = 0;
    for (; i < data.size() && (data[i] >> 4) == c; ++i) {
      n = n << 4 | (data[i] & 0xF);
      if (n > out.size() - at)
        return status::Fail("the image data holds more pixels than the screen");
    }
    std::memset(out.data() + at, c << 4 | c, size_t(n));
    at += size_t(n);
  }
  if (at != out.size()) return status::Fail("the image data ends before the screen is full");
  return {};
}

status::Result<> Write(const printjob::Source& source, const std::string& path, Format format,
                       const printjob::WriteOptions& options) {
  const printjob::Job& job = source.Header();
  const size_t count = job.Layers.size();
  if (count == 0) return status::Fail("the job has no layers");
  if (job.Width <= 0 || job.Height <= 0) return status::Fail("the job has no screen size");
  // The file's screen: rows of the short side, a landscape job's turned a quarter.
  const bool turn = job.Width > job.Height;
  struct Screen {
    int64_t Width, Height;
    float ScreenX, ScreenY;
  };
  const Screen j = turn ? Screen{job.Height, job.Width, job.ScreenY, job.ScreenX}
                        : Screen{job.Width, job.Height, job.ScreenX, job.ScreenY};
  Header h;
  h.PrinterModel = format == Format::Lgs ? 10 : 30;
  h.PixelsPerMm1 = j.ScreenY > 0 ? float(j.Height) / j.ScreenY : 0;
  h.PixelsPerMm2 = j.ScreenX > 0 ? float(j.Width) / j.ScreenX : 0;
  h.Resolution1 = float(j.Height);
  h.Resolution2 = float(j.Width);
  h.LayerHeight = job.LayerHeight;
  h.ExposureTime = job.Normal.LightOnTime * 1000;
  h.BottomExposureTime = job.Bottom.LightOnTime * 1000;
  h.LightOffDelay = job.Normal.LightOffTime * 1000;
  h.BottomLightOffDelay = job.Bottom.LightOffTime * 1000;
  h.BottomHeight = float(printjob::HeaderBottomLayers(job)) * job.LayerHeight;
  h.BottomLiftHeight = job.Bottom.LiftHeight;
  h.LiftHeight = job.Normal.LiftHeight;
  h.LiftSpeed = h.LiftSpeedCopy = job.Normal.LiftSpeed;
  h.BottomLiftSpeed = h.BottomLiftSpeedCopy = job.Bottom.LiftSpeed;
  h.MachineZ = format == Format::Lgs ? 140 : 170;
  h.LayerCount = uint32_t(count);
  h.PreviewSizeX = uint32_t(kPreviewW);
  h.PreviewSizeY = uint32_t(kPreviewH);
  binary::Bytes b;
  binary::Put<Header>(kHeader, h, b);
  const png::RGBA p =
      printjob::Scale(job.Tiny.Pix.empty() ? job.Huge : job.Tiny, kPreviewW, kPreviewH);
  for (size_t k = 0; k < p.Pix.size(); k += 4) {
    const uint16_t c =
        uint16_t((p.Pix[k] >> 3) << 11 | (p.Pix[k + 1] >> 2) << 5 | (p.Pix[k + 2] >> 3));
    b.U8(uint8_t(c >> 8));
    b.U8(uint8_t(c));
  }
  auto out = binary::OutFile::Create(path, options.Created);
  if (!out) return std::unexpected(out.error());
  STATUS_RETURN_IF_ERROR((*out)->Write(b.Str()));
  auto produce = [&](size_t i) -> status::Result<std::string> {
    // Each worker's runs keep their storage from layer to layer.
    thread_local printjob::Runs layer, turned;
    STATUS_RETURN_IF_ERROR(source.LayerRuns(i, layer));
    if (layer.Width != job.Width || layer.Height != job.Height) {
      return std::unexpected(printjob::LayerError(i, "image size differs from the screen"));
    }
    if (turn) TurnClockwise(layer, turned);
    const printjob::Runs& runs = turn ? turned : layer;
    if (runs.Width != j.Width || runs.Height != j.Height) {
      return std::unexpected(printjob::LayerError(i, "image size differs from the screen"));
    }
    const std::string data = EncodeRuns(runs);
    binary::Bytes len;
    len.U32(uint32_t(data.size()));
    return len.Str() + data;
  };
  auto consume = [&](size_t i, std::string& bytes) -> status::Result<> {
    STATUS_RETURN_IF_ERROR((*out)->Write(bytes));
    STATUS_RETURN_IF_ERROR(printjob::Report(options, i + 1, count));
    return {};
  };
  STATUS_RETURN_IF_ERROR(printjob::Ordered(count, options.Threads, produce, consume));
  return (*out)->Commit();
}

status::Result<std::unique_ptr<printjob::Source>> Open(const std::string& path, Format format) {
  auto map = binary::Mapped::Open(path);
  if (!map) return std::unexpected(map.error());
  binary::View v((*map)->Bytes());
  Header h;
  binary::Get<Header>(kHeader, v, 0, h);
  if (h.Magic != "Longer3D" || !v.Has(0, kHeaderSize)) {
    return status::Fail(path + ": not a Longer file (its magic differs or the header is cut off)");
  }
  const uint32_t model = h.PrinterModel;
  if (model != (format == Format::Lgs ? 10u : 30u)) {
    return status::Fail(path + ": the file is for printer model " + std::to_string(model) +
                        ", not the one its extension names");
  }
  auto f = std::make_unique<File>();
  printjob::Job& j = f->job_;
  const float a = h.Resolution1, c = h.Resolution2;
  if (!(a >= 1 && a <= 65535 && c >= 1 && c <= 65535))
    return status::Fail(path + ": the screen size is out of range");
  // Files exist with either order of the two resolution fields; rows are the short side.
  const bool rowsFirst = a >= c;
  j.Width = int64_t(std::min(a, c));
  j.Height = int64_t(std::max(a, c));
  if (uint64_t(j.Width) * uint64_t(j.Height) > (1ULL << 28))
    return status::Fail(path + ": the screen size is out of range");
  const float ppmRows = rowsFirst ? h.PixelsPerMm1 : h.PixelsPerMm2;
  const float ppmWidth = rowsFirst ? h.PixelsPerMm2 : h.PixelsPerMm1;
  j.ScreenX = ppmWidth > 0 ? float(j.Width) / ppmWidth : 0;
  j.ScreenY = ppmRows > 0 ? float(j.Height) / ppmRows : 0;
  j.LayerHeight = h.LayerHeight;
  j.Normal.LightOnTime = h.ExposureTime / 1000;
  j.Bottom.LightOnTime = h.BottomExposureTime / 1000;
  j.Normal.LightOffTime = h.LightOffDelay / 1000;
  j.Bottom.LightOffTime = h.BottomLightOffDelay / 1000;
  const float bottomHeight = h.BottomHeight;
  j.Bottom.LiftHeight = j.Bottom.RetractHeight = h.BottomLiftHeight;
  j.Normal.LiftHeight = j.Normal.RetractHeight = h.LiftHeight;
  j.Normal.LiftSpeed = j.Normal.RetractSpeed = h.LiftSpeed;
  j.Bottom.LiftSpeed = j.Bottom.RetractSpeed = h.BottomLiftSpeed;
  const uint32_t count = h.LayerCount, pw = h.PreviewSizeX, ph = h.PreviewSizeY;
  if (count == 0) return status::Fail(path + ": the file has no layers");
  if (pw > 4096 || ph > 4096 || !v.Has(kHeaderSize, uint64_t(pw) * ph * 2)) {
    return status::Fail(path + ": the preview does not fit in the file");
  }
  const double ratio = j.LayerHeight > 0 ? double(bottomHeight) / j.LayerHeight : 0;
  j.BottomCount = std::isfinite(ratio) ? std::clamp<int64_t>(std::llround(ratio), 0, count) : 0;
  png::RGBA p{pw, ph, {}};
  for (uint64_t k = 0; k < uint64_t(pw) * ph; ++k) {
    const uint16_t px = uint16_t(v.U8(kHeaderSize + 2 * k) << 8 | v.U8(kHeaderSize + 2 * k + 1));
    p.Pix.insert(p.Pix.end(), {uint8_t((px >> 11) << 3), uint8_t(((px >> 5) & 0x3F) << 2),
                               uint8_t((px & 0x1F) << 3), 255});
  }
  j.Tiny = std::move(p);
  uint64_t at = kHeaderSize + uint64_t(pw) * ph * 2;
  for (uint32_t i = 0; i < count; ++i) {
    // Each record must fit the bytes left before the next is looked at.
    const uint32_t n = v.U32(at);
    if (!v.Ok() || !v.Has(at + 4, n)) {
      return status::Fail(path + ": layer " + std::to_string(i + 1) + " does not fit in the file");
    }
    f->layers.emplace_back(at + 4, n);
    j.Layers.push_back(
        {j.LayerHeight * float(i + 1), int64_t(i) < j.BottomCount ? j.Bottom : j.Normal});
    at += 4 + uint64_t(n);
  }
  f->map = std::move(*map);
  return f;
}

}  // namespace longer
