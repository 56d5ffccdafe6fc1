// Printer files that are ZIP archives of PNG layer images: "uvj" (the vendor-neutral archive the
// plate conversion starts from), "sl1" (Prusa SL1), "zip" (ChiTuBox zip), "cws" (NovaMaker) and
// "zcodex" (Zortrax Inkspire). Layer images are written as 8-bit greyscale PNGs of the job's
// screen size; text entries carry the settings in each format's own keys.
//
// Choices where the formats leave them open:
// - Bottom layers: formats with one bottom count (sl1 numFade, zip, cws, zcodex) count every
//   layer that carries the bottom exposure (printjob::HeaderBottomLayers); uvj keeps Count and
//   Transition as they are.
// - sl1: printerModel "SL1", jobDir "lumenvat", numFade clamped to 2 … 200, thumbnails 400×400
//   and 800×480; zip: previews 954×850 and 168×150, projectType "mirror_LCD"; cws: base name
//   "lumenvat", four-digit indices (wider when more layers need it); zcodex: preview 320×180,
//   material "BASIC GREY". Readers take the settings back from config.ini, run.gcode,
//   slice.conf and ResinMetadata/UserSettingsData; layers are found by their exact names.
// - sl1 says display_mirror_x = 0: its layers are the slicer's, unmirrored. zcodex adds the
//   screen's size in mm (DisplayWidth, DisplayHeight) to ResinMetadata; files without them
//   read as the Inkspire's screen.
// - Print time and resin volume are the job's (the slicer's estimates), else computed from
//   its settings; a format's weight is the volume at 1.1 g/ml.
// - What the files cannot store: sl1 no motion or light-off (the printer tilts its vat by its own
//   settings) and no per-layer settings; zip one retract speed (the normal one) and retract
//   heights (the lift's); cws's settings one lift height, light-off and retract speed (each
//   layer's own moves are in its G-code) and no print time or volume; zcodex's settings one lift
//   setting and light-off (each layer's moves in its G-code); uvj no print time or volume.
// - Archives are written straight into the output (see OutFile), entries deflated by ISA-L.
// - Entries are limited to 1 GiB each when read, so a hostile archive cannot demand more.
#pragma once

#include <memory>
#include <string>

#include "app/export/printjob/printjob.hpp"
#include "app/status/status.hpp"

namespace pngzip {

enum class Kind { Uvj, Sl1, Zip, Cws, Zcodex };

// Writes the job as `kind` to `path` (through a temporary name; nothing is left at `path` on
// failure). Fails with the first layer that cannot be read, naming it.
[[nodiscard]] status::Result<> Write(const printjob::Source& source, const std::string& path,
                                     Kind kind, const printjob::WriteOptions& options);

// Opens a file of `kind`: its settings are read at once, layer images when asked for. Fails
// with a one-line reason for archives that are not of this kind or are inconsistent.
[[nodiscard]] status::Result<std::unique_ptr<printjob::Source>> Open(const std::string& path,
                                                                     Kind kind);

// The "config.json" text of a UVJ archive for the job, indented by two spaces per level:
// Properties (Size, Exposure, Bottom with Count and Transition) then one Layers entry per
// layer. LightPWM, RetractHeight and RetractSpeed are left out when 0.
[[nodiscard]] status::Result<std::string> UVJConfig(const printjob::Job& job);

}  // namespace pngzip
