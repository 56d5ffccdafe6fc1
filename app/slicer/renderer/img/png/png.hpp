// PNG encoding of the layer masks (fast: filter None, truecolour or grey, ISA-L deflate), reading
// them back (a fast path for our own files) and standard PNG decoding (libspng). Every call's
// buffers are its own or its thread's, so any number may run at once.
#pragma once

#include <isa-l/igzip_lib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/status/status.hpp"

namespace png {

// An 8-bit RGBA image: 4 bytes a pixel (R, G, B, A), rows top to bottom, no padding.
struct RGBA {
  int64_t Width = 0;
  int64_t Height = 0;
  std::vector<uint8_t> Pix;
};

// A box of pixels [X0, X1) × [Y0, Y1).
struct Box {
  int64_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  int64_t Width() const { return X1 - X0; }
  int64_t Height() const { return Y1 - Y0; }
  bool Empty() const { return X0 >= X1 || Y0 >= Y1; }
};

// An 8-bit grey image: one byte a pixel, rows top to bottom, no padding.
struct Grey {
  int64_t Width = 0;
  int64_t Height = 0;
  std::vector<uint8_t> Pix;
};

// The colour each value of a one-byte-a-pixel plane stands for (R, G, B, A).
using Palette = std::array<std::array<uint8_t, 4>, 256>;

// A borrowed RGBA image in the layout of `RGBA`; `Pix` must hold Width × Height × 4 bytes.
struct View {
  std::span<const uint8_t> Pix;
  int64_t Width = 0;
  int64_t Height = 0;
  // When set, every pixel outside `Content` is `Background` (R, G, B, A): the encoder then
  // writes those pixels without reading them. Layers are mostly background, so this skips most
  // of the memory traffic of encoding one.
  std::optional<Box> Content;
  std::array<uint8_t, 4> Background{};
  // With Content inside the image: Pix holds Content's pixels only, rows of its width, so a
  // mostly-background layer needs no screen-sized buffer.
  bool ContentOnly = false;
  // When not empty, an exposure mask (RGBA, Width pixels a row): R, G and B of the pixels read
  // from Pix are written scaled by it (ScaleByMask); pixels beyond it as they are. With Content
  // the Background must be black, which a mask leaves black. Scaling while packing rows saves a
  // pass over the pixels.
  std::span<const uint8_t> Mask;
  // When set, Pix holds one byte a pixel (a layer's coverage, say) and each is written as the
  // colour the table gives it, so a layer drawn on one byte a pixel is coloured only while its
  // rows are packed. Content, Background and Mask work as for RGBA pixels.
  const Palette* Colours = nullptr;
  // When set, the compressor's slot (see DeflateStream): layers give their number, so a layer
  // written again gives the same bytes.
  std::optional<uint32_t> Slot;

  View() = default;
  View(std::span<const uint8_t> pix, int64_t width, int64_t height)
      : Pix(pix), Width(width), Height(height) {}
  View(const RGBA& image) : Pix(image.Pix), Width(image.Width), Height(image.Height) {}  // NOLINT
};

// R, G, B of `bytes` bytes of RGBA pixels scaled by the mask's bytes / 255 (truncated); alpha is
// copied. `dst` may be `src`.
void ScaleByMask(const uint8_t* src, const uint8_t* mask, uint8_t* dst, size_t bytes);
// Every byte so scaled (a coverage plane by a grey mask of one byte a pixel, say).
void ScaleBytes(const uint8_t* src, const uint8_t* mask, uint8_t* dst, size_t bytes);

// "png: invalid format: " + text and "png: unsupported feature: " + text.
std::unexpected<status::Error> FormatError(const std::string& text);
std::unexpected<status::Error> UnsupportedError(const std::string& text);

// Destination of an encoded stream. Write either takes all bytes or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual status::Result<> Write(std::span<const uint8_t> bytes) = 0;
};

// An ISA-L deflate stream at level 0 … 3 with the level's buffer, raw deflate (no header), set
// up once for every compressor of the tree. The stream state is zeroed first: isal_deflate_init
// leaves some members (the history size) as they were.
//
// At levels 1 … 3 ISA-L's choice among equally good matches (never their correctness) depends on
// where in memory the stream state lies, so the same rows compressed in two runs can give
// different bytes. A stream given a `slot` (any number; layers give theirs) keeps its state at a
// fixed address chosen by slot % kDeflateSlots, the same in every process, and waits while
// another stream uses that address: the same slot and rows then give the same bytes run after
// run. Without a slot, or when the fixed addresses cannot be had, the state lies in the stream
// object itself.
inline constexpr uint32_t kDeflateSlots = 16;
class DeflateStream {
 public:
  explicit DeflateStream(int level, std::optional<uint32_t> slot = std::nullopt);
  ~DeflateStream();
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;
  isal_zstream& Z() { return *z_; }

 private:
  std::vector<uint8_t> levelBuf_;
  isal_zstream own_;  // the state when it has no fixed address
  isal_zstream* z_ = nullptr;
  int slot_ = -1;  // the fixed address held, or −1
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
  // Fails with FormatError for a width or height outside 1 … 4294967295 or a short pixel buffer,
  // and with the writer's first error; nothing is written after the first error.
  [[nodiscard]] status::Result<> Encode(Writer& w, const View& image) const;

  // Writes a grey image (one byte a pixel, width × height, rows top to bottom) as one PNG
  // stream: IHDR colour type 0 at 8 bits, rows with filter None in one zlib stream cut into IDAT
  // chunks as Encode does (NoCompression counts as BestSpeed). Fails like Encode. The row buffer
  // is kept per thread, so encoding layer after layer allocates nothing screen-sized.
  [[nodiscard]] status::Result<> EncodeGrey(Writer& w, std::span<const uint8_t> pix, int64_t width,
                                            int64_t height) const;
};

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

// Reading back layer images. Our own encoder's files (8-bit RGB, filter None, one zlib stream)
// are inflated with ISA-L a block of rows at a time, and on a black background by our own
// inflater, which fills runs of zero bytes at memory speed and skips the rows they cover; any
// other PNG goes through Decode. A 3840 × 2400 layer takes about 200 ms through Decode, 13 ms
// inflated whole and 3.5 ms with the black rows skipped.

// The whole file in memory; fails when it is missing or unreadable.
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

// The box of the pixels of a width × height RGBA image whose R, G, B differ from `background` or
// whose alpha is not 255; empty when there are none.
Box ContentBox(std::span<const uint8_t> rgba, int64_t width, int64_t height,
               std::array<uint8_t, 3> background);

// The 8-byte PNG signature, for format sniffing.
inline constexpr uint8_t Signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

}  // namespace png
