// A rendered layer as the hollowing step holds it: the box around its drawing, read back from
// its file or taken from the render task's screen buffer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/img/pixels.hpp"
#include "app/png/png.hpp"
#include "app/status/status.hpp"

namespace infill {

// Pixels [X0, X1) x [Y0, Y1).
using Box = png::Box;

// The red channel as drawn of a box's pixels: row r starts at Data + r * Stride, pixels Step bytes
// apart (4 within RGBA pixels, 1 in a plane of their own).
struct RedPlane {
  const uint8_t* Data = nullptr;
  size_t Stride = 0, Step = 4;
};

// A layer as read back: only the box around its drawing is kept, since most of a layer is the
// blank background and every pass over it would cost as much as the drawing itself.
struct Layer {
  int64_t Width = 0, Height = 0;      // the screen
  Box Content;                        // every pixel outside it is Background
  std::array<uint8_t, 4> Background;  // RGBA, alpha 255
  img::Pixels Pix;                    // Content's pixels: RGBA rows of Content.Width() pixels
  // True when Pix already carries the exposure mask (the render side applied it while the
  // pixels were in cache); Red then holds the box's red bytes as drawn, which hollowing needs.
  bool Masked = false;
  std::vector<uint8_t> Red;  // when Masked: one byte a pixel of Content, rows of its width

  // The whole screen.
  img::Pixels Full() const;
  // The box's red channel as drawn.
  RedPlane Reds() const {
    const size_t bw = size_t(Content.Width());
    return Masked ? RedPlane{Red.data(), bw, 1} : RedPlane{Pix.data(), bw * 4, 4};
  }
};

// The layer at `path` with its content box: the box of pixels whose R, G, B differ from
// `background`, or the whole screen when the background's red is not 0 (then every pixel may
// count as solid). Fails when the file is missing, damaged or of another size. Safe from any
// number of tasks.
[[nodiscard]] status::Result<Layer> ReadLayerBox(const std::string& path, int64_t width,
                                                 int64_t height, std::array<uint8_t, 3> background);

// The layer in a width x height RGBA screen buffer, as ReadLayerBox reads it from the file the
// buffer would be written to. `content`, when given, is a box outside which every pixel is the
// background (the renderer's drawn box); without it the buffer is searched for one (neither when
// the background's red is not 0: then the box is the whole screen). With a `mask` (RGBA, the
// screen's width) on a black background the copy is made Masked. Throws std::invalid_argument
// when the buffer is not of the screen's size or the background of a masked layer not black.
Layer LayerOf(std::span<const uint8_t> screen, int64_t width, int64_t height,
              std::array<uint8_t, 3> background, const std::optional<Box>& content,
              std::span<const uint8_t> mask = {});

}  // namespace infill
