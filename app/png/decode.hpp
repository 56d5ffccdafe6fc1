// Reading PNG streams: any valid PNG through libspng, and the layer files of our own encoder
// quickly. Our own files (8-bit RGB, filter None, one zlib stream) are inflated with ISA-L a block
// of rows at a time, and on a black background by our own inflater, which fills runs of zero
// bytes at memory speed and skips the rows they cover.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "app/png/png.hpp"
#include "app/status/status.hpp"

namespace png {

// The header of a PNG stream as stored (colour type and bit depth of IHDR).
struct Config {
  int64_t Width = 0;
  int64_t Height = 0;
  int ColorType = 0;
  int BitDepth = 0;
};

// Reads the signature and IHDR only.
[[nodiscard]] status::Result<Config> DecodeConfig(std::span<const uint8_t> data);

// Decodes any valid PNG (all colour types and depths, palettes with tRNS, Adam7, all filters) to
// 8-bit RGBA; 16-bit samples keep their high byte. CRCs and chunk order are checked. Images above
// 2^28 pixels are refused, so hostile headers cannot demand huge allocations.
[[nodiscard]] status::Result<RGBA> Decode(std::span<const uint8_t> data);

// The whole file in memory, read through the file seam; fails naming the path when it is missing
// or unreadable.
[[nodiscard]] status::Result<std::vector<uint8_t>> ReadFile(const std::string& path);

// Hands the rows of a width × height layer file of our own encoder to row(y, rgb) in order, rgb
// holding R, G, B of the row's pixels. With `skipBlack`, rows that are all zero may be left out
// (they are black). False when `file` is not such a file (another form or size, or damaged): the
// rows handed out are then meaningless and the caller decodes the file with Decode.
using RowSink = std::function<void(int64_t y, const uint8_t* rgb)>;
[[nodiscard]] bool ReadOwnRows(std::span<const uint8_t> file, int64_t width, int64_t height,
                               bool skipBlack, const RowSink& row);

// Any PNG as RGBA like Decode, our own layer files quickly.
[[nodiscard]] status::Result<RGBA> DecodeLayer(std::span<const uint8_t> file);

// Any PNG as one byte a pixel, our own layer files quickly: grey samples as they are, colour as
// Rec. 601 luminance in 8-bit fixed point (R = G = B maps to itself); alpha is not applied.
[[nodiscard]] status::Result<Grey> DecodeLayerGrey(std::span<const uint8_t> file);
// DecodeLayerGrey into `out`, whose storage is reused (nothing is allocated when it already
// holds as many pixels). Besides our own files, every 8-bit grey, grey-alpha, RGB or RGBA file
// without interlacing (the printer formats' layers) is inflated a few rows at a time and each
// row converted while it is in cache; anything else goes through Decode. On failure `out` holds
// nothing meaningful.
[[nodiscard]] status::Result<> DecodeLayerGrey(std::span<const uint8_t> file, Grey& out);

// Any PNG as an 8-bit grey PNG (the pixels DecodeLayerGrey gives, encoded as
// Encoder::EncodeGrey does) appended to `out`, with its size in `width` and `height`. Our own
// layer files never become a whole image: their rows are inflated with the black ones skipped,
// and only the others are converted and compressed.
[[nodiscard]] status::Result<> TranscodeLayerGrey(std::span<const uint8_t> file, std::string& out,
                                                  int64_t& width, int64_t& height);

}  // namespace png
