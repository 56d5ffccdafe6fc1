/*
 * Reads a PNG held in memory through libspng: its header alone, or the whole image as 8-bit RGBA.
 * Both entry points call open, which sets up a context over the caller's bytes, and then header,
 * which fetches IHDR from it. Decode goes on to test the announced size, first against a pixel
 * limit and then against the file's length, before it allocates the output. Error codes from
 * libspng reach the caller as sentences chosen by Explain.
 */
#include <spng.h>

#include <memory>
#include <string>

#include "app/png/decode.hpp"
#include "app/png/errors.hpp"

namespace png {

namespace {

// Exactly 2^28 pixels, such as 16384 × 16384, still pass; as RGBA they take 1 GiB.
constexpr uint64_t kMaxPixels = 1ULL << 28;

using Ctx = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

// What the decoder's error means for this program's user, in our words (the decoder's own texts
// name its internals).
std::string Explain(int rc) {
  switch (rc) {
    case SPNG_EMEM:
    case SPNG_EOVERFLOW:
      return "there is not enough memory to decode it";
    case SPNG_ESIGNATURE:
      return "it is not a PNG image";
    case SPNG_EWIDTH:
    case SPNG_EHEIGHT:
    case SPNG_EUSER_WIDTH:
    case SPNG_EUSER_HEIGHT:
      return "its width or height is zero or too large";
    case SPNG_EBIT_DEPTH:
    case SPNG_ECOLOR_TYPE:
    case SPNG_ECOMPRESSION_METHOD:
    case SPNG_EFILTER_METHOD:
    case SPNG_EINTERLACE_METHOD:
    case SPNG_EIHDR_SIZE:
    case SPNG_ENOIHDR:
      return "its header is damaged";
    case SPNG_ECHUNK_CRC:
      return "a part of it is damaged (its checksum does not match)";
    case SPNG_ECHUNK_LIMITS:
    case SPNG_ECHUNK_SIZE:
      return "a part of it is larger than this program accepts";
    case SPNG_IO_EOF:
    case SPNG_EOF:
    case SPNG_EIDAT_TOO_SHORT:
      return "it ends before its pixels do";
    case SPNG_EIDAT_STREAM:
    case SPNG_EZLIB:
    case SPNG_EFILTER:
      return "its pixel data is damaged";
    default:
      return "it is damaged or uses a feature this program does not read (decoder error " +
             std::to_string(rc) + ")";
  }
}

status::Result<Ctx> open(std::span<const uint8_t> data) {
  Ctx ctx(spng_ctx_new(0), &spng_ctx_free);
  if (!ctx) return UnsupportedError("there is not enough memory to decode it");
  // The second action covers ancillary chunks, so a bad checksum in a chunk the pixels do not need
  // also fails the file.
  spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
  // At most 64 MiB for one chunk and 256 MiB for the chunks the context stores.
  spng_set_chunk_limits(ctx.get(), 1u << 26, 1u << 28);
  if (int rc = spng_set_png_buffer(ctx.get(), data.data(), data.size()); rc != 0) {
    return FormatError(Explain(rc));
  }
  return ctx;
}

status::Result<spng_ihdr> header(spng_ctx* ctx) {
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx, &ihdr); rc != 0) return FormatError(Explain(rc));
  return ihdr;
}

// Whether `bytes` of file could hold the pixels the header announces. Deflate shrinks data at
// most about 1032 times, so a header announcing more than that is refused before a buffer of its
// size is made: a file of a few bytes must not cost hundreds of megabytes.
bool couldHold(const spng_ihdr& h, size_t bytes) {
  uint64_t channels = 1;
  switch (h.color_type) {
    case 2:
      channels = 3;
      break;
    case 4:
      channels = 2;
      break;
    case 6:
      channels = 4;
      break;
    default:
      break;
  }
  // One filter byte, then the samples rounded up to whole bytes: 10 pixels of 1 bit give 1 + 2 =
  // 3. An 8-bit RGB image of 1000 × 1000 thus needs a file of at least 3001 × 1000 / 1032 = 2907
  // bytes. Decode applies its pixel limit first, which keeps the product far inside 64 bits.
  const uint64_t row = 1 + (uint64_t(h.width) * channels * h.bit_depth + 7) / 8;
  return uint64_t(h.height) * row / 1032 <= bytes;
}

}  // namespace

// No pixel limit applies here: dimensions that Decode would refuse are still reported.
status::Result<Config> DecodeConfig(std::span<const uint8_t> data) {
  auto ctx = open(data);
  if (!ctx) return std::unexpected(ctx.error());
  auto ihdr = header(ctx->get());
  if (!ihdr) return std::unexpected(ihdr.error());
  return Config{ihdr->width, ihdr->height, ihdr->color_type, ihdr->bit_depth};
}

status::Result<RGBA> Decode(std::span<const uint8_t> data) {
  auto ctx = open(data);
  if (!ctx) return std::unexpected(ctx.error());
  auto ihdr = header(ctx->get());
  if (!ihdr) return std::unexpected(ihdr.error());
  if (uint64_t(ihdr->width) * ihdr->height > kMaxPixels) {
    return UnsupportedError("image too large: " + std::to_string(ihdr->width) + "x" +
                            std::to_string(ihdr->height));
  }
  if (!couldHold(*ihdr, data.size())) {
    return FormatError("its header announces more pixels than the file can hold");
  }
  size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx->get(), SPNG_FMT_RGBA8, &size); rc != 0) {
    return FormatError(Explain(rc));
  }
  RGBA img{ihdr->width, ihdr->height, std::vector<uint8_t>(size)};
  // SPNG_DECODE_TRNS turns tRNS into alpha; without it such pixels would come out opaque.
  if (int rc =
          spng_decode_image(ctx->get(), img.Pix.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
      rc != 0) {
    return FormatError(Explain(rc));
  }
  return img;
}

}  // namespace png
