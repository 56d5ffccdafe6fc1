// vatslice: slices a model file into a plate directory with a printer host's machine
// configuration and profile given as JSON files (or the built-in ones), as the agent does for a
// printer host, with a progress bar and a summary.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "app/fit/fit.hpp"
#include "app/hostclient/hostclient.hpp"
#include "app/mlog/mlog.hpp"
#include "app/outfile/outfile.hpp"
#include "app/setting/setting.hpp"
#include "app/slicer/job.hpp"
#include "app/slicer/slicer.hpp"
#include "cmd/usage/usage.hpp"
#include "cmd/vatslice/progress.hpp"
#include "cmd/vatslice/remote.hpp"
#include "cmd/vatslice/setup.hpp"
#include "cmd/vatslice/summary.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFailed = 1;
constexpr int kUsage = usage::kStatus;
constexpr int kInterrupted = 130;

std::atomic<bool> interrupted{false};
// Render and infill tasks log from their own threads, possibly until the process ends.
std::atomic<vatslice::Progress*> progress{nullptr};
bool quiet = false, verbose = false;

void OnSignal(int) { interrupted = true; }

// Where the summary or the printer listing goes.
FILE* output = stdout;

// With --json, standard output carries the JSON document alone: lines printed there by the parts
// vatslice shares with the agent (the host client's "LumenVat does NOT respond." when a printer
// does not answer) and the nslice lines go to standard error with the other messages.
void KeepOutputForJSON() {
  const int json = dup(STDOUT_FILENO);
  if (json < 0) return;
  FILE* out = fdopen(json, "w");
  if (out == nullptr) {
    close(json);
    return;
  }
  std::fflush(stdout);
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fclose(out);
    return;
  }
  output = out;
}

// The log echoes its Error, Warning and Notice lines as timestamped JSON; a person reads
// "Slicer: message". Errors explain failures and always show (unless --quiet); the rest with
// --verbose. They go above the bar.
void EchoLog(const std::string& line) {
  if (quiet) return;
  std::string text = line;
  const size_t brace = line.find('{');
  auto entry =
      nlohmann::json::parse(brace == std::string::npos ? "" : line.substr(brace), nullptr, false);
  if (entry.is_object()) {
    const std::string level = entry.value("level", "");
    if (level != "Error" && !verbose) return;
    // Failed host requests end vatslice with their own line; the log's copy would say it twice.
    const std::string module = entry.value("module", "");
    if (!verbose && (module == "Printer" || module == "Upload")) return;
    // The summary lists the overhang layers and the features they make.
    if (!verbose && entry.value("msg", "").starts_with("Plate has hanging areas")) return;
    text = "  " + entry.value("module", "") + (level == "Error" ? " error: " : ": ") +
           entry.value("msg", "") + "\n";
  } else if (!verbose) {
    return;
  }
  if (vatslice::Progress* bar = progress.load(); bar != nullptr) {
    bar->Line(text);
  } else {
    std::fputs(text.c_str(), stderr);
  }
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "vatslice: %s\n", message.c_str());
  return kFailed;
}

int ListProfiles(const profile::ProfilesStruct& list, int64_t machineDefault) {
  std::printf("%-4s %-8s %-8s %s\n", "ID", "Depth", "Cure", "Title");
  for (const profile::Struct& p : list) {
    std::printf("%-4lld %-8g %-8g %s%s\n", static_cast<long long>(p.ProfileID), double(p.Depth),
                double(p.CureTime), p.Title.c_str(),
                p.ProfileID == machineDefault ? "  (machine default)" : "");
  }
  return 0;
}

struct Args {
  std::string model, outdir, machineFile, profileFile, nslice;
  std::string report, printer, send, name;
  std::optional<int64_t> profileId;
  std::optional<double> thickness, timeout;
  vatslice::Request request;
  bool noAA = false, listProfiles = false, json = false, strict = false, discover = false;
};

