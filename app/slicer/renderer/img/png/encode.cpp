#include <isa-l/crc.h>

#include <algorithm>
#include <cstring>
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

#include "app/slicer/renderer/img/png/blank_rows.hpp"
#include "app/slicer/renderer/img/png/grey_rows.hpp"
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

// RGBA → R, G, B for `n` pixels. The 4-byte stores overlap; the stray fourth byte of each is
// overwritten by the next pixel, and the last pixel is copied bytewise so nothing past the span
// changes.
void packSpan(const uint8_t* src, uint8_t* dst, size_t n) {
  if (n == 0) return;
  size_t i = 0;
  for (; i + 1 < n; ++i) std::memcpy(dst + 3 * i, src + 4 * i, 4);
  dst[3 * i] = src[4 * i];
  dst[3 * i + 1] = src[4 * i + 1];
  dst[3 * i + 2] = src[4 * i + 2];
}

// packSpan of the pixels scaled by the mask, through a small buffer that stays in cache.
void packMaskedSpan(const uint8_t* src, const uint8_t* mask, uint8_t* dst, size_t n) {
  constexpr size_t kChunk = 64;
  uint8_t scaled[4 * kChunk];
  for (size_t i = 0; i < n; i += kChunk) {
    const size_t k = std::min(kChunk, n - i);
    ScaleByMask(src + 4 * i, mask + 4 * i, scaled, 4 * k);
    packSpan(scaled, dst + 3 * i, k);
  }
}

// Adler-32 of A then B from the checksums of A and of B (B `lenB` bytes long): the sums of B
// each grow by A's byte sum, which the checksum holds as its low half minus 1.
uint32_t adlerCombine(uint32_t adlerA, uint32_t adlerB, uint64_t lenB) {
  constexpr uint64_t kMod = 65521;
  const uint64_t sumA = adlerA & 0xffff, runA = adlerA >> 16;
  const uint64_t sumB = adlerB & 0xffff, runB = adlerB >> 16;
  const uint64_t sum = (sumA + sumB + kMod - 1) % kMod;
  const uint64_t run = (runA + runB + (lenB % kMod) * ((sumA + kMod - 1) % kMod)) % kMod;
  return uint32_t(run << 16 | sum);
}

// A colour table whose every channel is the value, its complement or a constant: channel c of
// value v is ((v ^ Flip[c]) & Keep[c]) | Set[c]. Layer tables are of this form, which lets rows be
// coloured sixteen pixels a step.
struct ChannelForm {
  uint8_t Flip[3], Keep[3], Set[3];
};

std::optional<ChannelForm> channelForm(const Palette& p) {
  ChannelForm f{};
  for (int c = 0; c < 3; ++c) {
    const uint8_t first = p[0][size_t(c)];
    if (first == 0 && p[255][size_t(c)] == 255) {
      f.Flip[c] = 0, f.Keep[c] = 255, f.Set[c] = 0;
    } else if (first == 255 && p[255][size_t(c)] == 0) {
      f.Flip[c] = 255, f.Keep[c] = 255, f.Set[c] = 0;
    } else {
      f.Flip[c] = 0, f.Keep[c] = 0, f.Set[c] = first;
    }
    for (size_t v = 0; v < 256; ++v) {
      if (p[v][size_t(c)] != (((uint8_t(v) ^ f.Flip[c]) & f.Keep[c]) | f.Set[c]))
        return std::nullopt;
    }
  }
  return f;
}

// R, G, B of `n` values of a table of form `f`.
void colourScalar(const uint8_t* src, uint8_t* dst, size_t n, const ChannelForm& f) {
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c)
      dst[3 * i + size_t(c)] = uint8_t(((src[i] ^ f.Flip[c]) & f.Keep[c]) | f.Set[c]);
}

