// The pieces of a PNG stream the encoders share: chunks with their CRC, IDAT chunks cut from the
// compressor's output, the zlib header and trailer around raw deflate data. Private to the
// package.
#pragma once

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "app/png/encode.hpp"
#include "app/png/errors.hpp"

namespace png {

constexpr size_t kIdatSize = 32768;
// Rows are packed in blocks of about this many bytes so the packed rows are still in cache when
// the compressor reads them.
constexpr size_t kBlockBytes = 256 * 1024;

inline void putU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// CRC-32 (IEEE) as PNG and gzip define it; ISA-L's folding version runs at memory speed.
inline uint32_t crc32(uint32_t crc, const uint8_t* p, size_t n) {
  return crc32_gzip_refl(crc, p, n);
}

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

// Adler-32 of A then B from the checksums of A and of B (B `lenB` bytes long): the sums of B
// each grow by A's byte sum, which the checksum holds as its low half minus 1.
inline uint32_t adlerCombine(uint32_t adlerA, uint32_t adlerB, uint64_t lenB) {
  constexpr uint64_t kMod = 65521;
  const uint64_t sumA = adlerA & 0xffff, runA = adlerA >> 16;
  const uint64_t sumB = adlerB & 0xffff, runB = adlerB >> 16;
  const uint64_t sum = (sumA + sumB + kMod - 1) % kMod;
  const uint64_t run = (runA + runB + (lenB % kMod) * ((sumA + kMod - 1) % kMod)) % kMod;
  return uint32_t(run << 16 | sum);
}

// The ISA-L level of an Encoder::CompressionLevel.
inline int isalLevel(int level) {
  switch (level) {
    case BestSpeed:
      return 0;
    case BestCompression:
      return 3;
    default:
      return 1;
  }
}

// Deflate output cut into IDAT chunks of kIdatSize bytes as it comes.
class IdatOut {
 public:
  explicit IdatOut(ChunkWriter& chunks) : chunks_(chunks), buf_(8 + kIdatSize + 4) {}

  // Room for the compressor: Next() … Next() + Room(); Advance(n) takes n bytes written there.
  uint8_t* Next() { return buf_.data() + 8 + used_; }
  size_t Room() const { return kIdatSize - used_; }
  status::Result<> Advance(size_t n) {
    used_ += n;
    return used_ == kIdatSize ? Flush() : status::Result<>{};
  }
  status::Result<> Put(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      const size_t n = std::min(bytes.size(), Room());
      std::memcpy(Next(), bytes.data(), n);
      bytes = bytes.subspan(n);
      STATUS_RETURN_IF_ERROR(Advance(n));
    }
    return {};
  }
  // Writes what is held as one IDAT chunk (none when nothing is held).
  status::Result<> Flush() {
    if (used_ == 0) return {};
    STATUS_RETURN_IF_ERROR(chunks_.Write("IDAT", buf_.data(), used_));
    used_ = 0;
    return {};
  }

 private:
  ChunkWriter& chunks_;
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
};

// Our own zlib header (deflate, 32 KiB window, no dictionary) around the raw deflate data.
constexpr uint8_t kZlibHeader[2] = {0x78, 0x01};
// An empty final block with fixed codes: ends a stream whose last data was copied or flushed.
constexpr uint8_t kFinalBlock[2] = {0x03, 0x00};

// The PNG signature and an IHDR chunk of 8 bits a sample, no interlacing; colour type 0 is grey,
// 2 truecolour, 6 truecolour with alpha.
inline status::Result<> writeHeader(Writer& w, ChunkWriter& chunks, size_t width, size_t height,
                                    uint8_t colourType) {
  STATUS_RETURN_IF_ERROR(w.Write({Signature, 8}));
  uint8_t ihdr[8 + 13 + 4];
  putU32(ihdr + 8, uint32_t(width));
  putU32(ihdr + 12, uint32_t(height));
  ihdr[16] = 8;  // bit depth
  ihdr[17] = colourType;
  ihdr[18] = ihdr[19] = ihdr[20] = 0;
  return chunks.Write("IHDR", ihdr, 13);
}

// Runs the compressor on the input `z` holds until it has taken all of it and written into `out`
// all it will for now: the rest of the stream when z.end_of_stream is set.
inline status::Result<> drain(isal_zstream& z, IdatOut& out) {
  for (;;) {
    z.next_out = out.Next();
    z.avail_out = uint32_t(out.Room());
    if (isal_deflate(&z) != COMP_OK) return FormatError("deflate failed");
    const bool full = z.avail_out == 0;
    STATUS_RETURN_IF_ERROR(out.Advance(size_t(z.next_out - out.Next())));
    if (full || z.avail_in > 0) continue;
    if (!z.end_of_stream || z.internal_state.state == ZSTATE_END) return {};
  }
}

// The zlib trailer (the Adler-32 of every row) and the last IDAT chunk.
inline status::Result<> endStream(IdatOut& out, uint32_t adler) {
  uint8_t trailer[4];
  putU32(trailer, adler);
  STATUS_RETURN_IF_ERROR(out.Put(trailer));
  return out.Flush();
}

// The IEND chunk that closes the image.
inline status::Result<> writeEnd(ChunkWriter& chunks) {
  uint8_t iend[12];
  return chunks.Write("IEND", iend, 0);
}

}  // namespace png
