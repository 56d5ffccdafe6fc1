// Anycubic Photon Workshop files, version 1: "pws" (Photon S, bit runs) and "pw0" (Photon
// Zero, nibble runs with a CRC-16 after each layer). A 48-byte file mark, then the named tables
// HEADER, PREVIEW and LAYERDEF, then the layer data in layer order. Speeds are mm/s in the file
// and mm/min in the job.
//
// Choices where the formats leave them open:
// - Both are written with AntiAliasing 1, bilevel (lit where grey ≥ 128): the printers of these
//   files do not anti-alias, and version 1 has no other way to say how greys are meant.
// - BottomLayerCount (a float) counts every layer with the bottom exposure (Count plus
//   Transition); one lift setting exists, the normal one; PerLayerOverride is 1 when any layer's
//   exposure or lift differs from what the header alone would give.
// - Preview 224×168 RGB565 exactly as the vendor file lays it out (Length 12 + W·H·2, the value
//   42 between width and height); each layer record holds its thickness and lit pixel count.
// - What the files cannot store: a bottom lift in the header (each layer's record has its own
//   lift height and speed, the header the normal ones), retract heights (the lift's) and bottom
//   retract speed (the normal one), light power and bottom light-off. Print time is whole seconds.
// - Readers accept version 1 only and refuse tables or layers that do not fit the file; pw0
//   layers must end with their CRC.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "app/export/printjob/printjob.hpp"
#include "app/status/status.hpp"

namespace anycubic {

enum class Format { Pws, Pw0 };

[[nodiscard]] status::Result<> Write(const printjob::Source& source, const std::string& path,
                                     Format format, const printjob::WriteOptions& options);
[[nodiscard]] status::Result<std::unique_ptr<printjob::Source>> Open(const std::string& path,
                                                                     Format format);

// The pw0 nibble runs of a bilevel image (no checksum) and their CRC-16.
std::string EncodePw0(const printjob::Runs& runs);
std::string EncodePw0(std::span<const uint8_t> pix);
uint16_t Crc16(std::span<const uint8_t> data);

}  // namespace anycubic