#if defined(__SSE2__)
// colourScalar sixteen values a step: each value is spread to its three bytes by byte shuffles.
__attribute__((target("ssse3"))) void colourShuffled(const uint8_t* src, uint8_t* dst, size_t n,
                                                     const ChannelForm& f) {
  const __m128i spread[3] = {
      _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5),
      _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10),
      _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15)};
  __m128i flip[3], keep[3], set[3];
  for (int k = 0; k < 3; ++k) {
    alignas(16) uint8_t fl[16], ke[16], se[16];
    for (int j = 0; j < 16; ++j) {
      const int c = (16 * k + j) % 3;
      fl[j] = f.Flip[c], ke[j] = f.Keep[c], se[j] = f.Set[c];
    }
    flip[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(fl));
    keep[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(ke));
    set[k] = _mm_load_si128(reinterpret_cast<const __m128i*>(se));
  }
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    for (int k = 0; k < 3; ++k) {
      const __m128i b = _mm_shuffle_epi8(v, spread[k]);
      const __m128i out = _mm_or_si128(_mm_and_si128(_mm_xor_si128(b, flip[k]), keep[k]), set[k]);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * i + 16 * size_t(k)), out);
    }
  }
  colourScalar(src + i, dst + 3 * i, n - i, f);
}
#endif

void colour(const uint8_t* src, uint8_t* dst, size_t n, const ChannelForm& f) {
#if defined(__SSE2__)
  static const bool shuffles = __builtin_cpu_supports("ssse3");
  if (shuffles) return colourShuffled(src, dst, n, f);
#endif
  colourScalar(src, dst, n, f);
}

// Turns image rows into PNG scanlines (filter byte 0, then R, G, B) and keeps the zlib Adler-32
// of every scanline packed so far. Pixels the view declares background are written from one
// pre-packed row instead of being read, and whole background rows are summed arithmetically (on a
// black background, the zero bytes around the content too).
class RowPacker {
 public:
  explicit RowPacker(const View& image)
      : width_(size_t(image.Width)),
        height_(size_t(image.Height)),
        rowBytes_(1 + 3 * width_),
        src_(image.Pix.data()),
        mask_(image.Mask),
        colours_(image.Colours),
        form_(image.Colours ? channelForm(*image.Colours) : std::nullopt),
        bpp_(image.Colours ? 1 : 4),
        box_{0, 0, int64_t(width_), int64_t(height_)} {
    if (!image.Content) return;
    const Box& c = *image.Content;
    if (image.ContentOnly) srcStride_ = size_t(std::max<int64_t>(c.X1 - c.X0, 0)) * bpp_;
    box_ = {std::clamp<int64_t>(c.X0, 0, image.Width), std::clamp<int64_t>(c.Y0, 0, image.Height),
            std::clamp<int64_t>(c.X1, 0, image.Width), std::clamp<int64_t>(c.Y1, 0, image.Height)};
    if (box_.X0 >= box_.X1 || box_.Y0 >= box_.Y1) box_ = {};
    blank_.resize(rowBytes_);
    blank_[0] = 0;
    for (size_t x = 0; x < width_; ++x) std::memcpy(&blank_[1 + 3 * x], image.Background.data(), 3);
    blankAdler_ = isal_adler32(1, blank_.data(), rowBytes_);
    blackBackground_ =
        image.Background[0] == 0 && image.Background[1] == 0 && image.Background[2] == 0;
  }

  size_t RowBytes() const { return rowBytes_; }
  uint32_t Adler() const { return adler_; }

  // Rows above and below the content that are wholly background (every row for an empty box);
  // none without a content box.
  size_t BlankRowsAbove() const {
    if (blank_.empty()) return 0;
    return box_.Empty() ? height_ : size_t(box_.Y0);
  }
  size_t BlankRowsBelow() const {
    return blank_.empty() || box_.Empty() ? 0 : height_ - size_t(box_.Y1);
  }
  // One background scanline (empty without a content box).
  std::span<const uint8_t> BlankRow() const { return blank_; }
  // Accounts for `rows` background rows written by someone else, as Pack would have.
  void SkipBlankRows(size_t rows) {
    for (size_t r = 0; r < rows; ++r) adler_ = adlerCombine(adler_, blankAdler_, rowBytes_);
  }

