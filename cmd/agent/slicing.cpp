// The slicing routes: POST /slice, /slice/preview and /advanced-slice start jobs from a printer
// host's settings; POST /slice/save/nslice slices a model file into a vector layer archive.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "app/compress/compress.hpp"
#include "app/hostclient/hostclient.hpp"
#include "app/mlog/mlog.hpp"
#include "app/outfile/outfile.hpp"
#include "app/setting/setting.hpp"
#include "app/slicer/advanced/advanced.hpp"
#include "app/slicer/driver.hpp"
#include "app/slicer/job.hpp"
#include "app/slicer/plate/plate.hpp"
#include "cmd/agent/handlers.hpp"
#include "cmd/agent/reply.hpp"
#include "cmd/agent/say.hpp"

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

// The job type for a slicing route's `format` value: "obj", "svg", "slc" and "nslice" select
// their readers, anything else is "stl".
std::string ModelType(const std::string& format) {
  if (format == "obj" || format == "svg" || format == "slc" || format == "nslice") return format;
  return "stl";
}

// setRemoteOptions: the job set-up (slicer::Options, slicer::SetModel) for the host's machine
// configuration and profile `profileText` (decimal text), its mask unless the profile ignores
// masks, the model file and type (ModelType), centred on the plate unless `keepPosition`; then a
// new "slicer…" plate directory holding profile.json and options.json.
// The plate directory is marked unfinished in `state` through `unfinished` from the moment it
// exists, so ending the agent removes it while the job writes it.
status::Result<std::shared_ptr<format::Options>> setRemoteOptions(
    AgentState& state, std::shared_ptr<void>& unfinished, const std::string& address,
    const std::string& profileText, const std::string& model, const std::string& type,
    bool keepPosition) {
  auto machine = hostclient::getMachine(address);
  if (!machine) return std::unexpected(machine.error());
  auto number = ParseInt("profile", profileText);
  if (!number) return std::unexpected(number.error());
  auto profile = hostclient::getProfile(address, *number);
  if (!profile) return std::unexpected(profile.error());

  if (auto fault = slicer::ModelFileFault(model)) return status::Fail(*fault);
  // A host's job takes the host's mask or none.
  std::vector<uint8_t> mask;
  if (profile->IgnoreMask == 0) {
    // A mask larger than the screen is of no use, and a small file could declare a huge one.
    const uint64_t screen = uint64_t(std::max<int64_t>(machine->ProjectorWidth, 1)) *
                            uint64_t(std::max<int64_t>(machine->ProjectorHeight, 1));
    if (auto fetched = hostclient::getMask(address, screen)) {
      mask = std::move(*fetched);
    } else {
      mlog::Add("Mask", mlog::Warning, "The printer's mask could not be fetched; slicing without",
                fetched.error());
    }
  }
  auto o = std::make_shared<format::Options>(
      slicer::Options(*machine, *profile, plate::PlateStruct{}, std::move(mask)));
  if (!keepPosition) o->AutoCenter = 1;
  // The job would read the model's extent first: read now, a model with nothing to slice is
  // told in the reply instead of by a job that fails after it, and the job uses what was read.
  const slicer::Extent extent = slicer::SetModel(*o, model, ModelType(type));
  if (extent.layers <= 0) return status::Fail(slicer::NothingToSlice(model, o->Type));
  if (extent.layers > slicer::kMaxLayers) {
    return status::Fail(slicer::TooManyLayers(extent.layers, o->Thickness));
  }
  o->LayerCount = extent.layers;
  o->Boundary = extent.box;
  auto creating = state.Creating();
  if (!creating) return status::Fail("the agent is ending");
  if (auto made = o->SetTemporaryOutput(); !made) {
    mlog::Add("Remote-Slicer", mlog::Error, "Directory permission", made.error());
    return std::unexpected(made.error());
  }
  unfinished = state.Unfinished(o->OutputPath);
  creating.reset();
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

// A job of the host's settings run on the caller's task. `dir` is the plate directory whenever
// one was made, also beside a failure; `plate` is the job's plate record when the job ran.
struct SlicedPlate {
  std::string dir;
  status::Result<> outcome;
  plate::PlateStruct plate;
  std::shared_ptr<void> unfinished;  // keeps `dir` marked unfinished (AgentState::Unfinished)
};

SlicedPlate SliceFile(AgentState& state, const std::string& printer, const std::string& profile,
                      const std::string& model, const std::string& format, bool keepPosition) {
  std::shared_ptr<void> unfinished;
  auto o = setRemoteOptions(state, unfinished, printer, profile, model, format, keepPosition);
  if (!o) return {"", std::unexpected(o.error()), {}, nullptr};
  std::shared_ptr<slicer::SliceStruct> job = state.NewSliceEngine();
  slicer::Sliced sliced = slicer::RemoteSliceHost(*job, *o);
  // The record's reason says what went wrong in the user's terms.
  if (!sliced.outcome) sliced.outcome = status::Fail(job->FailureReason());
  return {(*o)->OutputPath, std::move(sliced.outcome), std::move(sliced.plate),
          std::move(unfinished)};
}

// setRemoteOptions, then a fresh job record replaces the current one and the job runs in the
// background. Answers the plate directory at once.
status::Result<std::string> StartPreview(AgentState& state, const std::string& printer,
                                         const std::string& profile, const std::string& model,
                                         const std::string& format) {
  std::shared_ptr<void> unfinished;
  auto o = setRemoteOptions(state, unfinished, printer, profile, model, format, true);
  if (!o) return std::unexpected(o.error());
  (*o)->AdaptExport = (*o)->OutputPath;
  state.Kept((*o)->OutputPath);  // the front end reads it when the job is done
  std::shared_ptr<slicer::SliceStruct> job = state.NewSliceEngine();
  // The job driver logs its own outcome and the record tells it; nobody waits for it. A failed
  // job's directory holds nothing anyone can use.
  std::thread([job, options = *o, working = state.Working(), unfinished] {
    if (slicer::RemoteSliceHost(*job, options).outcome) return;
    mlog::Add("Remote-Slicer", mlog::Error, "Slicing failed:", job->FailureReason());
    std::error_code ignored;
    std::filesystem::remove_all(options->OutputPath, ignored);
  }).detach();
  return (*o)->OutputPath;
}

// sliceSaveNSlice: slices `file` (OBJ by its extension, else STL) at `thickness` µm (32-bit float
// text, 0 when it does not parse) in export mode into the vector layer archive `exportPath`, as
// a fresh job record (options from slicer::VectorOptions). The archive is written beside
// `exportPath` and renamed over it only when complete: a target that is not a regular file (or a
// missing one) is refused before any work, and a failed job leaves the target as it was.
status::Result<> SaveNSlice(AgentState& state, const std::string& file,
                            const std::string& exportPath, const std::string& thickness) {
  if (auto fault = slicer::ModelFileFault(file)) return status::Fail(*fault);
  STATUS_RETURN_IF_ERROR(outfile::CheckTarget("export", exportPath));
  std::shared_ptr<slicer::SliceStruct> job = state.NewSliceEngine();
  float microns = 0;
  {
    std::string_view t(thickness);
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), microns);
    if (ec != std::errc() || end != t.data() + t.size()) microns = 0;
  }
  auto o = std::make_shared<format::Options>(slicer::VectorOptions(file, microns));
  auto creating = state.Creating();
  if (!creating) return status::Fail("the agent is ending");
  auto archive = outfile::Pending::Beside("export", exportPath);
  if (!archive) return std::unexpected(archive.error());
  auto unfinishedArchive = state.Unfinished(archive->Path());
  if (auto made = o->SetTemporaryOutput(); !made) {
    mlog::Add("Remote-Slicer", mlog::Error, "Directory permission", made.error());
    return std::unexpected(made.error());
  }
  auto unfinished = state.Unfinished(o->OutputPath);
  creating.reset();
  o->ExportPath = archive->Path();
  slicer::Sliced sliced = slicer::RemoteSliceHost(*job, o);
  // The job's directory held only the preview, which is in the archive now.
  std::error_code ignored;
  std::filesystem::remove_all(o->OutputPath, ignored);
  // A failed job drops the half-written archive (Pending's destructor), never the target.
  if (!sliced.outcome) return status::Fail(job->FailureReason());
  return archive->Commit();
}

