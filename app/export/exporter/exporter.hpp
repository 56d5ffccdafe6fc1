// Plate conversion: a sliced plate directory becomes another resin printer's file. The plate is
// first described as an intermediate UVJ archive (config.json, the layer images copied file by
// file, the 3-D preview twice), which the format library then reads and writes in the target
// format.
#pragma once

#include <functional>
#include <string>

#include "app/export/printjob/printjob.hpp"
#include "app/profile/profile.hpp"
#include "app/slicer/format/format.hpp"
#include "app/slicer/plate/plate.hpp"
#include "app/status/status.hpp"

namespace exporter {

// Told the path of each file or directory a conversion creates in the temporary directory, as
// soon as it exists (so a caller can mark it unfinished until the conversion has ended).
using Created = std::function<void(const std::string& path)>;

// Converts the plate in plate.Dir() to `format` (one of formats::Keys(), else the error "file
// type/format suffix is not valid") and answers the converted file's path: a new file in the
// system's temporary directory named by a random number, "." and the key. The UVJ archive and
// its working directory stay. On failure no converted file is left.
[[nodiscard]] status::Result<std::string> ConvertTo(const plate::PlateStruct& plate,
                                                    const format::Options& options,
                                                    const profile::Struct& profile,
                                                    const std::string& format,
                                                    const Created& created = {});

// The plate's UVJ description: screen size and physical size (pixels × pixel size, mm), layer
// heights (nominal or the plate's DynamicThickness), bottom and normal exposures from the
// profile. LightPWM stays 0 (full power to every reader). Fails with "DynamicThickness array
// length doesn't match layers count".
[[nodiscard]] status::Result<printjob::Job> UVJJob(const plate::PlateStruct& plate,
                                              const format::Options& options,
                                              const profile::Struct& profile);

// Builds the plate's UVJ archive in a new temporary file whose name ends in ".uvj" and answers
// its path and the working directory it was packed from (both left for the caller; on failure
// neither remains). A plate without "3d.png" or with a missing layer image cannot be converted.
struct UVJArchive {
  std::string path;
  std::string workDir;
};
[[nodiscard]] status::Result<UVJArchive> BuildUVJ(const plate::PlateStruct& plate,
                                                   const format::Options& options,
                                                   const profile::Struct& profile,
                                                   const Created& created = {});

}  // namespace exporter