  // Packs rows y … y + rows − 1 into `dst` (rows × RowBytes() bytes). Packing into the same
  // `dst` again, rows already packed there keep the background beside the content: every row
  // of the box has the same content columns, and a background row has the same bytes there.
  void Pack(size_t y, size_t rows, uint8_t* dst) {
    if (dst != packedInto_) packedInto_ = dst, rowsPacked_ = 0;
    const size_t packedBefore = rowsPacked_;
    rowsPacked_ = std::max(rowsPacked_, rows);
    for (size_t r = 0; r < rows; ++r, dst += rowBytes_) {
      const int64_t row = int64_t(y + r);
      if (row < box_.Y0 || row >= box_.Y1) {
        std::memcpy(dst, blank_.data(), rowBytes_);
        adler_ = adlerCombine(adler_, blankAdler_, rowBytes_);
        continue;
      }
      // The row's first content pixel.
      const uint8_t* src = srcStride_ != 0 ? src_ + size_t(row - box_.Y0) * srcStride_
                                           : src_ + (size_t(row) * width_ + size_t(box_.X0)) * bpp_;
      if (box_.X0 == 0 && box_.X1 == int64_t(width_)) {
        dst[0] = 0;
        pack(size_t(row), 0, src, dst + 1, width_);
        adler_ = isal_adler32(adler_, dst, rowBytes_);
        continue;
      }
      const size_t x0 = size_t(box_.X0), n = size_t(box_.X1 - box_.X0);
      uint8_t* span = dst + 1 + 3 * x0;
      // The background on either side of the content (the filter byte with the left side).
      if (r >= packedBefore) {
        std::memcpy(dst, blank_.data(), 1 + 3 * x0);
        std::memcpy(span + 3 * n, blank_.data() + 1 + 3 * (x0 + n), rowBytes_ - 1 - 3 * (x0 + n));
      }
      pack(size_t(row), x0, src, span, n);
      if (blackBackground_) {
        // The zero bytes around the content only advance the running sum.
        const size_t tail = rowBytes_ - 1 - 3 * (x0 + n);
        adler_ = adlerCombine(adler_, zeroAdler(1 + 3 * x0), 1 + 3 * x0);
        adler_ = isal_adler32(adler_, span, 3 * n);
        adler_ = adlerCombine(adler_, zeroAdler(tail), tail);
      } else {
        adler_ = isal_adler32(adler_, dst, rowBytes_);
      }
    }
  }

 private:
  // Packs the n pixels from `src`, which start at (x0, row), scaled by the mask where it reaches.
  void pack(size_t row, size_t x0, const uint8_t* src, uint8_t* dst, size_t n) const {
    const size_t at = (row * width_ + x0) * 4;
    const size_t masked = at < mask_.size() ? std::min(n, (mask_.size() - at) / 4) : 0;
    if (colours_) {
      packColoured(src, mask_.data() + at, dst, n, masked);
      return;
    }
    if (masked > 0) packMaskedSpan(src, mask_.data() + at, dst, masked);
    packSpan(src + 4 * masked, dst + 3 * masked, n - masked);
  }

  // One-byte pixels through the colour table, the first `masked` of them scaled by the mask,
  // through a small buffer that stays in cache.
  void packColoured(const uint8_t* src, const uint8_t* mask, uint8_t* dst, size_t n,
                    size_t masked) const {
    if (masked == 0 && form_) {
      colour(src, dst, n, *form_);
      return;
    }
    if (masked == 0 && n > 0) {
      // Straight from the table; the 4-byte stores overlap as in packSpan.
      size_t i = 0;
      for (; i + 1 < n; ++i) std::memcpy(dst + 3 * i, (*colours_)[src[i]].data(), 4);
      std::memcpy(dst + 3 * i, (*colours_)[src[i]].data(), 3);
      return;
    }
    constexpr size_t kChunk = 64;
    uint8_t rgba[4 * kChunk];
    for (size_t i = 0; i < n; i += kChunk) {
      const size_t k = std::min(kChunk, n - i);
      for (size_t j = 0; j < k; ++j) std::memcpy(rgba + 4 * j, (*colours_)[src[i + j]].data(), 4);
      const size_t scaled = i < masked ? std::min(k, masked - i) : 0;
      if (scaled > 0) ScaleByMask(rgba, mask + 4 * i, rgba, 4 * scaled);
      packSpan(rgba, dst + 3 * i, k);
    }
  }

  // Adler-32 of `n` zero bytes: the byte sum stays 1 and the running sum grows by 1 a byte.
  static uint32_t zeroAdler(uint64_t n) { return uint32_t((n % 65521) << 16 | 1); }