// A decimal integer with an optional sign, or 0 when the whole text is not one.
int64_t IntOrZero(const std::string& text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  int64_t value = 0;
  auto [stop, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || stop != end) return 0;
  return value;
}

// Removes the directories it was given when the request ends, whichever way it ends.
class Directories {
 public:
  explicit Directories(AgentState& state) : state_(state) {}
  Directories(const Directories&) = delete;
  Directories& operator=(const Directories&) = delete;
  ~Directories() {
    for (const std::string& dir : dirs_) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
  // Also marked unfinished, so an agent ended before this request removes them too.
  void Add(const std::string& dir) {
    if (dir.empty()) return;
    dirs_.push_back(dir);
    unfinished_.push_back(state_.Unfinished(dir));
  }

 private:
  AgentState& state_;
  std::vector<std::string> dirs_;
  std::vector<std::shared_ptr<void>> unfinished_;
};

// advancedSlice from the form values "count", "printer", "profile", "name" and, for i = 1 … count,
// "profiles_<i>" and "stls_<i>". The plates (numbered 2 … count + 1) and the host's profile list
// belong to this call alone. Every plate directory made here, the combined one included, is gone
// when it returns. On failure the handler's line has been printed and the error is answered.
status::Result<> AdvancedSlice(AgentState& state, const httplib::Request& req) {
  const auto form = [&req](const std::string& name) { return FormValue(req, name); };
  const int64_t count = IntOrZero(form("count"));
  int64_t defaultProfile = IntOrZero(form("profile"));
  const std::string printer = form("printer");

  // This request's profile list and plates: nobody else reads or replaces them.
  profile::ProfilesStruct profiles;
  if (auto listed = hostclient::getProfiles(printer)) profiles = std::move(*listed);
  plate::PlatesStruct plates;
  std::vector<int64_t> ids;
  Directories directories(state);

  for (int64_t i = 1; i <= count; ++i) {
    const std::string profileText = form("profiles_" + std::to_string(i));
    SlicedPlate sliced =
        SliceFile(state, printer, profileText, form("stls_" + std::to_string(i)), "stl", false);
    // A plate that failed half-way goes too, not only those that made it.
    directories.Add(sliced.dir);
    if (!sliced.outcome) return Refuse("Error slicing file: ", sliced.outcome.error());

    auto p = std::make_shared<plate::PlateStruct>(std::move(sliced.plate));
    p->PlateID = i + 1;
    p->ProfileID = IntOrZero(profileText);
    if (i == 1 && defaultProfile == 0) defaultProfile = p->ProfileID;
    {
      std::unique_lock guard(plate::PlatesLock);
      plates.push_back(p);
    }
    ids.push_back(p->PlateID);
  }

  format::Options made;  // only for its temporary "slicer…" directory
  auto creating = state.Creating();
  if (!creating)
    return Refuse("Error create temporary folder: ", status::Error("the agent is ending"));
  if (auto dir = made.SetTemporaryOutput(); !dir) {
    return Refuse("Error create temporary folder: ", dir.error());
  }
  directories.Add(made.OutputPath);
  creating.reset();
  plate::PlateStruct combined;
  combined.CustomDir = made.OutputPath;
  combined.ProfileID = defaultProfile;

  if (auto generated =
          advanced::GenerateAdvancedPlateLocally(combined, ids, defaultProfile, plates, profiles);
      !generated) {
    // Uploading a plate with layers missing would print a broken part.
    return Refuse("Error generating advanced plate: ", generated.error());
  }
  combined.Update();
  // Update leaves plate 0 unsaved, yet the host needs the record (its CureTimes steps above
  // all) to expose the combined layers.
  setting::Save(combined.Dir() + "/plate.json", combined);

  // Unfinished until removed below: nobody is told its path.
  std::shared_ptr<void> unfinishedArchive;
  creating = state.Creating();
  if (!creating) return Refuse("Error zip folder: ", status::Error("the agent is ending"));
  auto archive = compress::Folder(combined.Dir(), [&](const std::string& path) {
    unfinishedArchive = state.Unfinished(path);
    creating.reset();
  });
  if (!archive) return Refuse("Error zip folder: ", archive.error());
  auto sent = hostclient::uploadFile(printer, *archive, form("name"), form("profile"));
  std::error_code ignored;
  std::filesystem::remove(*archive, ignored);  // its path is answered to nobody
  if (!sent) return Refuse("Error uploading file: ", sent.error());
  Say("Plate has been uploaded\n");
  return {};
}

}  // namespace