// Runs the job on a worker thread while the bar follows its progress; an interruption kills it.
std::optional<slicer::Sliced> RunJob(const std::shared_ptr<format::Options>& o,
                                     vatslice::Progress& bar) {
  slicer::SliceStruct job;
  std::optional<slicer::Sliced> sliced;
  std::mutex lock;
  std::condition_variable ended;
  bool finished = false;
  std::thread worker([&] {
    auto result = slicer::RemoteSliceHost(job, o);
    // The record's reason names the fault in the user's terms.
    if (!result.outcome) result.outcome = status::Fail(job.FailureReason());
    std::lock_guard l(lock);
    sliced = std::move(result);
    finished = true;
    ended.notify_all();
  });
  bool killed = false;
  for (;;) {
    if (interrupted && !killed) {
      o->KillKey = true;  // render loops poll it between layers
      killed = true;
    }
    auto info = job.Info();
    bar.Update(std::stoll(info["layerID"]), std::stoll(info["layerCount"]));
    // The bar moves ten times a second; the end of the job is seen at once.
    std::unique_lock l(lock);
    if (ended.wait_for(l, std::chrono::milliseconds(100), [&] { return finished; })) break;
  }
  worker.join();
  // A short job can end between two looks: the bar still learns how many layers it had.
  auto info = job.Info();
  bar.Update(std::stoll(info["layerID"]), std::stoll(info["layerCount"]));
  return sliced;
}

// The PNG plate into a.outdir; 0 when it was published.
// The PNG plate into a.outdir; 0 when it was published, summary then filled.
int SlicePlate(const Args& a, const profile::Struct& f, const std::shared_ptr<format::Options>& o,
               vatslice::Summary& summary) {
  auto dir = vatslice::PlateDir::Prepare(a.outdir);
  if (!dir) return Fail(dir.error().message());
  format::Options& options = *o;
  const std::string work = (*dir)->work();

  // The settings files as the agent writes them, naming the plate's final place. The options
  // themselves are written, not a copy: a mask is tens of megabytes.
  options.OutputPath = (*dir)->final();
  options.AdaptExport.clear();
  setting::Save(work + "/profile.json", f);
  setting::Save(work + "/options.json", options);
  options.OutputPath = work;
  options.AdaptExport = work;  // dynamicthickness.json for adaptive profiles
  for (const char* name : {"profile.json", "options.json"}) {
    std::error_code ec;
    if (!fs::exists(work + "/" + name, ec)) {
      return Fail(std::string("cannot write ") + name + " in " + (*dir)->final());
    }
  }

  if (interrupted) {
    std::fprintf(stderr, "vatslice: interrupted; nothing was written to %s\n",
                 (*dir)->final().c_str());
    return kInterrupted;
  }
  // Static: a task still logging after Run returns must not meet a destroyed bar.
  static vatslice::Progress bar(stderr, isatty(STDERR_FILENO) == 1);
  progress = &bar;

  const auto start = std::chrono::steady_clock::now();
  std::optional<slicer::Sliced> sliced = RunJob(o, bar);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (interrupted) {
    bar.Abandon();
    progress = nullptr;
    std::fprintf(stderr, "vatslice: interrupted; nothing was written to %s\n",
                 (*dir)->final().c_str());
    return kInterrupted;
  }
  if (!sliced->outcome) {
    bar.Abandon();
    progress = nullptr;
    return Fail("slicing " + a.model + " failed: " + sliced->outcome.error().message());
  }
  for (const char* name : {"plate.json", "info.json"}) {
    std::error_code ec;
    if (!fs::exists(options.OutputPath + "/" + name, ec)) {
      bar.Abandon();
      progress = nullptr;
      return Fail(std::string("cannot write ") + name + " in " + (*dir)->final());
    }
  }
  bar.Done();
  progress = nullptr;
  std::error_code ec;
  if (options.PreviewGenerate && !fs::exists(options.OutputPath + "/3d.png", ec)) {
    std::fprintf(stderr, "vatslice: no 3D preview (3d.png) was made; -v shows the log\n");
  }
  if (auto published = (*dir)->Publish(); !published) return Fail(published.error().message());

  summary.plate = (*dir)->final();
  summary.seconds = seconds;
  vatslice::Figures(sliced->plate, options, f, summary);
  if (auto found = vatslice::FindFeatures(options, a.report, summary); !found) {
    // The plate is complete; without --report only its features are unknown.
    if (!a.report.empty()) return Fail(found.error().message());
    std::fprintf(stderr, "vatslice: warning: %s\n", found.error().message().c_str());
  }
  if (!options.FaultyLayers.empty()) {
    // The slicer counts repaired contours too, so the plate may well be fine: look before
    // printing rather than fail.
    std::fprintf(stderr,
                 "vatslice: warning: %zu faulty layers (contours repaired or not drawn); check "
                 "them before printing\n",
                 options.FaultyLayers.size());
  }
  return 0;
}

