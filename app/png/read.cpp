// Reading back the layers our encoder wrote, and the general decoder for anything else.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "app/outfile/outfile.hpp"
#include "app/png/decode.hpp"
#include "app/png/encode.hpp"
#include "app/png/errors.hpp"
#include "app/png/grey_rows.hpp"
#include "app/png/inflate.hpp"

namespace png {

namespace {

constexpr uint64_t kMaxPixels = 1ULL << 28;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// An image of our own encoder: its size and the concatenated data of its IDAT chunks.
struct Own {
  int64_t Width = 0, Height = 0;
  std::vector<uint8_t> Idat;
};

// `file` as one of our own layer files (8-bit RGB, no interlace) with a zlib header for deflate
// without a preset dictionary; nothing for anything else.
std::optional<Own> own(std::span<const uint8_t> file) {
  if (file.size() < 8 + 25 || std::memcmp(file.data(), Signature, 8) != 0) return std::nullopt;
  Own o;
  size_t at = 8;
  bool header = false;
  while (at + 12 <= file.size()) {
    const uint32_t len = be32(&file[at]);
    if (len > file.size() - at - 12) return std::nullopt;
    const uint8_t* type = &file[at + 4];
    const uint8_t* data = &file[at + 8];
    if (std::memcmp(type, "IHDR", 4) == 0) {
      if (len != 13 || data[8] != 8 || data[9] != 2 || data[10] != 0 || data[11] != 0 ||
          data[12] != 0)
        return std::nullopt;
      o.Width = be32(data), o.Height = be32(data + 4);
      header = true;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      o.Idat.insert(o.Idat.end(), data, data + len);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    at += 12 + size_t(len);
  }
  const auto& z = o.Idat;
  if (!header || o.Width < 1 || o.Height < 1 || uint64_t(o.Width) * uint64_t(o.Height) > kMaxPixels)
    return std::nullopt;
  if (z.size() < 2 + 4 || (z[0] & 0x0f) != 8 || (z[0] >> 4) > 7 || (z[1] & 0x20) ||
      (unsigned(z[0]) << 8 | z[1]) % 31 != 0)
    return std::nullopt;
  return o;
}

// Inflates the scanlines of `o` a block of rows at a time into a buffer that stays in cache and
// hands each row's R, G, B bytes to `row(y, bytes)`. False when the stream is damaged, holds more
// or fewer bytes than the image or uses a row filter (ours never do).
template <typename Row>
bool scanlines(const Own& o, Row&& row) {
  const size_t stride = size_t(o.Width) * 3 + 1;
  const size_t blockRows = std::max<size_t>(1, (1024u << 10) / stride);
  // One spare byte: a longer stream fails. Kept per thread: fresh memory would cost a page fault
  // per 4 KiB on every layer.
  thread_local std::vector<uint8_t> block;
  block.resize(blockRows * stride + 1);
  // The stream is inflated raw: the Adler-32 trailer is not verified, which would cost a fifth of
  // the read. The files are our own, renamed into place complete; a damaged deflate stream or a
  // wrong length still fails.
  inflate_state st;
  isal_inflate_init(&st);
  st.crc_flag = ISAL_DEFLATE;
  st.next_in = const_cast<uint8_t*>(o.Idat.data()) + 2;
  st.avail_in = uint32_t(o.Idat.size() - 2);
  for (int64_t y = 0; y < o.Height;) {
    const size_t rows = std::min<size_t>(blockRows, size_t(o.Height - y));
    const bool last = y + int64_t(rows) == o.Height;
    const uint32_t want = uint32_t(rows * stride) + (last ? 1 : 0);
    st.next_out = block.data();
    st.avail_out = want;
    if (isal_inflate(&st) != ISAL_DECOMP_OK) return false;
    if (want - st.avail_out != rows * stride) return false;
    if (last && st.block_state != ISAL_BLOCK_FINISH) return false;
    for (size_t r = 0; r < rows; ++r, ++y) {
      const uint8_t* line = &block[r * stride];
      if (line[0] != 0) return false;
      row(y, line + 1);
    }
  }
  return true;
}

uint8_t luma(const uint8_t* p) { return uint8_t((77 * p[0] + 150 * p[1] + 29 * p[2] + 128) >> 8); }

uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Undoes the row's filter in place; `prev` is the previous row, unfiltered (zeros for the first).
bool unfilter(uint8_t type, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
  switch (type) {
    case 0:
      return true;
    case 1:
      for (size_t i = bpp; i < n; ++i) row[i] = uint8_t(row[i] + row[i - bpp]);
      return true;
    case 2:
      for (size_t i = 0; i < n; ++i) row[i] = uint8_t(row[i] + prev[i]);
      return true;
    case 3:
      for (size_t i = 0; i < n; ++i)
        row[i] = uint8_t(row[i] + ((i >= bpp ? row[i - bpp] : 0) + prev[i]) / 2);
      return true;
    case 4:
      for (size_t i = 0; i < n; ++i) {
        row[i] = uint8_t(row[i] +
                         paeth(i >= bpp ? row[i - bpp] : 0, prev[i], i >= bpp ? prev[i - bpp] : 0));
      }
      return true;
    default:
      return false;
  }
}

// One unfiltered row of kBpp bytes a pixel to grey as luma does (grey samples as they are, alpha
// not applied). Layers are mostly flat stretches of dark or full light: eight pixels whose bytes
// are all one value are taken a word at a time (for RGB that value is their grey; otherwise only
// dark ones are).
template <size_t kBpp>
void toGreyOf(const uint8_t* row, uint8_t* out, size_t width) {
  constexpr uint64_t kEveryByte = 0x0101010101010101ULL;
  size_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const uint8_t* p = row + x * kBpp;
    uint64_t words[kBpp];
    std::memcpy(words, p, 8 * kBpp);
    const uint64_t flat = (words[0] & 0xff) * kEveryByte;
    bool same = kBpp == 3 || flat == 0;
    for (size_t k = 0; k < kBpp; ++k) same = same && words[k] == flat;
    if (same) {
      std::memset(out + x, uint8_t(flat), 8);
      continue;
    }
    for (size_t i = 0; i < 8; ++i, p += kBpp) out[x + i] = kBpp <= 2 ? p[0] : luma(p);
  }
  for (const uint8_t* p = row + x * kBpp; x < width; ++x, p += kBpp) {
    out[x] = kBpp <= 2 ? p[0] : luma(p);
  }
}

void toGrey(const uint8_t* row, uint8_t* out, size_t width, size_t bpp) {
  switch (bpp) {
    case 1:
      std::memcpy(out, row, width);
      break;
    case 2:
      toGreyOf<2>(row, out, width);
      break;
    case 3:
      toGreyOf<3>(row, out, width);
      break;
    default:
      toGreyOf<4>(row, out, width);
      break;
  }
}

// An 8-bit grey, grey-alpha, RGB or RGBA file without interlacing, any row filters, decoded
// into `out` with ISA-L a few rows at a time; nothing for other files (Decode takes them), an
// error for a damaged one.
std::optional<status::Result<>> eightBitGrey(std::span<const uint8_t> data, Grey& out) {
  if (data.size() < 8 + 25 || std::memcmp(data.data(), Signature, 8) != 0) return std::nullopt;
  const uint8_t* ihdr = data.data() + 8;
  if (be32(ihdr) != 13 || std::memcmp(ihdr + 4, "IHDR", 4) != 0) return std::nullopt;
  const uint32_t w = be32(ihdr + 8), h = be32(ihdr + 12);
  const uint8_t depth = ihdr[16], ctype = ihdr[17], interlace = ihdr[20];
  const size_t bpp = ctype == 0 ? 1 : ctype == 2 ? 3 : ctype == 4 ? 2 : ctype == 6 ? 4 : 0;
  if (depth != 8 || interlace != 0 || bpp == 0) return std::nullopt;
  if (w == 0 || h == 0 || uint64_t(w) * h > kMaxPixels) {
    return FormatError("its width or height is zero or too large");
  }
  // The IDAT chunks in order, each checked against its CRC.
  std::vector<std::span<const uint8_t>> idat;
  for (size_t at = 8; at + 12 <= data.size();) {
    const uint32_t len = be32(data.data() + at);
    if (len > data.size() - at - 12) return FormatError("it ends before its pixels do");
    const uint8_t* type = data.data() + at + 4;
    if (crc32_gzip_refl(0, type, len + 4) != be32(type + 4 + len)) {
      return FormatError("a part of it is damaged (its checksum does not match)");
    }
    if (std::memcmp(type, "IDAT", 4) == 0) idat.emplace_back(type + 4, len);
    if (std::memcmp(type, "IEND", 4) == 0) break;
    at += 12 + len;
  }
  if (idat.empty()) return FormatError("it ends before its pixels do");
  // The zlib header, then raw Deflate: the chunk CRCs already vouch for the bytes, and the
  // stream's Adler-32 costs more than inflating it.
  const std::span<const uint8_t> first = idat[0];
  if (first.size() < 2 || (first[0] & 0x0F) != 8 || (first[0] << 8 | first[1]) % 31 != 0 ||
      (first[1] & 0x20)) {
    return FormatError("its pixel data is damaged");
  }
  const size_t stride = 1 + size_t(w) * bpp;
  constexpr size_t kRows = 64;
  thread_local std::vector<uint8_t> buf, prev;
  buf.resize(stride * kRows);
  prev.assign(stride, 0);
  out.Width = w, out.Height = h;
  out.Pix.resize(size_t(w) * h);
  inflate_state s;
  isal_inflate_init(&s);
  s.crc_flag = ISAL_DEFLATE;
  size_t chunk = 0, filled = 0, row = 0;
  s.next_in = const_cast<uint8_t*>(first.data() + 2);
  s.avail_in = uint32_t(first.size() - 2);
  while (row < h) {
    s.next_out = buf.data() + filled;
    s.avail_out = uint32_t(buf.size() - filled);
    if (isal_inflate(&s) != ISAL_DECOMP_OK) return FormatError("its pixel data is damaged");
    filled = buf.size() - s.avail_out;
    size_t used = 0;
    // Rows of one batch use the row before them in place; only the batch's last row is kept.
    const uint8_t* above = prev.data();
    for (; used + stride <= filled && row < h; used += stride, ++row) {
      uint8_t* r = buf.data() + used;
      if (!unfilter(r[0], r + 1, above + 1, stride - 1, bpp)) {
        return FormatError("its pixel data is damaged");
      }
      toGrey(r + 1, out.Pix.data() + size_t(row) * w, w, bpp);
      above = r;
    }
    if (used > 0) std::memcpy(prev.data(), buf.data() + used - stride, stride);
    std::memmove(buf.data(), buf.data() + used, filled - used);
    filled -= used;
    if (row >= h) break;
    if (s.avail_in == 0) {
      if (++chunk >= idat.size()) {
        if (s.block_state == ISAL_BLOCK_FINISH || s.avail_out != 0) {
          return FormatError("it ends before its pixels do");
        }
        continue;
      }
      s.next_in = const_cast<uint8_t*>(idat[chunk].data());
      s.avail_in = uint32_t(idat[chunk].size());
    } else if (s.block_state == ISAL_BLOCK_FINISH && used == 0) {
      return FormatError("it ends before its pixels do");
    }
  }
  return status::Result<>{};
}

}  // namespace

status::Result<std::vector<uint8_t>> ReadFile(const std::string& path) {
  auto file = outfile::ReadWhole(path);
  if (!file) return std::unexpected(file.error());
  return std::vector<uint8_t>(file->begin(), file->end());
}

bool ReadOwnRows(std::span<const uint8_t> file, int64_t width, int64_t height, bool skipBlack,
                 const RowSink& row) {
  auto o = own(file);
  if (!o || o->Width != width || o->Height != height) return false;
  if (!skipBlack) return scanlines(*o, row);
  bool filtered = false;
  const bool ok = InflateRows({o->Idat.data() + 2, o->Idat.size() - 2}, 1 + 3 * size_t(width),
                              size_t(height), [&](size_t y, const uint8_t* line) {
                                if (line[0] != 0) {
                                  filtered = true;
                                  return;
                                }
                                row(int64_t(y), line + 1);
                              });
  return ok && !filtered;
}

status::Result<RGBA> DecodeLayer(std::span<const uint8_t> file) {
  if (auto o = own(file)) {
    const size_t w = size_t(o->Width);
    RGBA out{o->Width, o->Height, std::vector<uint8_t>(w * size_t(o->Height) * 4)};
    const bool ok = scanlines(*o, [&](int64_t y, const uint8_t* rgb) {
      uint8_t* rgba = &out.Pix[size_t(y) * w * 4];
      for (size_t x = 0; x < w; ++x, rgb += 3, rgba += 4) {
        rgba[0] = rgb[0], rgba[1] = rgb[1], rgba[2] = rgb[2], rgba[3] = 255;
      }
    });
    if (ok) return out;
  }
  return Decode(file);
}

status::Result<Grey> DecodeLayerGrey(std::span<const uint8_t> file) {
  Grey out;
  STATUS_RETURN_IF_ERROR(DecodeLayerGrey(file, out));
  return out;
}

status::Result<> DecodeLayerGrey(std::span<const uint8_t> file, Grey& out) {
  if (auto o = own(file)) {
    const size_t w = size_t(o->Width), h = size_t(o->Height);
    out.Width = o->Width, out.Height = o->Height;
    out.Pix.resize(w * h);
    // Black rows are skipped while inflating and written as zeros here, the only writes they
    // cost: a layer is mostly black.
    size_t next = 0;  // the first row not yet written
    bool filtered = false;
    const bool ok = InflateRows({o->Idat.data() + 2, o->Idat.size() - 2}, 1 + 3 * w, h,
                                [&](size_t y, const uint8_t* line) {
                                  if (line[0] != 0) {
                                    filtered = true;
                                    return;
                                  }
                                  std::memset(out.Pix.data() + next * w, 0, (y - next) * w);
                                  toGreyOf<3>(line + 1, out.Pix.data() + y * w, w);
                                  next = y + 1;
                                });
    if (ok && !filtered) {
      std::memset(out.Pix.data() + next * w, 0, (h - next) * w);
      return {};
    }
  }
  if (auto r = eightBitGrey(file, out)) return *r;
  auto rgba = Decode(file);
  if (!rgba) return std::unexpected(rgba.error());
  out.Width = rgba->Width, out.Height = rgba->Height;
  out.Pix.resize(rgba->Pix.size() / 4);
  for (size_t i = 0; i < out.Pix.size(); ++i) out.Pix[i] = luma(&rgba->Pix[4 * i]);
  return {};
}

namespace {

struct AppendTo : Writer {
  explicit AppendTo(std::string& s) : out(s) {}
  std::string& out;
  status::Result<> Write(std::span<const uint8_t> b) override {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  }
};

// An own layer file as a grey PNG appended to `out`; false (with `out` as it was) when it is
// not one of ours after all.
bool transcodeOwn(const Own& o, std::string& out) {
  const size_t w = size_t(o.Width), h = size_t(o.Height), before = out.size();
  AppendTo sink(out);
  GreyRows rows(sink, w, h, 1);
  thread_local std::vector<uint8_t> grey;
  grey.resize(w);
  size_t next = 0;  // the next row to give
  bool ok = true;
  const bool whole = InflateRows(
      {o.Idat.data() + 2, o.Idat.size() - 2}, 1 + 3 * w, h, [&](size_t y, const uint8_t* line) {
        if (!ok || line[0] != 0) {
          ok = false;
          return;
        }
        toGreyOf<3>(line + 1, grey.data(), w);
        ok = (next > 0 || rows.Begin(y)) && (next == 0 || rows.Black(y - next)) &&
             rows.Row(grey.data());
        next = y + 1;
      });
  ok = ok && whole && (next > 0 || rows.Begin(h)) && rows.End();
  if (!ok) out.resize(before);
  return ok;
}

}  // namespace

status::Result<> TranscodeLayerGrey(std::span<const uint8_t> file, std::string& out, int64_t& width,
                                    int64_t& height) {
  if (auto o = own(file); o && transcodeOwn(*o, out)) {
    width = o->Width, height = o->Height;
    return {};
  }
  thread_local Grey grey;
  STATUS_RETURN_IF_ERROR(DecodeLayerGrey(file, grey));
  AppendTo sink(out);
  STATUS_RETURN_IF_ERROR(Encoder{}.EncodeGrey(sink, grey.Pix, grey.Width, grey.Height));
  width = grey.Width, height = grey.Height;
  return {};
}

Box ContentBox(std::span<const uint8_t> rgba, int64_t width, int64_t height,
               std::array<uint8_t, 3> background) {
  Box b{width, height, 0, 0};
  const size_t w = size_t(width);
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* row = &rgba[size_t(y) * w * 4];
    for (size_t x = 0; x < w; ++x) {
      const uint8_t* p = row + 4 * x;
      if (p[0] == background[0] && p[1] == background[1] && p[2] == background[2] && p[3] == 255)
        continue;
      b.X0 = std::min(b.X0, int64_t(x)), b.X1 = std::max(b.X1, int64_t(x) + 1);
      b.Y0 = std::min(b.Y0, y), b.Y1 = std::max(b.Y1, y + 1);
    }
  }
  return b.Empty() ? Box{} : b;
}

}  // namespace png