Handler Handlers::slice3D() {
  return [&state = state_](const httplib::Request& req,
                           httplib::Response& res) -> status::Result<> {
    const std::string printer = FormValue(req, "printer"), profile = FormValue(req, "profile");
    SlicedPlate sliced =
        SliceFile(state, printer, profile, FormValue(req, "stl"), FormValue(req, "format"), true);
    std::error_code ignored;
    if (!sliced.outcome) {
      // The plate goes nowhere: its directory was never named to anyone.
      if (!sliced.dir.empty()) std::filesystem::remove_all(sliced.dir, ignored);
      Say("Error processing file: ", sliced.outcome.error().message());
      return std::unexpected(sliced.outcome.error());
    }
    // Unfinished until removed below: nobody is told its path.
    std::shared_ptr<void> unfinishedArchive;
    auto creating = state.Creating();
    if (!creating) return status::Fail("the agent is ending");
    auto archive = compress::Folder(sliced.dir, [&](const std::string& path) {
      unfinishedArchive = state.Unfinished(path);
      creating.reset();
    });
    if (!archive) {
      std::filesystem::remove_all(sliced.dir, ignored);
      Say("Error zip folder: ", archive.error().message());
      return std::unexpected(archive.error());
    }
    auto sent = hostclient::uploadFile(printer, *archive, FormValue(req, "name"), profile);
    // Nobody is told this archive's path: it goes once the host has answered.
    std::filesystem::remove(*archive, ignored);
    if (!sent) {
      std::filesystem::remove_all(sliced.dir, ignored);
      Say("Error uploading file: ", sent.error().message());
      return std::unexpected(sent.error());
    }
    Say("Plate has been uploaded\n");
    std::filesystem::remove_all(sliced.dir, ignored);
    res.status = 200;
    return {};
  };
}

Handler Handlers::slicePreview() {
  return
      [&state = state_](const httplib::Request& req, httplib::Response& res) -> status::Result<> {
        auto dir = StartPreview(state, FormValue(req, "printer"), FormValue(req, "profile"),
                                FormValue(req, "stl"), FormValue(req, "format"));
        if (!dir) {
          Say("Error slice source file: ", dir.error().message());
          return std::unexpected(dir.error());
        }
        WriteJSON(req, res, {{"path", *dir}});
        return {};
      };
}

Handler Handlers::advancedSlice() {
  return
      [&state = state_](const httplib::Request& req, httplib::Response& res) -> status::Result<> {
        STATUS_RETURN_IF_ERROR(AdvancedSlice(state, req));
        res.status = 200;
        return {};
      };
}

Handler Handlers::sliceSaveNSlice() {
  return
      [&state = state_](const httplib::Request& req, httplib::Response& res) -> status::Result<> {
        auto saved = SaveNSlice(state, FormValue(req, "file"), FormValue(req, "export"),
                                FormValue(req, "thickness"));
        if (!saved) {
          Say("Error generating n-slicing file: ", saved.error().message());
          return saved;
        }
        res.status = 200;
        return {};
      };
}

}  // namespace agent