// The vector layer archive a.nslice: the same job in export mode, written beside the target and
// renamed onto it only when complete.
int SliceNSlice(const Args& a, const format::Options& base) {
  auto o = std::make_shared<format::Options>(base);
  o->ExportType = 1;
  o->Boundary = base.Boundary ? std::make_shared<boundary::Boundaries>(*base.Boundary) : nullptr;
  o->Area.reset();
  o->LayerCount = 0;
  o->AdaptExport.clear();
  const fs::path target = fs::absolute(a.nslice).lexically_normal();
  // Written under a fresh name beside the target, which stays as it was until the archive is
  // complete (and is never a directory, a device or a link).
  auto archive = outfile::Pending::Beside("--nslice", target.string());
  if (!archive) return Fail(archive.error().message());
  o->ExportPath = archive->Path();
  if (auto made = o->SetTemporaryOutput(); !made) {
    return Fail("cannot make a working directory: " + made.error().message());
  }
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{o->OutputPath};

  static vatslice::Progress bar(stderr, isatty(STDERR_FILENO) == 1);
  progress = &bar;
  std::optional<slicer::Sliced> sliced = RunJob(o, bar);
  if (interrupted) {
    bar.Abandon();
    progress = nullptr;
    std::fprintf(stderr, "vatslice: interrupted; nothing was written to %s\n", target.c_str());
    return kInterrupted;
  }
  if (!sliced->outcome) {
    bar.Abandon();
    progress = nullptr;
    return Fail("slicing " + a.model + " into " + a.nslice +
                " failed: " + sliced->outcome.error().message());
  }
  bar.Done();
  progress = nullptr;
  if (auto written = archive->Commit(); !written) return Fail(written.error().message());
  std::printf("nslice: %s\n", target.c_str());
  std::printf("layers: %lld\n", static_cast<long long>(sliced->plate.LayersCount));
  std::fflush(stdout);
  return 0;
}

int Usage(const std::string& text) {
  std::fprintf(stderr, "vatslice: %s\nRun with --help for more information.\n", text.c_str());
  return kUsage;
}

int DiscoverPrinters(const Args& a) {
  auto found = vatslice::Discover();
  if (!found) return Fail(found.error().message());
  const std::string text = a.json ? vatslice::DiscoverJSON(*found) : vatslice::DiscoverText(*found);
  std::fputs(text.c_str(), output);
  std::fflush(output);
  return 0;
}

// The machine and profiles from --printer, from files or built in; the host's mask with them.
struct Settings {
  machine::Configuration machine;
  profile::ProfilesStruct profiles;
  std::string where;  // where the profiles came from, for messages
};

status::Result<Settings> LoadSettings(const Args& a) {
  Settings s;
  if (!a.printer.empty()) {
    auto host = vatslice::FetchHost(a.printer);
    if (!host) return std::unexpected(host.error());
    s.machine = std::move(host->machine);
    s.profiles = std::move(host->profiles);
    s.where = "printer " + a.printer;
    return s;
  }
  auto m = vatslice::LoadMachine(a.machineFile);
  if (!m) return std::unexpected(m.error());
  auto profiles = vatslice::LoadProfiles(a.profileFile);
  if (!profiles) return std::unexpected(profiles.error());
  s.machine = std::move(*m);
  s.profiles = std::move(*profiles);
  s.where = a.profileFile.empty() ? "the built-in profiles" : a.profileFile;
  return s;
}

// Warns when the placed model reaches beyond the screen or the build height; with --strict
// that ends the run before anything is written.
int CheckFit(const Args& a, const machine::Configuration& m, const vatslice::Prepared& job,
             vatslice::Summary& summary) {
  const format::Options& o = *job.options;
  const fit::Printer printer{o.PWidth, o.PHeight, o.XPixelSize, o.YPixelSize,
                             double(m.ZAxisHeightMicron()) / 1000};
  const double height = double(job.box.Zmax) - (o.SliceFromZero ? 0.0 : double(job.box.Zmin));
  summary.outside = fit::Check(job.box, {o.XOffset, o.YOffset}, o.ImageRotate, height, printer);
  summary.fitText = fit::Describe(summary.outside, printer);
  if (summary.fitText.empty()) return 0;
  if (a.strict) return Fail(summary.fitText + " (--strict: nothing was sliced)");
  std::fprintf(stderr, "vatslice: warning: %s\n", summary.fitText.c_str());
  return 0;
}

