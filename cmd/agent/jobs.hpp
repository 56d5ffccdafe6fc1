// Slice jobs started from a printer host's settings, for the slice handlers. Kept apart from the
// HTTP code (whose zlib header collides with the archive package the job records use).
#pragma once

#include <memory>
#include <string>

#include "app/status/status.hpp"
#include "cmd/agent/state.hpp"

namespace plate {
struct PlateStruct;  // declared only: its header brings the archive package along
}

namespace agent {

// setRemoteOptions: the host's machine configuration and profile `profile` (decimal text), its
// mask unless the profile ignores masks, the model file and type (ModelType),
// centred on the plate unless `keepPosition`, a new "slicer…" plate directory holding
// profile.json and options.json. Then a fresh job record replaces the current one and the job
// runs in the background. Answers the plate directory at once.
[[nodiscard]] status::Result<std::string> StartPreview(AgentState& state,
                                                       const std::string& printer,
                                                       const std::string& profile,
                                                       const std::string& model,
                                                       const std::string& format);

// sliceFile: the same preparation, then the job runs on the caller's task. `dir` is the plate
// directory whenever one was made, also beside an error; `plate` the job's plate record when
// the job ran.
struct SlicedPlate {
  std::string dir;
  status::Result<> error;
  std::shared_ptr<plate::PlateStruct> plate;
  std::shared_ptr<void> unfinished;  // keeps `dir` marked unfinished (AgentState::Unfinished)
};
[[nodiscard]] SlicedPlate SliceFile(AgentState& state, const std::string& printer,
                                    const std::string& profile, const std::string& model,
                                    const std::string& format, bool keepPosition);

// The job type for a slicing route's `format` value: "obj", "svg", "slc" and "nslice" select
// their readers, anything else is "stl".
std::string ModelType(const std::string& format);

// sliceSaveNSlice: slices `file` (OBJ by its extension, else STL) at `thickness` µm (32-bit float
// text, 0 when it does not parse) in export mode into the vector layer archive `exportPath`, as
// a fresh job record. The polygons are in pixels of the built-in machine's screen. Fails with
// the job's error; the archive is then removed.
[[nodiscard]] status::Result<> SaveNSlice(AgentState& state, const std::string& file,
                                          const std::string& exportPath,
                                          const std::string& thickness);

// Reads a plate directory's plate.json, profile.json and options.json, in this order, as a
// conversion does. On failure `printed` is the handler's line ("Error loading plate meta file: "
// and so on) and `error` the reading error; on success `records` holds what was read.
struct PlateRecords;
struct PlateMeta {
  std::string printed;
  status::Result<> error;
  std::shared_ptr<PlateRecords> records;
};
[[nodiscard]] PlateMeta LoadPlateMeta(const std::string& dir);

// Converts the plate read by LoadPlateMeta to the printer file format `format` and answers the
// converted file's path.
[[nodiscard]] status::Result<std::string> ConvertPlate(const PlateMeta& meta,
                                                       const std::string& format);

}  // namespace agent
