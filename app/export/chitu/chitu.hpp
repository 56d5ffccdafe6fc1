// The Chitu family of binary printer files: "cbddlp" and "photon" (one layout, bit runs with
// anti-aliasing by repeated layer tables), "ctb" (7-bit grey runs, XOR-encrypted layers), "phz"
// and "fdg" (one 216-byte header each, byte runs). Little-endian throughout; a header, two RGB15
// previews, the print parameters, the layer table, then the layer data in layer order.
//
// Choices where the formats leave them open:
// - Versions: cbddlp 2 with 4 anti-aliasing levels (thresholds 223, 159, 96, 32: grey g reads
//   back as c × 64 − 1 where c counts the thresholds at or below g); photon 1, one level
//   (lit where g ≥ 128); ctb 3 (magic 0x12FD0086) with an 84-byte per-layer block and a
//   non-zero key (WriteOptions::Key) - the encrypted variant's key is not public; phz 2, key 0
//   (no encryption, encryption mode 0x1C); fdg 2, the non-zero key, encryption mode 0x4C.
// - Bottom layer count in the headers: every layer with the bottom exposure (Count plus
//   Transition); each layer's own exposure is in the layer table.
// - Constants: machine Z 150 mm (or the job's height when taller), projector type 1 (mirrored
//   LCD), software version 0x01060300, machine name "LumenVat", ctb word 0x2000000F at slicer
//   info 0x24, previews 400×300 and 200×125 scaled from the job's previews (black when none).
// - cbddlp and photon point the records of equal bit-run sets (the thresholds of a layer without
//   grey between them, or the layer before's) at one copy of the data; the other formats encrypt
//   or carry a block before each layer, so each layer has its own data.
// - What the files cannot store: one retract height and speed (the lift's height, the normal
//   retract speed for bottom layers too); photon (version 1) has no print parameters at all, so
//   lift, retract, bottom light-off and resin volume are lost there. Print time is whole seconds.
// - Readers accept every version they can parse (cbddlp/photon 1-2, ctb 2-4, phz, fdg 2-3),
//   sum the anti-aliasing sets, decrypt with the header's key and refuse any count or offset that
//   does not fit the bytes of the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/export/printjob/printjob.hpp"
#include "app/status/status.hpp"

namespace chitu {

enum class Format { Cbddlp, Photon, Ctb, Phz, Fdg };

// The format a key names ("cbddlp", "photon", "ctb", "phz", "fdg").
std::optional<Format> FormatOf(std::string_view key);

// Writes the job as `format` to `path` (through a temporary name; nothing is left on failure).
[[nodiscard]] status::Result<> Write(const printjob::Source& source, const std::string& path,
                                     Format format, const printjob::WriteOptions& options);

// Opens a file of `format`, checking its magic; layers are decoded when asked for.
[[nodiscard]] status::Result<std::unique_ptr<printjob::Source>> Open(const std::string& path,
                                                                     Format format);

// Layer encodings, raster order, no row padding. The encoders take a layer's runs, or Width ×
// Height grey pixels (walked as runs first).
// RLE1: one byte a run (bit 7 lit, length 1 … 125); `threshold` is the least lit grey.
std::string EncodeRLE1(const printjob::Runs& runs, uint8_t threshold);
std::string EncodeRLE1(std::span<const uint8_t> pix, uint8_t threshold);
// EncodeRLE1 at each threshold (anti-aliasing levels), in one pass over the runs.
std::vector<std::string> EncodeRLE1Levels(const printjob::Runs& runs,
                                          std::span<const uint8_t> thresholds);
std::vector<std::string> EncodeRLE1Levels(std::span<const uint8_t> pix,
                                          std::span<const uint8_t> thresholds);
// RLE7 (ctb): grey >> 1 and a run length of up to 28 bits.
std::string EncodeRLE7(const printjob::Runs& runs);
std::string EncodeRLE7(std::span<const uint8_t> pix);
// RLE7a (phz, fdg): pixel bytes and repeat counts, cut at each row's middle and end (rows of
// runs.Width pixels).
std::string EncodeRLE7a(const printjob::Runs& runs);
std::string EncodeRLE7a(std::span<const uint8_t> pix, int64_t width);
// Decoders fill exactly out.size() pixels and fail on anything else. RLE1 adds `step` to the
// pixels of lit runs (summing anti-aliasing sets).
[[nodiscard]] status::Result<> DecodeRLE1(std::span<const uint8_t> data, std::span<uint8_t> out,
                                          uint8_t step);
[[nodiscard]] status::Result<> DecodeRLE7(std::span<const uint8_t> data, std::span<uint8_t> out);
[[nodiscard]] status::Result<> DecodeRLE7a(std::span<const uint8_t> data, std::span<uint8_t> out);

// XOR key streams of the layer data (the same call encrypts and decrypts).
void Crypt86(uint32_t key, uint32_t layer, std::span<uint8_t> data);   // ctb
void Crypt9f(uint32_t key, uint32_t layer, std::span<uint8_t> data);   // phz
void CryptFdg(uint32_t key, uint32_t layer, std::span<uint8_t> data);  // fdg

// RGB15 run-length previews.
std::string EncodeRGB15(const png::RGBA& image);
[[nodiscard]] status::Result<png::RGBA> DecodeRGB15(std::span<const uint8_t> data, int64_t width,
                                                    int64_t height);

}  // namespace chitu