// The plate's name on the printer: --name, else the model file's name without its extension.
std::string SendName(const Args& a) {
  return a.name.empty() ? std::filesystem::path(a.model).stem().string() : a.name;
}

// Uploads the published plate with a progress bar of its own.
status::Result<> Send(const Args& a, const vatslice::Summary& summary, int64_t profile) {
  vatslice::Progress bar(stderr, isatty(STDERR_FILENO) == 1, "sending", "KiB");
  auto sent = vatslice::SendPlate(summary.plate, a.send, SendName(a), profile,
                                  [&bar](uint64_t done, uint64_t total) {
                                    bar.Update(int64_t(done >> 10), int64_t(total >> 10));
                                  });
  if (sent) {
    bar.Done();
  } else {
    bar.Abandon();
  }
  return sent;
}

int Run(const Args& a) {
  // Caught from the start, so that no interruption can leave a hidden work directory behind.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  if (a.timeout) {
    if (!(*a.timeout > 0 && *a.timeout < 86400)) return Usage("--timeout takes seconds above 0");
    const auto limit = std::chrono::milliseconds(int64_t(*a.timeout * 1000));
    hostclient::SetHostLimits({limit, limit, limit});
  }
  if (a.discover) return DiscoverPrinters(a);
  if (!a.printer.empty() && (!a.machineFile.empty() || !a.profileFile.empty())) {
    return Usage(
        "--printer takes the machine and profiles from the printer; leave out --machine "
        "and --profile");
  }
  if (!a.send.empty() && a.outdir.empty()) {
    return Usage("--send needs OUTDIR: the plate directory to send");
  }
  if (!a.report.empty() && a.outdir.empty()) {
    return Usage("--report needs OUTDIR: the features are found in the plate's layers");
  }
  auto settings = LoadSettings(a);
  if (!settings) return Fail(settings.error().message());
  const machine::Configuration& m = settings->machine;
  if (a.listProfiles) return ListProfiles(settings->profiles, m.DefaultProfile);
  if (a.model.empty() || (a.outdir.empty() && a.nslice.empty())) {
    return Usage("a model file and an output directory are needed");
  }
  auto f =
      vatslice::PickProfile(settings->profiles, a.profileId, m.DefaultProfile, settings->where);
  if (!f) return Fail(f.error().message());
  if (a.thickness) {
    if (!(*a.thickness > 0)) return Fail("--thickness must be a positive number of µm");
    // In the profile, so that profile.json and later format conversions see the same layers.
    f->Depth = float(*a.thickness);
    f->ZResPerc = 0;
  }
  if (a.noAA) f->AntiAlias = 1;
  if (f->BlankColor.empty()) {
    // A host's profile without it paints empty pixels white; that is rarely what a file meant.
    std::fprintf(stderr,
                 "vatslice: warning: profile %lld has no BlankColor; empty pixels are white\n",
                 static_cast<long long>(f->ProfileID));
  }
  if (!a.request.maskFile.empty() && f->IgnoreMask != 0) {
    std::fprintf(stderr, "vatslice: profile %lld ignores masks; %s is not applied\n",
                 static_cast<long long>(f->ProfileID), a.request.maskFile.c_str());
  }

  std::vector<uint8_t> hostMask;
  if (!a.printer.empty() && a.request.maskFile.empty() && f->IgnoreMask == 0) {
    const uint64_t screen = uint64_t(std::max<int64_t>(m.ProjectorWidth, 1)) *
                            uint64_t(std::max<int64_t>(m.ProjectorHeight, 1));
    if (auto mask = vatslice::FetchMask(a.printer, screen)) {
      hostMask = std::move(*mask);
      if (!hostMask.empty() && hostMask.size() != screen * 4) {
        std::fprintf(stderr,
                     "vatslice: warning: the printer's mask is not of its screen's size; "
                     "slicing without it\n");
      }
    } else {
      std::fprintf(stderr, "vatslice: warning: no mask from the printer (%s); slicing without\n",
                   mask.error().message().c_str());
    }
  }

  auto job = vatslice::BuildOptions(m, *f, a.request, std::move(hostMask));
  if (!job) return Fail(job.error().message());
  vatslice::Summary summary;
  if (const int status = CheckFit(a, m, *job, summary); status != 0) return status;
  if (!a.outdir.empty()) {
    if (const int status = SlicePlate(a, *f, job->options, summary); status != 0) return status;
    status::Result<> sent;
    if (!a.send.empty()) {
      sent = Send(a, summary, f->ProfileID);
      summary.sentTo = a.send;
      summary.sentName = SendName(a);
      summary.sendError = sent ? "" : sent.error().message();
    }
    std::fputs((a.json ? vatslice::JSON(summary) : vatslice::Text(summary)).c_str(), output);
    std::fflush(output);
    if (!sent) {
      return Fail(sent.error().message() + "; the plate is in " + summary.plate);
    }
  }
  if (!a.nslice.empty()) return SliceNSlice(a, *job->options);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "vatslice: slices a model into a plate directory of PNG layer masks with a printer host's "
      "machine configuration and profile (JSON as the host serves them; built-in defaults: a "
      "3840x2400 screen at 35 µm and three profiles).\n\n"
      "Writes into OUTDIR (created; it must be missing or empty): 1.png … n.png, plate.json, "
      "info.json, profile.json, options.json, 3d.png and, for adaptive profiles, "
      "dynamicthickness.json. OUTDIR appears only when the plate is complete.\n\n"
      "Exit status: 0 done (faulty layers, if any, are listed), 1 error, 2 bad usage, "
      "130 interrupted.",
      "vatslice"};
  Args a;
  app.add_option("MODEL", a.model, "model file (.stl, .obj, .svg, .slc or .nslice)");
  app.add_option("OUTDIR", a.outdir, "plate directory to create");
  app.add_option("-m,--machine", a.machineFile, "machine configuration JSON (machine.json)");
  app.add_option("-p,--profile", a.profileFile,
                 "profile list JSON (profiles.json) or one profile object (profile.json)");
  app.add_option("-i,--profile-id", a.profileId,
                 "ProfileID to use; default: the machine's DefaultProfile, else the first");
  app.add_option("--mask", a.request.maskFile, "exposure mask image of the screen's size");
  app.add_option("--nslice", a.nslice,
                 "also (or, without OUTDIR, only) write the layers as a vector archive FILE "
                 "(.nslice) that slices again for any printer");
  app.add_option("-t,--thickness", a.thickness, "layer thickness in µm (replaces the profile's)");
  app.add_flag("--no-aa", a.noAA, "turn the profile's anti-aliasing off");
  app.add_flag("--keep-position", a.request.keepPosition,
               "keep the model's X/Y coordinates (origin at the screen centre) instead of "
               "centring the model");
  app.add_flag("-v,--verbose", verbose, "show the slicer's log lines (default: errors only)");
  app.add_flag("-q,--quiet", quiet, "show no log lines, not even errors");
  app.add_flag("-l,--list-profiles", a.listProfiles, "list the profiles and exit");
  app.add_option("--report", a.report,
                 "write islands.json, a picture of each island feature (feature-N.png) and "
                 "overview.png into DIR");
  app.add_flag("--json", a.json,
               "print the summary (or the --discover list) as JSON; standard output then holds "
               "the JSON alone");
  app.add_flag("--strict", a.strict,
               "fail, slicing nothing, when the model reaches beyond the screen or build height");
  app.add_option("--printer", a.printer,
                 "HOST:PORT of a printer host: take its machine configuration, profiles and mask");
  app.add_flag("--discover", a.discover,
               "list the printers found on the network (mDNS and SSDP) with their profiles");
  app.add_option("--send", a.send, "HOST:PORT: upload the finished plate to this printer host");
  app.add_option("--name", a.name, "the plate's name on the printer (default: the model's name)");
  app.add_option("--timeout", a.timeout,
                 "seconds to wait for a printer host (default: 10 for its settings, 60 for its "
                 "mask and while it takes the plate)");
  if (const std::optional<int> status = usage::Parse(app, argc, argv, "vatslice")) return *status;
  a.request.model = a.model;
  if (a.json) KeepOutputForJSON();
  mlog::Log.SetEchoForTest(EchoLog);
  return Run(a);
}
