#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "app/slicer/renderer/img/png/png.hpp"

namespace png {

std::unexpected<status::Error> FormatError(const std::string& text) {
  return status::Fail("png: invalid format: " + text);
}

std::unexpected<status::Error> UnsupportedError(const std::string& text) {
  return status::Fail("png: unsupported feature: " + text);
}

namespace {

constexpr size_t kIdatSize = 32768;
// Rows are packed in blocks of about this many bytes so the packed rows are still in cache when
// the compressor reads them.
constexpr size_t kBlockBytes = 256 * 1024;

void putU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// CRC-32 (IEEE) as PNG and gzip define it; ISA-L's folding version runs at memory speed.
uint32_t crc32(uint32_t crc, const uint8_t* p, size_t n) { return crc32_gzip_refl(crc, p, n); }

// One chunk is written as a single buffer: length, type, data, CRC. `buf` holds 8 bytes of room
// before the data and 4 after it.
class ChunkWriter {
 public:
  explicit ChunkWriter(Writer& w) : w_(w) {}

  status::Result<> Write(const char type[4], uint8_t* buf, size_t len) {
    if (len > 0xffffffffULL) {
      return UnsupportedError(std::string(type, 4) + " chunk is too large: " + std::to_string(len));
    }
    putU32(buf, uint32_t(len));
    std::memcpy(buf + 4, type, 4);
    putU32(buf + 8 + len, crc32(0, buf + 4, len + 4));
    return w_.Write({buf, len + 12});
  }

 private:
  Writer& w_;
};

// RGBA → filter byte 0 and R, G, B. The 4-byte stores overlap; the stray fourth byte of each is
// overwritten by the next pixel, and the last pixel is copied bytewise.
void packRow(const uint8_t* src, uint8_t* dst, size_t width) {
  *dst++ = 0;
  size_t i = 0;
  for (; i + 1 < width; ++i) std::memcpy(dst + 3 * i, src + 4 * i, 4);
  dst[3 * i] = src[4 * i];
  dst[3 * i + 1] = src[4 * i + 1];
  dst[3 * i + 2] = src[4 * i + 2];
}

int isalLevel(int level) {
  switch (level) {
    case BestSpeed:
      return 0;
    case BestCompression:
      return 3;
    default:
      return 1;
  }
}

size_t levelBufSize(int isal) {
  switch (isal) {
    case 1:
      return ISAL_DEF_LVL1_DEFAULT;
    case 2:
      return ISAL_DEF_LVL2_DEFAULT;
    case 3:
      return ISAL_DEF_LVL3_DEFAULT;
    default:
      return 0;
  }
}

// Stored deflate blocks (no compression) with the zlib header and Adler-32 trailer.
class StoredDeflate {
 public:
  void Begin(std::vector<uint8_t>& out) { out.insert(out.end(), {0x78, 0x01}); }
  void Add(std::vector<uint8_t>& out, const uint8_t* p, size_t n, bool last) {
    adler_ = adler(adler_, p, n);
    do {
      size_t take = std::min<size_t>(n, 65535);
      bool final = last && take == n;
      out.push_back(final ? 1 : 0);
      out.insert(out.end(),
                 {uint8_t(take), uint8_t(take >> 8), uint8_t(~take), uint8_t(~take >> 8)});
      out.insert(out.end(), p, p + take);
      p += take;
      n -= take;
    } while (n > 0);
    if (last) {
      uint8_t t[4];
      putU32(t, adler_);
      out.insert(out.end(), t, t + 4);
    }
  }

