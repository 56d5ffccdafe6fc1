// Longer Orange files: "lgs" (Orange 10) and "lgs30" (Orange 30). A 180-byte header, a 120×150
// RGB565 big-endian preview, then each layer as a 32-bit length and nibble-digit runs (the
// hexadecimal digits of each run's length, one a byte, under the colour's top four bits).
//
// Choices where the format leaves them open:
// - Layers are stored with rows of the short side, as the printers' portrait panels show them:
//   a landscape job's layers are turned a quarter turn clockwise (a rotation, never a mirror, so
//   the part prints the same), and the file reads back as the portrait job it became.
// - Header fields follow the vendor files: long side (row count) at 0x24, row width at 0x28,
//   pixels per mm to match; the unknown constants are written as the vendor files have them
//   (0xFF000001, 1, 34, 10, 0.6, 5, 60, 10, 600, 600, 2, 0.2, 60, 1, 6, 150, 1001, 4); machine Z
//   140 (lgs) or 170 mm (lgs30).
// - Grey is kept to its top four bits (grey g reads back as (g >> 4) × 17); the format has no
//   per-layer settings, so layers read back at the nominal height and the header's exposures;
//   BottomHeight counts every layer with the bottom exposure.
// - What the format cannot store: retract heights and speeds (the printer retracts as it lifts;
//   they read back as the lift's), light power, print time and resin volume.
// - Readers take the smaller resolution field as the row width, round BottomHeight / LayerHeight
//   to the nearest count, and refuse runs whose digits overflow or overrun the screen.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "app/export/printjob/printjob.hpp"
#include "app/status/status.hpp"

namespace longer {

enum class Format { Lgs, Lgs30 };

[[nodiscard]] status::Result<> Write(const printjob::Source& source, const std::string& path,
                                     Format format, const printjob::WriteOptions& options);
[[nodiscard]] status::Result<std::unique_ptr<printjob::Source>> Open(const std::string& path,
                                                                     Format format);

// `in` turned a quarter turn clockwise into `out` (its storage reused): out is in.Height pixels
// wide, and its row y is column y of `in` read from the bottom up.
void TurnClockwise(const printjob::Grey& in, printjob::Grey& out);
// The same for an image's runs: what the writer uses, touching only the lit pixels.
void TurnClockwise(const printjob::Runs& in, printjob::Runs& out);

// The nibble-digit runs of an image and their decoding into exactly out.size() pixels.
std::string EncodeRuns(const printjob::Runs& runs);
std::string EncodeRuns(std::span<const uint8_t> pix);
[[nodiscard]] status::Result<> DecodeRuns(std::span<const uint8_t> data, std::span<uint8_t> out);

}  // namespace longer
