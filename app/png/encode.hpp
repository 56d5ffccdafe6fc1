// Writing PNG streams: layer masks fast (filter None, truecolour or grey, ISA-L deflate at a low
// level), with the pixels around a layer's content and the black rows copied from ready-made
// compressed runs instead of being read and compressed again.
#pragma once

#include <cstdint>
#include <span>

#include "app/png/png.hpp"
#include "app/status/status.hpp"

namespace png {

// Destination of an encoded stream. Write either takes all bytes or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual status::Result<> Write(std::span<const uint8_t> bytes) = 0;
};

// Levels of `Encoder::CompressionLevel`.
inline constexpr int DefaultCompression = 0;
inline constexpr int NoCompression = -1;
inline constexpr int BestSpeed = -2;
inline constexpr int BestCompression = -3;

struct Encoder {
  int CompressionLevel = DefaultCompression;

  // Writes `image` as one PNG stream: IHDR colour type 2 at 8 bits (alpha is dropped), rows with
  // filter None in one zlib stream cut into IDAT chunks of at most 32768 bytes, then IEND.
  // Fails with a "png: invalid format" error for a width or height outside 1 … 4294967295 or a
  // short pixel buffer, and with the writer's first error; nothing is written after the first
  // error. The same view (with a Slot) gives the same bytes in every run.
  [[nodiscard]] status::Result<> Encode(Writer& w, const View& image) const;

  // Writes a grey image (one byte a pixel, width × height, rows top to bottom) as one PNG
  // stream: IHDR colour type 0 at 8 bits, rows with filter None in one zlib stream cut into IDAT
  // chunks as Encode does (NoCompression counts as BestSpeed). Fails like Encode. The row buffer
  // is kept per thread, so encoding layer after layer allocates nothing screen-sized.
  [[nodiscard]] status::Result<> EncodeGrey(Writer& w, std::span<const uint8_t> pix, int64_t width,
                                            int64_t height) const;

  // Writes an RGBA image (4 bytes a pixel, width × height, rows top to bottom) with its alpha, a
  // picture rather than a layer: IHDR colour type 6 at 8 bits, rows with filter None in one zlib
  // stream cut into IDAT chunks as Encode does (NoCompression counts as BestSpeed). Fails like
  // Encode.
  [[nodiscard]] status::Result<> EncodeWithAlpha(Writer& w, std::span<const uint8_t> pix,
                                                 int64_t width, int64_t height) const;
};

}  // namespace png
