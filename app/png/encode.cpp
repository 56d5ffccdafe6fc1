// Truecolour layers: rows packed from RGBA or coloured from one byte a pixel, the background
// around the content written without being read.
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

#include "app/png/blank_rows.hpp"
#include "app/png/chunks.hpp"
#include "app/png/deflate_stream.hpp"
#include "app/png/encode.hpp"
#include "app/png/mask.hpp"

namespace png {

namespace {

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
      STATUS_RETURN_IF_ERROR(drain(z, out));
    }
  }
  STATUS_RETURN_IF_ERROR(copyRuns(runsBelow));
  if (!(first < last) || runsBelow > 0) {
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
  STATUS_RETURN_IF_ERROR(writeHeader(w, chunks, width, height, 2));

  RowPacker packer(image);
  if (CompressionLevel == NoCompression) {
    STATUS_RETURN_IF_ERROR(storeRows(chunks, packer, height));
  } else {
    STATUS_RETURN_IF_ERROR(
        deflateRows(chunks, packer, height, isalLevel(CompressionLevel), image.Slot));
  }

  return writeEnd(chunks);
}

status::Result<> Encoder::EncodeWithAlpha(Writer& w, std::span<const uint8_t> pix, int64_t w64,
                                          int64_t h64) const {
  if (w64 < 1 || h64 < 1 || w64 > 0xffffffffLL || h64 > 0xffffffffLL) {
    return FormatError("invalid image size: " + std::to_string(w64) + "x" + std::to_string(h64));
  }
  const size_t width = size_t(w64), height = size_t(h64);
  if (pix.size() / 4 / width < height) {
    return FormatError("pixel buffer too small for " + std::to_string(w64) + "x" +
                       std::to_string(h64));
  }
  ChunkWriter chunks(w);
  STATUS_RETURN_IF_ERROR(writeHeader(w, chunks, width, height, 6));
  IdatOut out(chunks);
  STATUS_RETURN_IF_ERROR(out.Put(kZlibHeader));
  const size_t rowBytes = 1 + 4 * width;
  const size_t blockRows = std::max<size_t>(1, kBlockBytes / rowBytes);
  std::vector<uint8_t> block(blockRows * rowBytes);
  DeflateStream stream(isalLevel(CompressionLevel == NoCompression ? BestSpeed : CompressionLevel));
  isal_zstream& z = stream.Z();
  uint32_t adler = 1;
  for (size_t y = 0; y < height; y += blockRows) {
    const size_t rows = std::min(blockRows, height - y);
    for (size_t r = 0; r < rows; ++r) {
      uint8_t* dst = block.data() + r * rowBytes;
      dst[0] = 0;  // filter None
      std::memcpy(dst + 1, pix.data() + (y + r) * 4 * width, 4 * width);
    }
    adler = isal_adler32(adler, block.data(), rows * rowBytes);
    z.next_in = block.data();
    z.avail_in = uint32_t(rows * rowBytes);
    z.end_of_stream = y + rows == height;
    STATUS_RETURN_IF_ERROR(drain(z, out));
  }
  STATUS_RETURN_IF_ERROR(endStream(out, adler));
  return writeEnd(chunks);
}

}  // namespace png
