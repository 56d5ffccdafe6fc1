/*
 * Gets everything ready for a slicing run: settings, checked options and a place for the output.
 * Machine and profile settings come from a file or from built-in JSON, and one profile is picked
 * from the list. BuildOptions combines them with the model and an optional mask, and refuses
 * unusable values before the model is read in. PlateDir collects the output in a hidden working
 * directory, which Publish renames to the final name; without a successful Publish, its destructor
 * deletes the work.
 */
#include "cmd/vatslice/setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/defaults/defaults.hpp"
#include "app/img/img.hpp"
#include "app/jsonio/jsonio.hpp"
#include "app/slicer/driver.hpp"
#include "app/slicer/plate/plate.hpp"
#include "app/slicer/readers/source/source.hpp"
#include "app/syserror/syserror.hpp"

namespace vatslice {

namespace fs = std::filesystem;

namespace {

status::Result<std::string> ReadText(const std::string& path, const std::string& what) {
  std::error_code ec;
  // Checked first because opening a directory as a stream can succeed on some platforms, which
  // would hide the real mistake.
  if (fs::is_directory(path, ec))
    return status::Fail("cannot read " + what + " " + path + ": it is a directory; name the file");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return status::Fail("cannot read " + what + " " + path + ": " + syserror::Explain(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad())
    return status::Fail("cannot read " + what + " " + path + ": " + syserror::Explain(errno));
  return text.str();
}

template <typename T>
status::Result<T> Decode(std::string_view text, const std::string& what, const std::string& path) {
  T value{};
  if (auto r = jsonio::Decode(text, value); !r) {
    return status::Fail(path + " is not a valid " + what + ": " + r.error().message());
  }
  return value;
}

// Infinity passes the comparison with zero, so it needs the separate finite test; NaN fails both.
bool IsFinitePositive(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

status::Result<machine::Configuration> LoadMachine(const std::string& file) {
  if (file.empty())
    return Decode<machine::Configuration>(defaults::kMachineJSON, "machine configuration",
                                          "the built-in machine");
  auto text = ReadText(file, "machine file");
  if (!text) return std::unexpected(text.error());
  return Decode<machine::Configuration>(*text, "machine configuration", file);
}

status::Result<profile::ProfilesStruct> LoadProfiles(const std::string& file) {
  if (file.empty())
    return Decode<profile::ProfilesStruct>(defaults::kProfilesJSON, "profile list",
                                           "the built-in profile list");
  auto text = ReadText(file, "profile file");
  if (!text) return std::unexpected(text.error());
  // A host serves a list; a single profile saved from a plate (profile.json) is an object.
  const size_t first = text->find_first_not_of(" \t\r\n");
  // The first character that is not blank decides the form, and a single object becomes a list of
  // one. Blank text has no such character and goes to the list decoder.
  if (first != std::string::npos && (*text)[first] == '{') {
    auto one = Decode<profile::Struct>(*text, "profile", file);
    if (!one) return std::unexpected(one.error());
    return profile::ProfilesStruct{*one};
  }
  return Decode<profile::ProfilesStruct>(*text, "profile list", file);
}

status::Result<profile::Struct> PickProfile(const profile::ProfilesStruct& list,
                                            std::optional<int64_t> id, int64_t machineDefault,
                                            const std::string& where) {
  if (list.empty()) return status::Fail("no profiles in " + where);
  // With profiles 3 and 7 and a machine default of 5, giving no id yields profile 3, the first in
  // the list, while asking for 5 explicitly is an error. If an id occurs twice, the first entry
  // wins.
  const int64_t wanted = id.value_or(machineDefault);
  for (const profile::Struct& p : list) {
    if (p.ProfileID == wanted) return p;
  }
  if (id) return status::Fail("profile " + std::to_string(*id) + " not found in " + where);
  return list.front();
}

status::Result<std::string> ModelType(const std::string& model) {
  const std::string ext = source::Extension(model);  // ".stl"
  for (const char* known : {"stl", "obj", "svg", "slc", "nslice"}) {
    // The size test must come first, since substr(1) throws on an empty extension. The type is
    // returned without its dot, the form SetModel is given below.
    if (ext.size() > 1 && ext.substr(1) == known) return ext.substr(1);
  }
  return status::Fail(model + ": unknown model type (expected a .stl file)");
}

// The order matters: cheap file checks come first, then the mask, then the options built from
// them. The numeric checks run before SetModel works with those options, and Verify comes last so
// that it sees the final offsets.
status::Result<Prepared> BuildOptions(const machine::Configuration& m, const profile::Struct& f,
                                      const Request& r, std::vector<uint8_t> hostMask) {
  auto type = ModelType(r.model);
  if (!type) return std::unexpected(type.error());
  std::error_code ec;
  if (!fs::exists(r.model, ec)) {
    return status::Fail("cannot open model " + r.model + ": it does not exist");
  }
  if (!fs::is_regular_file(r.model, ec)) return status::Fail("model " + r.model + " is not a file");
  if (std::ifstream probe(r.model, std::ios::binary); !probe) {
    return status::Fail("cannot open model " + r.model + ": " + syserror::Explain(errno));
  }

  // The mask is the file's, else the host's (of the screen's size), else none; the job set-up
  // drops it when the profile ignores masks.
  std::vector<uint8_t> mask;
  if (!r.maskFile.empty() && f.IgnoreMask == 0) {
    // Raising each side to at least 1 keeps a negative size from turning into a huge unsigned
    // pixel count.
    const uint64_t screen = uint64_t(std::max<int64_t>(m.ProjectorWidth, 1)) *
                            uint64_t(std::max<int64_t>(m.ProjectorHeight, 1));
    auto loaded = img::LoadPix(r.maskFile, screen);
    if (!loaded)
      return status::Fail("cannot load mask " + r.maskFile + ": " + loaded.error().message());
    if (loaded->Width != m.ProjectorWidth || loaded->Height != m.ProjectorHeight) {
      return status::Fail("mask " + r.maskFile + " is " + std::to_string(loaded->Width) + "x" +
                          std::to_string(loaded->Height) + ", the screen is " +
                          std::to_string(m.ProjectorWidth) + "x" +
                          std::to_string(m.ProjectorHeight));
    }
    mask = std::move(loaded->Pix);
  } else if (r.maskFile.empty() &&
             hostMask.size() == uint64_t(std::max<int64_t>(m.ProjectorWidth, 0)) *
                                    uint64_t(std::max<int64_t>(m.ProjectorHeight, 0)) * 4) {
    mask = std::move(hostMask);
  }
  auto o = std::make_shared<format::Options>(
      slicer::Options(m, f, plate::PlateStruct{}, std::move(mask)));
  if (!IsFinitePositive(o->XPixelSize) || !IsFinitePositive(o->YPixelSize)) {
    return status::Fail(
        "the pixel size must be positive (machine XYRes/YRes, profile XYRes/YRes/XYResPerc)");
  }
  if (!IsFinitePositive(o->Thickness)) {
    return status::Fail("the layer thickness must be positive (profile Depth/ZResPerc)");
  }
  if (o->PWidth <= 0 || o->PHeight <= 0) {
    return status::Fail(
        "the machine's screen size must be positive (ProjectorWidth, ProjectorHeight)");
  }

  const auto [layers, box] = slicer::SetModel(*o, r.model, *type);
  if (layers <= 0 || !box) {
    return status::Fail(r.model + ": no layers to slice (no triangles could be read)");
  }
  // The agent's jobs keep the front end's placement (model origin at the screen centre, from
  // an empty plate box); a file sliced from the command line is centred by its own box, as the
  // options builder places a plate's box in position mode 0.
  if (!r.keepPosition) {
    *o->Boundary = *box;
    const boundary::Offsets at = box->OffsetCalc3D(0, o->XPixelSize, o->YPixelSize, int(o->PHeight),
                                                   int(o->PWidth), o->ImageRotate);
    o->XOffset = at.XOffset;
    o->YOffset = at.YOffset;
  }
  if (auto verified = o->Verify(); !verified) {
    return status::Fail("settings are not correct: " + verified.error().message());
  }
  return Prepared{o, *box};
}

status::Result<std::unique_ptr<PlateDir>> PlateDir::Prepare(const std::string& path) {
  std::error_code ec;
  const fs::path target = fs::absolute(path, ec).lexically_normal();
  if (ec) return status::Fail("output directory " + path + ": " + syserror::Explain(ec));
  fs::path clean = target;
  // A trailing slash leaves an empty last component, and the working name below needs a real one.
  if (!clean.has_filename()) clean = clean.parent_path();  // "out/" names "out"
  if (fs::exists(clean, ec)) {
    if (!fs::is_directory(clean, ec))
      return status::Fail("output path " + path + " exists and is not a directory");
    // An existing empty directory is accepted because the rename in Publish can replace it; one
    // with files in it could not be replaced.
    if (!fs::is_empty(clean, ec)) return status::Fail("output directory " + path + " is not empty");
  }
  const fs::path parent = clean.parent_path();
  fs::create_directories(parent, ec);
  if (ec) {
    return status::Fail("cannot create output directory " + path + ": " + syserror::Explain(ec));
  }
  // The working directory sits beside the target because rename(2) cannot move between file
  // systems. For "out" the name starts with ".out.vatslice-", and mkdtemp overwrites the six X
  // characters in place, so work then holds the real name.
  std::string work = (parent / ("." + clean.filename().string() + ".vatslice-XXXXXX")).string();
  if (mkdtemp(work.data()) == nullptr) {
    return status::Fail("cannot create output directory " + path + ": " + syserror::Explain(errno));
  }
  return std::unique_ptr<PlateDir>(new PlateDir(work, clean.string()));
}

PlateDir::~PlateDir() {
  if (published_) return;
  // The error code overload keeps a failed clean-up from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(work_, ignored);
}

status::Result<> PlateDir::Publish() {
  // rename(2) also replaces an empty directory, which Prepare allowed.
  if (std::rename(work_.c_str(), final_.c_str()) != 0) {
    // If the target has gained files since Prepare, the rename fails here; published_ stays false
    // and the destructor removes the work.
    return status::Fail("cannot move the plate to " + final_ + ": " + syserror::Explain(errno));
  }
  published_ = true;
  // mkdtemp creates the directory for its owner only, so the usual permissions are restored here.
  // The umask can be read only by setting it, hence the swap to 0 and back; a mask of 022 gives
  // 0755.
  const mode_t mask = umask(0);
  umask(mask);
  chmod(final_.c_str(), 0777 & ~mask);
  return {};
}

}  // namespace vatslice