 private:
  static uint32_t adler(uint32_t a, const uint8_t* p, size_t n) {
    uint32_t s1 = a & 0xffff, s2 = a >> 16;
    while (n > 0) {
      size_t k = std::min<size_t>(n, 5552);
      n -= k;
      while (k--) {
        s1 += *p++;
        s2 += s1;
      }
      s1 %= 65521;
      s2 %= 65521;
    }
    return (s2 << 16) | s1;
  }
  uint32_t adler_ = 1;
};

}  // namespace

status::Result<> Encoder::Encode(Writer& w, const View& image) const {
  if (image.Width < 1 || image.Height < 1 || image.Width > 0xffffffffLL ||
      image.Height > 0xffffffffLL) {
    return FormatError("invalid image size: " + std::to_string(image.Width) + "x" +
                       std::to_string(image.Height));
  }
  const size_t width = size_t(image.Width), height = size_t(image.Height);
  if (image.Pix.size() / 4 / width < height) {
    return FormatError("pixel buffer too small for " + std::to_string(image.Width) + "x" +
                       std::to_string(image.Height));
  }
  ChunkWriter chunks(w);
  STATUS_RETURN_IF_ERROR(w.Write({Signature, 8}));

  uint8_t ihdr[8 + 13 + 4];
  putU32(ihdr + 8, uint32_t(width));
  putU32(ihdr + 12, uint32_t(height));
  ihdr[16] = 8;  // bit depth
  ihdr[17] = 2;  // truecolour
  ihdr[18] = ihdr[19] = ihdr[20] = 0;
  STATUS_RETURN_IF_ERROR(chunks.Write("IHDR", ihdr, 13));

  const size_t rowBytes = 1 + 3 * width;
  const size_t blockRows = std::max<size_t>(1, kBlockBytes / rowBytes);
  std::vector<uint8_t> block(blockRows * rowBytes);
  std::vector<uint8_t> idat(8 + kIdatSize + 4);
  const uint8_t* src = image.Pix.data();

  if (CompressionLevel == NoCompression) {
    StoredDeflate deflate;
    std::vector<uint8_t> out(8);
    deflate.Begin(out);
    auto flushFull = [&](bool all) -> status::Result<> {
      size_t at = 8;
      while (out.size() - at >= kIdatSize || (all && out.size() > at)) {
        size_t n = std::min(kIdatSize, out.size() - at);
        std::memcpy(idat.data() + 8, out.data() + at, n);
        STATUS_RETURN_IF_ERROR(chunks.Write("IDAT", idat.data(), n));
        at += n;
      }
      out.erase(out.begin() + 8, out.begin() + at);
      return {};
    };
    for (size_t y = 0; y < height; y += blockRows) {
      size_t rows = std::min(blockRows, height - y);
      for (size_t r = 0; r < rows; ++r)
        packRow(src + (y + r) * width * 4, block.data() + r * rowBytes, width);
      deflate.Add(out, block.data(), rows * rowBytes, y + rows == height);
      STATUS_RETURN_IF_ERROR(flushFull(false));
    }
    STATUS_RETURN_IF_ERROR(flushFull(true));
  } else {
    const int level = isalLevel(CompressionLevel);
    std::unique_ptr<uint8_t[]> levelBuf(levelBufSize(level) ? new uint8_t[levelBufSize(level)]
                                                            : nullptr);
    isal_zstream z;
    isal_deflate_init(&z);
    z.level = uint32_t(level);
    z.level_buf = levelBuf.get();
    z.level_buf_size = uint32_t(levelBufSize(level));
    z.gzip_flag = IGZIP_ZLIB;
    z.flush = NO_FLUSH;
    z.next_out = idat.data() + 8;
    z.avail_out = kIdatSize;

    for (size_t y = 0; y < height; y += blockRows) {
      size_t rows = std::min(blockRows, height - y);
      for (size_t r = 0; r < rows; ++r)
        packRow(src + (y + r) * width * 4, block.data() + r * rowBytes, width);
      z.next_in = block.data();
      z.avail_in = uint32_t(rows * rowBytes);
      z.end_of_stream = y + rows == height;
      for (;;) {
        if (isal_deflate(&z) != COMP_OK) return FormatError("deflate failed");
        if (z.avail_out == 0) {
          STATUS_RETURN_IF_ERROR(chunks.Write("IDAT", idat.data(), kIdatSize));
          z.next_out = idat.data() + 8;
          z.avail_out = kIdatSize;
          continue;
        }
        if (z.avail_in == 0 && (!z.end_of_stream || z.internal_state.state == ZSTATE_END)) break;
      }
    }
    if (z.avail_out < kIdatSize) {
      STATUS_RETURN_IF_ERROR(chunks.Write("IDAT", idat.data(), kIdatSize - z.avail_out));
    }
  }

  uint8_t iend[12];
  return chunks.Write("IEND", iend, 0);
}

}  // namespace png
