#include "cmd/agent/jobs.hpp"

#include <sys/stat.h>

#include <charconv>
#include <memory>
#include <thread>

#include "app/mlog/mlog.hpp"
#include "app/setting/setting.hpp"
#include "app/slicer/driver.hpp"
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

status::Result<std::shared_ptr<format::Options>> setRemoteOptions(const std::string& address,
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
    if (auto mask = getMask(address)) {
      o->Mask = std::move(*mask);
    } else {
      mlog::Add("Mask", mlog::Warning, "The printer's mask could not be fetched; slicing without",
                mask.error());
    }
  }
  o->File = model;
  o->Type = type == "obj" ? "obj" : "stl";
  o->FileSize = format::FileSize(model) / 1048576;
  if (!keepPosition) o->AutoCenter = 1;
  if (auto made = o->SetTemporaryOutput(); !made) {
    mlog::Add("Remote-Slicer", mlog::Error, "Directory permission", made.error());
    return std::unexpected(made.error());
  }
  setting::Save(o->OutputPath + "/profile.json", *profile);
  setting::Save(o->OutputPath + "/options.json", *o);
  return o;
}

}  // namespace

status::Result<std::string> StartPreview(AgentState& state, const std::string& printer,
                                         const std::string& profile, const std::string& model,
                                         const std::string& format) {
  auto o = setRemoteOptions(printer, profile, model, format, true);
  if (!o) return std::unexpected(o.error());
  (*o)->AdaptExport = (*o)->OutputPath;
  std::shared_ptr<slicer::SliceStruct> job = state.NewSliceEngine();
  // The job driver logs its own outcome; nobody waits for it.
  std::thread([job, options = *o, working = state.Working()] {
    (void)slicer::RemoteSliceHost(*job, options);
  }).detach();
  return (*o)->OutputPath;
}

PlateMeta LoadPlateMeta(const std::string& dir) {
  plate::PlateStruct plate;
  plate.CustomDir = dir;
  if (auto r = setting::Load(dir + "/plate.json", plate); !r) {
    return {"Error loading plate meta file: ", std::unexpected(r.error())};
  }
  profile::Struct profile;
  if (auto r = setting::Load(dir + "/profile.json", profile); !r) {
    return {"Error loading profile meta file: ", std::unexpected(r.error())};
  }
  format::Options options;
  if (auto r = setting::Load(dir + "/options.json", options); !r) {
    return {"Error loading options meta file: ", std::unexpected(r.error())};
  }
  return {};
}

SlicedPlate SliceFile(AgentState& state, const std::string& printer, const std::string& profile,
                      const std::string& model, const std::string& format, bool keepPosition) {
  auto o = setRemoteOptions(printer, profile, model, format, keepPosition);
  if (!o) return {"", std::unexpected(o.error()), nullptr};
  std::shared_ptr<slicer::SliceStruct> job = state.NewSliceEngine();
  slicer::Sliced sliced = slicer::RemoteSliceHost(*job, *o);
  return {(*o)->OutputPath, sliced.error,
          std::make_shared<plate::PlateStruct>(std::move(sliced.plate))};
}

}  // namespace agent
