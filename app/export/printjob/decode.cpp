// Layer PNGs decoded straight to one byte a pixel. The slicer's own layer files go through the
// codec's layer reader (black rows skipped while inflating). Other 8-bit grey or RGB files (the
// printer formats' own PNG layers) are inflated here with ISA-L a few rows at a time and each row
// converted while it is still in cache; anything else (other depths, palettes, interlacing) goes
// to the codec's general decoder.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <cstring>

#include "app/export/printjob/printjob.hpp"

namespace printjob {

status::Result<Grey> DecodeGreyPNGSlow(std::span<const uint8_t> data);

namespace {

constexpr uint64_t kMaxPixels = 1ULL << 28;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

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
      for (size_t i = 0; i < n; ++i) row[i] = uint8_t(row[i] + ((i >= bpp ? row[i - bpp] : 0) + prev[i]) / 2);
      return true;
    case 4:
      for (size_t i = 0; i < n; ++i) {
        row[i] = uint8_t(row[i] + paeth(i >= bpp ? row[i - bpp] : 0, prev[i], i >= bpp ? prev[i - bpp] : 0));
      }
      return true;
    default:
      return false;
  }
}

// One unfiltered row to grey. Rec. 601 luminance in 8-bit fixed point; grey pixels (R = G = B)
// map to themselves. Alpha is not applied, as the codec's RGBA does not apply it. Layers are
// mostly flat stretches of dark or full light: eight pixels whose bytes are all one value are
// taken a word at a time (for RGB that value is their grey; otherwise only dark ones are).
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
    for (size_t i = 0; i < 8; ++i, p += kBpp) {
      out[x + i] = kBpp <= 2 ? p[0] : uint8_t((77 * p[0] + 150 * p[1] + 29 * p[2] + 128) >> 8);
    }
  }
  for (const uint8_t* p = row + x * kBpp; x < width; ++x, p += kBpp) {
    out[x] = kBpp <= 2 ? p[0] : uint8_t((77 * p[0] + 150 * p[1] + 29 * p[2] + 128) >> 8);
  }
}

