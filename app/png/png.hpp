// PNG images as the layers, masks, printer formats and previews hold them: the pixel records and
// views every other part of the codec takes. Encoding is in encode.hpp, decoding and reading
// layer files back in decode.hpp, scaling by an exposure mask in mask.hpp, a plain deflate
// stream in deflate.hpp. Every call's buffers are its own or its thread's, so any number may run
// at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace png {

// An 8-bit RGBA image: 4 bytes a pixel (R, G, B, A), rows top to bottom, no padding.
struct RGBA {
  int64_t Width = 0;
  int64_t Height = 0;
  std::vector<uint8_t> Pix;
};

// An 8-bit grey image: one byte a pixel, rows top to bottom, no padding.
struct Grey {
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
  // When set, the compressor's slot: layers give their number, so a layer written again gives
  // the same bytes. The compressor's choice among equally good matches depends on where in
  // memory its state lies; a slot gives it a fixed address, the same in every process.
  std::optional<uint32_t> Slot;

  View() = default;
  View(std::span<const uint8_t> pix, int64_t width, int64_t height)
      : Pix(pix), Width(width), Height(height) {}
  View(const RGBA& image) : Pix(image.Pix), Width(image.Width), Height(image.Height) {}  // NOLINT
};

// The box of the pixels of a width × height RGBA image whose R, G, B differ from `background` or
// whose alpha is not 255; empty when there are none.
Box ContentBox(std::span<const uint8_t> rgba, int64_t width, int64_t height,
               std::array<uint8_t, 3> background);

// The 8-byte PNG signature, for format sniffing.
inline constexpr uint8_t Signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

}  // namespace png