  const size_t width_, height_, rowBytes_;
  const uint8_t* src_;
  const std::span<const uint8_t> mask_;
  const Palette* colours_;
  const std::optional<ChannelForm> form_;  // of colours_, when it has one
  const size_t bpp_;                       // bytes a source pixel: 4 (RGBA) or 1 (through colours_)
  size_t srcStride_ = 0;  // bytes a row of a content-only buffer; 0: whole-image rows
  Box box_;
  std::vector<uint8_t> blank_;
  uint32_t blankAdler_ = 1;
  bool blackBackground_ = false;
  uint32_t adler_ = 1;
  const uint8_t* packedInto_ = nullptr;  // the buffer Pack last packed into
  size_t rowsPacked_ = 0;                // its rows that hold a packed row
};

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

}  // namespace

namespace {

// Every byte of `src` scaled by the byte of `mask` / 255 (truncated) into `dst`, sixteen a step in
// 16-bit lanes (x / 255 is (x + 1 + (x >> 8)) >> 8 for every product of two bytes), with alpha
// bytes (every fourth) put back when `keepAlpha`. Returns how many bytes it did: the rest are
// fewer than sixteen.
size_t scaleSixteens(const uint8_t* src, const uint8_t* mask, uint8_t* dst, size_t bytes,
                     bool keepAlpha) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi16(1);
  const __m128i alpha = keepAlpha ? _mm_set1_epi32(int32_t(0xff000000u)) : zero;
  auto scale = [&](__m128i a, __m128i b) {
    const __m128i x = _mm_mullo_epi16(a, b);
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, one), _mm_srli_epi16(x, 8)), 8);
  };
  for (; i + 16 <= bytes; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + i));
    const __m128i lo = scale(_mm_unpacklo_epi8(v, zero), _mm_unpacklo_epi8(k, zero));
    const __m128i hi = scale(_mm_unpackhi_epi8(v, zero), _mm_unpackhi_epi8(k, zero));
    const __m128i scaled = _mm_packus_epi16(lo, hi);
    const __m128i out = _mm_or_si128(_mm_andnot_si128(alpha, scaled), _mm_and_si128(alpha, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), out);
  }
#endif
  return i;
}

}  // namespace

void ScaleByMask(const uint8_t* src, const uint8_t* mask, uint8_t* dst, size_t bytes) {
  size_t i = scaleSixteens(src, mask, dst, bytes, true);
  for (; i < bytes; ++i) dst[i] = i % 4 == 3 ? src[i] : uint8_t(unsigned(mask[i]) * src[i] / 255);
}

void ScaleBytes(const uint8_t* src, const uint8_t* mask, uint8_t* dst, size_t bytes) {
  size_t i = scaleSixteens(src, mask, dst, bytes, false);
  for (; i < bytes; ++i) dst[i] = uint8_t(unsigned(mask[i]) * src[i] / 255);
}