// An unfiltered RGB row's runs, appended. A stretch of grey pixels (R = G = B) of one value is
// one run of equal bytes, found a few words at a time; other pixels are taken one at a time as
// their luminance, like toGreyOf.
void addRGBRow(const uint8_t* rgb, size_t width, Runs& runs) {
  const std::span<const uint8_t> bytes(rgb, 3 * width);
  size_t x = 0;
  while (x < width) {
    const uint8_t* p = rgb + 3 * x;
    if (p[0] == p[1] && p[1] == p[2]) {
      const size_t n = (RunEnd(bytes, 3 * x) - 3 * x) / 3;
      runs.Add(p[0], n);
      x += n;
      continue;
    }
    runs.Add(uint8_t((77 * p[0] + 150 * p[1] + 29 * p[2] + 128) >> 8), 1);
    ++x;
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

}  // namespace

status::Result<Grey> DecodeGreyPNG(std::span<const uint8_t> data) {
  if (data.size() < 8 + 25 || std::memcmp(data.data(), png::Signature, 8) != 0) {
    return status::Fail("not a PNG image");
  }
  // The slicer's own layer files go through the codec's reader, which skips the black rows
  // while inflating: they stay as the zeros the image starts with.
  if (auto config = png::DecodeConfig(data); config && config->ColorType == 2 &&
                                             config->BitDepth == 8 && config->Width > 0 &&
                                             config->Height > 0 &&
                                             uint64_t(config->Width) * uint64_t(config->Height) <= kMaxPixels) {
    const size_t w = size_t(config->Width);
    Grey g{config->Width, config->Height, std::vector<uint8_t>(w * size_t(config->Height))};
    if (png::ReadOwnRows(data, g.Width, g.Height, true, [&](int64_t y, const uint8_t* rgb) {
          toGreyOf<3>(rgb, g.Pix.data() + size_t(y) * w, w);
        })) {
      return g;
    }
  }
  const uint8_t* ihdr = data.data() + 8;
  if (be32(ihdr) != 13 || std::memcmp(ihdr + 4, "IHDR", 4) != 0) return status::Fail("the PNG image has no header");
  const uint32_t w = be32(ihdr + 8), h = be32(ihdr + 12);
  const uint8_t depth = ihdr[16], ctype = ihdr[17], interlace = ihdr[20];
  const size_t bpp = ctype == 0 ? 1 : ctype == 2 ? 3 : ctype == 4 ? 2 : ctype == 6 ? 4 : 0;
  if (depth != 8 || interlace != 0 || bpp == 0) return DecodeGreyPNGSlow(data);
  if (w == 0 || h == 0 || uint64_t(w) * h > kMaxPixels) return status::Fail("the PNG image size is out of range");

  // The IDAT chunks in order, each checked against its CRC.
  std::vector<std::span<const uint8_t>> idat;
  for (size_t at = 8; at + 12 <= data.size();) {
    const uint32_t len = be32(data.data() + at);
    if (len > data.size() - at - 12) return status::Fail("a PNG chunk is cut off");
    const uint8_t* type = data.data() + at + 4;
    if (crc32_gzip_refl(0, type, len + 4) != be32(type + 4 + len)) return status::Fail("a PNG chunk is damaged");
    if (std::memcmp(type, "IDAT", 4) == 0) idat.emplace_back(type + 4, len);
    if (std::memcmp(type, "IEND", 4) == 0) break;
    at += 12 + len;
  }
  if (idat.empty()) return status::Fail("the PNG image has no pixel data");

  // The zlib header, then raw Deflate: the chunk CRCs already vouch for the bytes, and the
  // stream's Adler-32 costs more than inflating it.
  const std::span<const uint8_t> first = idat[0];
  if (first.size() < 2 || (first[0] & 0x0F) != 8 || (first[0] << 8 | first[1]) % 31 != 0 || (first[1] & 0x20)) {
    return status::Fail("the PNG pixel data is damaged");
  }
  const size_t stride = 1 + size_t(w) * bpp;
  constexpr size_t kRows = 64;
  std::vector<uint8_t> buf(stride * kRows), prev(stride, 0);
  Grey g{w, h, std::vector<uint8_t>(size_t(w) * h)};
  inflate_state s;
  isal_inflate_init(&s);
  s.crc_flag = ISAL_DEFLATE;
  size_t chunk = 0, filled = 0, row = 0;
  s.next_in = const_cast<uint8_t*>(first.data() + 2);
  s.avail_in = uint32_t(first.size() - 2);
  while (row < h) {
    s.next_out = buf.data() + filled;
    s.avail_out = uint32_t(buf.size() - filled);
    if (isal_inflate(&s) != ISAL_DECOMP_OK) return status::Fail("the PNG pixel data is damaged");
    filled = buf.size() - s.avail_out;
    size_t used = 0;
    // Rows of one batch use the row before them in place; only the batch's last row is kept.
    const uint8_t* above = prev.data();
    for (; used + stride <= filled && row < h; used += stride, ++row) {
      uint8_t* r = buf.data() + used;
      if (!unfilter(r[0], r + 1, above + 1, stride - 1, bpp)) return status::Fail("a PNG row has an unknown filter");
      toGrey(r + 1, g.Pix.data() + size_t(row) * w, w, bpp);
      above = r;
    }
    if (used > 0) std::memcpy(prev.data(), buf.data() + used - stride, stride);
    std::memmove(buf.data(), buf.data() + used, filled - used);
    filled -= used;
    if (row >= h) break;
    if (s.avail_in == 0) {
      if (++chunk >= idat.size()) {
        if (s.block_state == ISAL_BLOCK_FINISH || s.avail_out != 0) {
          return status::Fail("the PNG pixel data ends early");
        }
        continue;
      }
      s.next_in = const_cast<uint8_t*>(idat[chunk].data());
      s.avail_in = uint32_t(idat[chunk].size());
    } else if (s.block_state == ISAL_BLOCK_FINISH && used == 0) {
      return status::Fail("the PNG pixel data ends early");
    }
  }
  return g;
}

status::Result<> DecodeGreyPNGRuns(std::span<const uint8_t> data, Runs& runs) {
  // The slicer's own layer files: rows left out by the reader are black, joined into the runs
  // as they are passed.
  if (auto config = png::DecodeConfig(data);
      config && config->ColorType == 2 && config->BitDepth == 8 && config->Width > 0 &&
      config->Height > 0 && uint64_t(config->Width) * uint64_t(config->Height) <= kMaxPixels) {
    const size_t w = size_t(config->Width);
    runs.Reset(config->Width, config->Height);
    size_t next = 0;  // the first row not yet in the runs
    const bool own = png::ReadOwnRows(data, config->Width, config->Height, true,
                                      [&](int64_t y, const uint8_t* rgb) {
                                        runs.Add(0, (size_t(y) - next) * w);
                                        addRGBRow(rgb, w, runs);
                                        next = size_t(y) + 1;
                                      });
    if (own) {
      runs.Add(0, (size_t(config->Height) - next) * w);
      return {};
    }
  }
  auto grey = DecodeGreyPNG(data);
  if (!grey) return std::unexpected(grey.error());
  RunsOf(grey->Pix, grey->Width, grey->Height, runs);
  return {};
}

}  // namespace printjob
