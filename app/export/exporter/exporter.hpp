// Plate conversion: a sliced plate directory becomes another resin printer's file. The plate is
// first described as an intermediate UVJ archive (config.json, the layer images copied file by
// file, the 3-D preview twice), which the format library then reads and writes in the target
// format with the slicer's print time and resin estimates added.
//
// Exposures follow the profile as the print-time estimate (app/estimate) reads it: bottom layers
// take SupportCureTime (CureTime where it is 0); a lift or retract speed of 0 means "not set" and
// becomes estimate::kDefaultSpeed, a lift height of 0 the plate's layer height (the least move
// the estimate assumes), bottom lifts of 0 the normal ones. Files store these working values,
// never a move at 0 mm/min.
#pragma once

#include <functional>
#include <string>

#include "app/export/printjob/printjob.hpp"
#include "app/profile/profile.hpp"
#include "app/slicer/format/format.hpp"
#include "app/slicer/plate/plate.hpp"
#include "app/status/status.hpp"

namespace exporter {

// Told the path of each file or directory a conversion creates, as soon as it exists (so a
// caller can mark it unfinished until the conversion has ended).
using Created = std::function<void(const std::string& path)>;

// Converts the plate in plate.Dir() to `format` (one of formats::Keys(), else the error "file
// type/format suffix is not valid") and answers the converted file's path: a new file in the
// system's temporary directory named by a random number, "." and the key. The UVJ archive and
// its working directory are removed when the conversion ends, succeeded or failed; on failure
// no converted file is left either, and the message names the plate and the layer, never a
// temporary file.
[[nodiscard]] status::Result<std::string> ConvertTo(const plate::PlateStruct& plate,
                                                    const format::Options& options,
                                                    const profile::Struct& profile,
                                                    const std::string& format,
                                                    const Created& created = {});

// The same conversion into `output` (its extension names the format), which appears only when
// complete (see binary::OutFile); what ConvertTo and vatconvert both run. `write` says how the
// format is written (its Created is chained with `created`).
[[nodiscard]] status::Result<> ConvertPlate(
    const plate::PlateStruct& plate, const format::Options& options, const profile::Struct& profile,
    const std::string& output, printjob::WriteOptions write = {}, const Created& created = {});

// The plate's UVJ description: screen size and physical size (pixels × pixel size, mm), layer
// heights (nominal or the plate's DynamicThickness), bottom and normal exposures from the
// profile as above. LightPWM stays 0 (full power to every reader). Fails with "DynamicThickness
// array length doesn't match layers count".
[[nodiscard]] status::Result<printjob::Job> UVJJob(const plate::PlateStruct& plate,
                                                   const format::Options& options,
                                                   const profile::Struct& profile);

// The slicer's estimates for the plate, as vatslice prints them: print time (s) and resin (ml,
// from the plate's area table in info.json).
struct Estimates {
  double PrintSeconds = 0;
  double ResinMl = 0;
};
Estimates EstimatesOf(const plate::PlateStruct& plate, const format::Options& options,
                      const profile::Struct& profile);

// Builds the plate's UVJ archive in a new temporary file whose name ends in ".uvj" and answers
// its path and the working directory it was packed from (both left for the caller; on failure
// neither remains). A plate without "3d.png" (SVG and SLC jobs) gets no preview entries, which
// readers take for a black preview; a missing layer image cannot be converted.
struct UVJArchive {
  std::string path;
  std::string workDir;
};
[[nodiscard]] status::Result<UVJArchive> BuildUVJ(const plate::PlateStruct& plate,
                                                  const format::Options& options,
                                                  const profile::Struct& profile,
                                                  const Created& created = {});

}  // namespace exporter