namespace {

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

// The zlib trailer (the Adler-32 of every row) and the last IDAT chunk.
status::Result<> endStream(IdatOut& out, uint32_t adler) {
  uint8_t trailer[4];
  putU32(trailer, adler);
  STATUS_RETURN_IF_ERROR(out.Put(trailer));
  return out.Flush();
}

// The zlib stream of every row the packer makes, as IDAT chunks. Raw deflate inside our own zlib
// header and trailer: the packer already sums what it packs, which for background rows costs
// nothing. Whole runs of background rows above and below the content are copied from their
// compressed form (BlankRunFor); the compressor sees only the rows between.
status::Result<> deflateRows(ChunkWriter& chunks, RowPacker& packer, size_t height, int level,
                             std::optional<uint32_t> slot) {
  IdatOut out(chunks);
  STATUS_RETURN_IF_ERROR(out.Put(kZlibHeader));

  size_t runsAbove = 0, runsBelow = 0;
  std::shared_ptr<const BlankRun> run;
  if (packer.BlankRowsAbove() + packer.BlankRowsBelow() > 0) {
    auto r = BlankRunFor(packer.BlankRow(), level);
    if (!r) return std::unexpected(r.error());
    run = *r;
    runsAbove = packer.BlankRowsAbove() / run->Rows;
    runsBelow = packer.BlankRowsBelow() / run->Rows;
  }
  auto copyRuns = [&](size_t runs) -> status::Result<> {
    for (size_t i = 0; i < runs; ++i) STATUS_RETURN_IF_ERROR(out.Put(run->Deflated));
    packer.SkipBlankRows(runs * (run ? run->Rows : 0));
    return {};
  };
  STATUS_RETURN_IF_ERROR(copyRuns(runsAbove));

  const size_t first = runsAbove * (run ? run->Rows : 0);
  const size_t last = height - runsBelow * (run ? run->Rows : 0);
  if (first < last) {
    const size_t rowBytes = packer.RowBytes();
    const size_t blockRows = std::max<size_t>(1, kBlockBytes / rowBytes);
    // Every byte handed to the compressor is packed first: no need to clear the block.
    const std::unique_ptr<uint8_t[]> blockMem(new uint8_t[blockRows * rowBytes]);
    uint8_t* block = blockMem.get();
    DeflateStream stream(level, slot);
    isal_zstream& z = stream.Z();
    for (size_t y = first; y < last; y += blockRows) {
      const size_t rows = std::min(blockRows, last - y);
      packer.Pack(y, rows, block);
      z.next_in = block;
      z.avail_in = uint32_t(rows * rowBytes);
      const bool end = y + rows == last;
      // Copied runs follow a full flush; otherwise this is the stream's final block.
      if (end && runsBelow > 0) z.flush = FULL_FLUSH;
      z.end_of_stream = end && runsBelow == 0;
      for (;;) {
        z.next_out = out.Next();
        z.avail_out = uint32_t(out.Room());
        if (isal_deflate(&z) != COMP_OK) return FormatError("deflate failed");
        const bool full = z.avail_out == 0;
        STATUS_RETURN_IF_ERROR(out.Advance(size_t(z.next_out - out.Next())));
        if (full || z.avail_in > 0) continue;
        if (!end || z.flush == FULL_FLUSH || z.internal_state.state == ZSTATE_END) break;
      }
    }
  }
  STATUS_RETURN_IF_ERROR(copyRuns(runsBelow));
  if (!(first < last) || runsBelow > 0) {
    // An empty final block with fixed codes ends the stream.
    constexpr uint8_t kFinalBlock[2] = {0x03, 0x00};
    STATUS_RETURN_IF_ERROR(out.Put(kFinalBlock));
  }
  return endStream(out, packer.Adler());
}

// The rows in stored (uncompressed) deflate blocks inside the zlib header and trailer.
status::Result<> storeRows(ChunkWriter& chunks, RowPacker& packer, size_t height) {
  IdatOut out(chunks);
  STATUS_RETURN_IF_ERROR(out.Put(kZlibHeader));
  const size_t rowBytes = packer.RowBytes();
  const size_t blockRows = std::max<size_t>(1, kBlockBytes / rowBytes);
  std::vector<uint8_t> block(blockRows * rowBytes);
  for (size_t y = 0; y < height; y += blockRows) {
    const size_t rows = std::min(blockRows, height - y);
    packer.Pack(y, rows, block.data());
    std::span<const uint8_t> left(block.data(), rows * rowBytes);
    while (!left.empty()) {
      const size_t take = std::min<size_t>(left.size(), 65535);
      const bool final = y + rows == height && take == left.size();
      const uint8_t head[5] = {uint8_t(final ? 1 : 0), uint8_t(take), uint8_t(take >> 8),
                               uint8_t(~take), uint8_t(~take >> 8)};
      STATUS_RETURN_IF_ERROR(out.Put(head));
      STATUS_RETURN_IF_ERROR(out.Put(left.first(take)));
      left = left.subspan(take);
    }
  }
  return endStream(out, packer.Adler());
}

}  // namespace

