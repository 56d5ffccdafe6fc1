#include "cmd/agent/jobs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <memory>
#include <thread>

#include "app/defaults/defaults.hpp"
#include "app/export/exporter/exporter.hpp"
#include "app/jsonio/jsonio.hpp"
#include "app/mlog/mlog.hpp"
#include "app/setting/setting.hpp"
#include "app/slicer/driver.hpp"
#include "app/slicer/format/source/source.hpp"
#include "app/slicer/job.hpp"
#include "cmd/agent/host.hpp"

namespace agent {

namespace {

// A whole number given as `what` (a form value), or an error saying what is wrong with it.
status::Result<int64_t> ParseInt(const std::string& what, const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return status::Fail(what + " \"" + text + "\" is too large a number");
  }
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return status::Fail(what + " \"" + text + "\" is not a number");
  }
  return value;
}

// Sets up a job's options from the host's documents and creates its plate directory, marked
// unfinished in `state` through `unfinished` from the moment it exists.
status::Result<std::shared_ptr<format::Options>> setRemoteOptions(AgentState& state,
                                                                  std::shared_ptr<void>& unfinished,
                                                                  const std::string& address,
                                                                  const std::string& profileText,
                                                                  const std::string& model,
                                                                  const std::string& type,
                                                                  bool keepPosition) {
  auto machine = getMachine(address);
  if (!machine) return std::unexpected(machine.error());
  auto number = ParseInt("profile", profileText);
  if (!number) return std::unexpected(number.error());
  auto profile = getProfile(address, *number);
  if (!profile) return std::unexpected(profile.error());

  // A host's job takes the host's mask or none: the builder must not look for a mask file in
  // the working directory (an effect of 100 % means no mask to it).
  plate::PlateStruct noFileMask;
  noFileMask.MaskEffect = 100;
  // Opening a pipe would wait for a writer forever and a device never ends: only files (or a
  // path that does not exist, which the job reports as it reads) go on.
  struct stat st;
  if (::stat(model.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    const char* kind = S_ISDIR(st.st_mode)    ? "a directory"
                       : S_ISFIFO(st.st_mode) ? "a pipe"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "a device";
    return status::Fail("model \"" + model + "\" is " + kind + ", not a model file");
  }
  auto o = std::make_shared<format::Options>(
      slicer::Options(*machine, "", noFileMask, *profile, 0,
                      [](const machine::Configuration&, profile::RGBA c) { return c; }));
  if (profile->IgnoreMask == 0) {
    // A mask larger than the screen is of no use, and a small file could declare a huge one.
    const uint64_t screen = uint64_t(std::max<int64_t>(machine->ProjectorWidth, 1)) *
                            uint64_t(std::max<int64_t>(machine->ProjectorHeight, 1));
    if (auto mask = getMask(address, screen)) {
      o->Mask = std::move(*mask);
    } else {
      mlog::Add("Mask", mlog::Warning, "The printer's mask could not be fetched; slicing without",
                mask.error());
    }
  }
  o->File = model;
  o->Type = ModelType(type);
  o->FileSize = format::FileSize(model) / 1048576;
  if (!keepPosition) o->AutoCenter = 1;
  if (auto made = o->SetTemporaryOutput(); !made) {
    mlog::Add("Remote-Slicer", mlog::Error, "Directory permission", made.error());
    return std::unexpected(made.error());
  }
  unfinished = state.Unfinished(o->OutputPath);
  auto saved = setting::Save(o->OutputPath + "/profile.json", *profile);
  if (saved) saved = setting::Save(o->OutputPath + "/options.json", *o);
  if (!saved) {
    // Nobody has been told of this directory yet.
    std::error_code ignored;
    std::filesystem::remove_all(o->OutputPath, ignored);
    return status::Fail("cannot write the plate: " + saved.error().message());
  }
  return o;
}

}  // namespace

status::Result<std::string> StartPreview(AgentState& state, const std::string& printer,
                                         const std::string& profile, const std::string& model,
                                         const std::string& format) {
  std::shared_ptr<void> unfinished;
  auto o = setRemoteOptions(state, unfinished, printer, profile, model, format, true);
  if (!o) return std::unexpected(o.error());
  (*o)->AdaptExport = (*o)->OutputPath;
  std::shared_ptr<slicer::SliceStruct> job = state.NewSliceEngine();
  // The job driver logs its own outcome; nobody waits for it.
  std::thread([job, options = *o, working = state.Working(), unfinished] {
    (void)slicer::RemoteSliceHost(*job, options);
  }).detach();
  return (*o)->OutputPath;
}

