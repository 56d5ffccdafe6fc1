// Preparing a command-line slice job: the machine configuration and profile from JSON files in
// the printer host's own form (or the built-in ones), the job's Options as the agent builds them,
// and the plate directory the job writes into before it is published under its final name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/machine/machine.hpp"
#include "app/profile/profile.hpp"
#include "app/slicer/format/format.hpp"
#include "app/status/status.hpp"

namespace vatslice {

// The machine configuration in `file` (a machine.json document), or the built-in one when
// `file` is empty. Errors name the file and say whether it could not be read or decoded.
[[nodiscard]] status::Result<machine::Configuration> LoadMachine(const std::string& file);

// The profiles in `file`: a profile list (profiles.json) or one profile object; the built-in
// list when `file` is empty.
[[nodiscard]] status::Result<profile::ProfilesStruct> LoadProfiles(const std::string& file);

// The profile numbered `id`; without an id the machine's DefaultProfile when the list has it,
// else the first one. "profile <id> not found in <where>" or "no profiles in <where>".
[[nodiscard]] status::Result<profile::Struct> PickProfile(const profile::ProfilesStruct& list,
                                                          std::optional<int64_t> id,
                                                          int64_t machineDefault,
                                                          const std::string& where);

// What the person asked for beyond the machine and profile.
struct Request {
  std::string model;          // model file; its extension gives the type
  std::string maskFile;       // exposure mask image; empty = none
  bool keepPosition = false;  // model origin at the screen centre instead of centring its box
};

// The model type from the file name's extension ("stl", "obj", "svg", "slc", "nslice"), or an
// error naming the file when the extension is none of these.
[[nodiscard]] status::Result<std::string> ModelType(const std::string& model);

// A job ready to run and the model's bounding box (mm, as read).
struct Prepared {
  std::shared_ptr<format::Options> options;
  boundary::Boundaries box;
};

// The job's Options, built by the job set-up the agent uses (slicer::Options, slicer::SetModel)
// from a printer host's settings: the model read once for its bounding box (centred on the screen
// unless keepPosition), the mask from maskFile (it must match the screen size; none when the
// profile ignores masks) or else `hostMask` (a printer host's, RGBA of the screen's size; ignored
// when empty or the profile ignores masks), and checked settings (a zero or negative screen, pixel
// size or layer thickness is refused). OutputPath is left empty. Fails when the model cannot be
// opened or holds no layers.
[[nodiscard]] status::Result<Prepared> BuildOptions(const machine::Configuration& m,
                                                    const profile::Struct& f, const Request& r,
                                                    std::vector<uint8_t> hostMask = {});

// A plate directory that becomes visible under its final name only when the job has succeeded:
// the job writes into a hidden sibling directory, which Publish renames onto the final path.
// The destructor removes the sibling when it was not published.
class PlateDir {
 public:
  // Refuses a final path that exists and is not an empty directory; creates missing parents.
  [[nodiscard]] static status::Result<std::unique_ptr<PlateDir>> Prepare(const std::string& path);
  ~PlateDir();
  PlateDir(const PlateDir&) = delete;
  PlateDir& operator=(const PlateDir&) = delete;

  const std::string& work() const { return work_; }    // where the job writes
  const std::string& final() const { return final_; }  // absolute final path

  // Renames the work directory onto the final path (permissions as mkdir would give).
  [[nodiscard]] status::Result<> Publish();

 private:
  PlateDir(std::string work, std::string final)
      : work_(std::move(work)), final_(std::move(final)) {}
  std::string work_;
  std::string final_;
  bool published_ = false;
};

}  // namespace vatslice