status::Result<> Encoder::Encode(Writer& w, const View& image) const {
  if (image.Width < 1 || image.Height < 1 || image.Width > 0xffffffffLL ||
      image.Height > 0xffffffffLL) {
    return FormatError("invalid image size: " + std::to_string(image.Width) + "x" +
                       std::to_string(image.Height));
  }
  const size_t width = size_t(image.Width), height = size_t(image.Height);
  const size_t bpp = image.Colours ? 1 : 4;
  if (image.ContentOnly) {
    const std::optional<Box>& c = image.Content;
    if (!c || c->X0 < 0 || c->Y0 < 0 || c->X1 > image.Width || c->Y1 > image.Height ||
        c->X0 > c->X1 || c->Y0 > c->Y1) {
      return FormatError("content box outside the image");
    }
    if (image.Pix.size() / bpp < size_t(c->X1 - c->X0) * size_t(c->Y1 - c->Y0)) {
      return FormatError("pixel buffer too small for the content box");
    }
  } else if (image.Pix.size() / bpp / width < height) {
    return FormatError("pixel buffer too small for " + std::to_string(image.Width) + "x" +
                       std::to_string(image.Height));
  }
  const auto& bg = image.Background;
  if (!image.Mask.empty() && image.Content && (bg[0] != 0 || bg[1] != 0 || bg[2] != 0)) {
    return FormatError("a mask needs a black background");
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

  RowPacker packer(image);
  if (CompressionLevel == NoCompression) {
    STATUS_RETURN_IF_ERROR(storeRows(chunks, packer, height));
  } else {
    STATUS_RETURN_IF_ERROR(
        deflateRows(chunks, packer, height, isalLevel(CompressionLevel), image.Slot));
  }

  uint8_t iend[12];
  return chunks.Write("IEND", iend, 0);
}

namespace {

// Whether the n bytes at p are all zero, 32 a step.
bool allZero(const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, 32);
    if ((w[0] | w[1] | w[2] | w[3]) != 0) return false;
  }
  for (; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

}  // namespace

struct GreyRows::State {
  State(Writer& w, size_t width, size_t height, int level)
      : writer(w), chunks(w), out(chunks), width(width), height(height), rowBytes(1 + width),
        level(level), blockRows(std::max<size_t>(1, kBlockBytes / rowBytes)) {}
  Writer& writer;
  ChunkWriter chunks;
  IdatOut out;
  const size_t width, height, rowBytes;
  const int level;
  const size_t blockRows;
  size_t y = 0;       // rows given so far, copied runs included
  size_t filled = 0;  // rows waiting in the block
  bool deflated = false;  // whether the compressor has started
  uint32_t adler = 1;
  std::shared_ptr<const BlankRun> run;
  std::unique_ptr<DeflateStream> stream;

  // Kept per thread: fresh memory would cost page faults on every layer.
  static std::vector<uint8_t>& block() {
    thread_local std::vector<uint8_t> b;
    return b;
  }

  status::Result<> blankRun() {
    if (run) return {};
    thread_local std::vector<uint8_t> blank;
    blank.assign(rowBytes, 0);
    auto r = BlankRunFor(blank, level);
    if (!r) return std::unexpected(r.error());
    run = *r;
    return {};
  }
  // Copies `runs` blank runs; the stream must be at its start or just fully flushed.
  status::Result<> copyRuns(size_t runs) {
    for (size_t i = 0; i < runs; ++i) STATUS_RETURN_IF_ERROR(out.Put(run->Deflated));
    // Adler-32 after n more zero bytes: the byte sum stays, the running sum grows by it n times.
    const uint64_t n = uint64_t(runs) * run->Rows * rowBytes;
    adler = adlerCombine(adler, uint32_t((n % 65521) << 16 | 1), n);
    y += runs * run->Rows;
    return {};
  }
  // Compresses the rows waiting in the block; `flush` as ISA-L takes it, `last` ends the stream.
  status::Result<> deflate(int flush, bool last) {
    std::vector<uint8_t>& b = block();
    if (!stream) stream = std::make_unique<DeflateStream>(level);
    isal_zstream& z = stream->Z();
    adler = isal_adler32(adler, b.data(), filled * rowBytes);
    z.next_in = b.data();
    z.avail_in = uint32_t(filled * rowBytes);
    z.flush = flush;
    z.end_of_stream = last;
    for (;;) {
      z.next_out = out.Next();
      z.avail_out = uint32_t(out.Room());
      if (isal_deflate(&z) != COMP_OK) return FormatError("deflate failed");
      const bool full = z.avail_out == 0;
      STATUS_RETURN_IF_ERROR(out.Advance(size_t(z.next_out - out.Next())));
      if (full || z.avail_in > 0) continue;
      if (!last || z.internal_state.state == ZSTATE_END) break;
    }
    filled = 0;
    deflated = true;
    return {};
  }
  uint8_t* nextRow() { return block().data() + filled * rowBytes; }
  status::Result<> rowAdded() {
    ++filled;
    ++y;
    return filled == blockRows ? deflate(NO_FLUSH, false) : status::Result<>{};
  }
};

GreyRows::GreyRows(Writer& w, size_t width, size_t height, int level)
    : s_(std::make_unique<State>(w, width, height, level)) {}

GreyRows::~GreyRows() = default;

status::Result<> GreyRows::Begin(size_t first) {
  State& s = *s_;
  STATUS_RETURN_IF_ERROR(s.writer.Write({Signature, 8}));
  uint8_t ihdr[8 + 13 + 4];
  putU32(ihdr + 8, uint32_t(s.width));
  putU32(ihdr + 12, uint32_t(s.height));
  ihdr[16] = 8;  // bit depth
  ihdr[17] = 0;  // grey
  ihdr[18] = ihdr[19] = ihdr[20] = 0;
  STATUS_RETURN_IF_ERROR(s.chunks.Write("IHDR", ihdr, 13));
  STATUS_RETURN_IF_ERROR(s.out.Put(kZlibHeader));
  State::block().resize(s.blockRows * s.rowBytes);
  first = std::min(first, s.height);
  if (first > 0) {
    STATUS_RETURN_IF_ERROR(s.blankRun());
    STATUS_RETURN_IF_ERROR(s.copyRuns(first / s.run->Rows));
  }
  return Black(first - s.y);
}

status::Result<> GreyRows::Row(const uint8_t* pix) {
  State& s = *s_;
  if (s.y >= s.height) return FormatError("more rows than the image has");
  uint8_t* row = s.nextRow();
  row[0] = 0;  // filter None
  std::memcpy(row + 1, pix, s.width);
  return s.rowAdded();
}

status::Result<> GreyRows::Black(size_t rows) {
  State& s = *s_;
  if (rows > s.height - s.y) return FormatError("more rows than the image has");
  for (size_t r = 0; r < rows; ++r) {
    std::memset(s.nextRow(), 0, s.rowBytes);
    STATUS_RETURN_IF_ERROR(s.rowAdded());
  }
  return {};
}

status::Result<> GreyRows::End() {
  State& s = *s_;
  const size_t left = s.height - s.y;
  STATUS_RETURN_IF_ERROR(s.blankRun());
  const size_t runs = left / s.run->Rows;
  // The rows short of a whole run first (all black rows are alike), then the runs after a full
  // flush, then an empty final block; without runs the compressor ends the stream itself.
  STATUS_RETURN_IF_ERROR(Black(left - runs * s.run->Rows));
  if (runs == 0) {
    STATUS_RETURN_IF_ERROR(s.deflate(NO_FLUSH, true));
  } else {
    if (s.filled > 0 || s.deflated) STATUS_RETURN_IF_ERROR(s.deflate(FULL_FLUSH, false));
    STATUS_RETURN_IF_ERROR(s.copyRuns(runs));
    // An empty final block with fixed codes ends the stream.
    constexpr uint8_t kFinalBlock[2] = {0x03, 0x00};
    STATUS_RETURN_IF_ERROR(s.out.Put(kFinalBlock));
  }
  STATUS_RETURN_IF_ERROR(endStream(s.out, s.adler));
  uint8_t iend[12];
  return s.chunks.Write("IEND", iend, 0);
}

status::Result<> Encoder::EncodeGrey(Writer& w, std::span<const uint8_t> pix, int64_t width,
                                     int64_t height) const {
  if (width < 1 || height < 1 || width > 0xffffffffLL || height > 0xffffffffLL) {
    return FormatError("invalid image size: " + std::to_string(width) + "x" +
                       std::to_string(height));
  }
  const size_t w8 = size_t(width), h8 = size_t(height);
  if (pix.size() / w8 < h8) {
    return FormatError("pixel buffer too small for " + std::to_string(width) + "x" +
                       std::to_string(height));
  }
  // Finding the black rows above and below the content reads only those (and one more each).
  auto black = [&](size_t y) { return allZero(pix.data() + y * w8, w8); };
  size_t first = 0, last = h8;
  while (first < h8 && black(first)) ++first;
  while (last > first && black(last - 1)) --last;
  GreyRows rows(w, w8, h8, isalLevel(CompressionLevel == NoCompression ? BestSpeed : CompressionLevel));
  STATUS_RETURN_IF_ERROR(rows.Begin(first));
  for (size_t y = first; y < last; ++y) STATUS_RETURN_IF_ERROR(rows.Row(pix.data() + y * w8));
  return rows.End();
}

}  // namespace png