std::string ModelType(const std::string& format) {
  if (format == "obj" || format == "svg" || format == "slc" || format == "nslice") return format;
  return "stl";
}

status::Result<> SaveNSlice(AgentState& state, const std::string& file,
                            const std::string& exportPath, const std::string& thickness) {
  std::shared_ptr<slicer::SliceStruct> job = state.NewSliceEngine();
  auto o = std::make_shared<format::Options>();
  o->File = file;
  o->ExportPath = exportPath;
  float microns = 0;
  {
    std::string_view t(thickness);
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), microns);
    if (ec != std::errc() || end != t.data() + t.size()) microns = 0;
  }
  o->Thickness = microns;
  o->Type = source::Extension(file) == ".obj" ? "obj" : "stl";
  o->FileSize = format::FileSize(file) / 1048576;
  o->AutoCenter = 1;
  o->ExportType = 1;
  o->PreviewGenerate = true;
  // The request names no printer: the polygons are stored in pixels of the built-in machine's
  // screen, model origin at its centre, so that a job for that screen draws them in place.
  machine::Configuration machine;
  if (jsonio::Decode(defaults::kMachineJSON, machine)) {
    o->XRes = machine.XYRes;
    o->YRes = machine.YRes > 0 ? machine.YRes : machine.XYRes;
    o->PWidth = machine.ProjectorWidth;
    o->PHeight = machine.ProjectorHeight;
  }
  o->XPixelSize = o->XRes * 0.001;
  o->YPixelSize = o->YRes * 0.001;
  const boundary::Offsets offsets = boundary::Boundaries{}.OffsetCalc3D(
      o->AutoCenter, o->XPixelSize, o->YPixelSize, int(o->PHeight), int(o->PWidth), 0);
  o->XOffset = offsets.XOffset;
  o->YOffset = offsets.YOffset;
  if (auto made = o->SetTemporaryOutput(); !made) {
    mlog::Add("Remote-Slicer", mlog::Error, "Directory permission", made.error());
    return std::unexpected(made.error());
  }
  auto unfinished = state.Unfinished(o->OutputPath);
  slicer::Sliced sliced = slicer::RemoteSliceHost(*job, o);
  if (!sliced.error && !exportPath.empty()) {
    // A failed job leaves no half-written archive behind.
    std::error_code ignored;
    std::filesystem::remove(exportPath, ignored);
  }
  return sliced.error;
}

struct PlateRecords {
  plate::PlateStruct plate;
  profile::Struct profile;
  format::Options options;
};

PlateMeta LoadPlateMeta(const std::string& dir) {
  auto records = std::make_shared<PlateRecords>();
  records->plate.CustomDir = dir;
  if (auto r = setting::Load(dir + "/plate.json", records->plate); !r) {
    return {"Error loading plate meta file: ", std::unexpected(r.error()), nullptr};
  }
  if (auto r = setting::Load(dir + "/profile.json", records->profile); !r) {
    return {"Error loading profile meta file: ", std::unexpected(r.error()), nullptr};
  }
  if (auto r = setting::Load(dir + "/options.json", records->options); !r) {
    return {"Error loading options meta file: ", std::unexpected(r.error()), nullptr};
  }
  return {"", {}, std::move(records)};
}

status::Result<std::string> ConvertPlate(const PlateMeta& meta, const std::string& format) {
  if (!meta.records) return status::Fail("the plate's files have not been read");
  return exporter::ConvertTo(meta.records->plate, meta.records->options, meta.records->profile,
                             format);
}

SlicedPlate SliceFile(AgentState& state, const std::string& printer, const std::string& profile,
                      const std::string& model, const std::string& format, bool keepPosition) {
  std::shared_ptr<void> unfinished;
  auto o = setRemoteOptions(state, unfinished, printer, profile, model, format, keepPosition);
  if (!o) return {"", std::unexpected(o.error()), nullptr, nullptr};
  std::shared_ptr<slicer::SliceStruct> job = state.NewSliceEngine();
  slicer::Sliced sliced = slicer::RemoteSliceHost(*job, *o);
  return {(*o)->OutputPath, sliced.error,
          std::make_shared<plate::PlateStruct>(std::move(sliced.plate)), std::move(unfinished)};
}

}  // namespace agent
