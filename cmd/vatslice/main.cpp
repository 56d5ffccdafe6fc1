// vatslice: slices a model file into a plate directory with a printer host's machine
// configuration and profile given as JSON files (or the built-in ones), as the agent does for a
// printer host, with a progress bar and a summary.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "app/mlog/mlog.hpp"
#include "app/setting/setting.hpp"
#include "app/slicer/job.hpp"
#include "app/slicer/slicer.hpp"
#include "cmd/vatslice/progress.hpp"
#include "cmd/vatslice/setup.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kInterrupted = 130;

std::atomic<bool> interrupted{false};
// Render and infill tasks log from their own threads, possibly until the process ends.
std::atomic<vatslice::Progress*> progress{nullptr};
bool quiet = false, verbose = false;

void OnSignal(int) { interrupted = true; }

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

// The layer numbers in ascending order (render tasks report them as they finish).
std::string List(std::vector<int64_t> layers) {
  if (layers.empty()) return "none";
  std::sort(layers.begin(), layers.end());
  std::string text;
  for (int64_t n : layers) text += (text.empty() ? "" : ", ") + std::to_string(n);
  return text + " (" + std::to_string(layers.size()) + ")";
}

// Resin volume in ml. The plate record's TotalSolidArea multiplies every layer's area by the
// nominal thickness; with adaptive heights each layer has its own, so use those when known.
double ResinVolume(const plate::PlateStruct& p) {
  const auto& heights = p.DynamicThickness;  // mm, top of each layer
  if (heights.empty() || heights.size() != p.FillAreas.size()) return double(p.TotalSolidArea);
  double mm3 = 0, below = 0;
  for (size_t i = 0; i < heights.size(); ++i) {
    mm3 += double(p.FillAreas[i].TotalSolidArea) * (double(heights[i]) - below);
    below = double(heights[i]);
  }
  return mm3 / 1000;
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
  std::optional<int64_t> profileId;
  std::optional<double> thickness;
  vatslice::Request request;
  bool noAA = false, listProfiles = false;
};

// Runs the job on a worker thread while the bar follows its progress; an interruption kills it.
std::optional<slicer::Sliced> RunJob(const std::shared_ptr<format::Options>& o,
                                     vatslice::Progress& bar) {
  slicer::SliceStruct job;
  std::optional<slicer::Sliced> sliced;
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    sliced = slicer::RemoteSliceHost(job, o);
    finished = true;
  });
  bool killed = false;
  while (!finished) {
    if (interrupted && !killed) {
      o->KillKey = true;  // render loops poll it between layers
      killed = true;
    }
    auto info = job.Info();
    bar.Update(std::stoll(info["layerID"]), std::stoll(info["layerCount"]));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  worker.join();
  // A short job can end between two looks: the bar still learns how many layers it had.
  auto info = job.Info();
  bar.Update(std::stoll(info["layerID"]), std::stoll(info["layerCount"]));
  return sliced;
}

// The PNG plate into a.outdir; 0 when it was published.
int SlicePlate(const Args& a, const profile::Struct& f, const std::shared_ptr<format::Options>& o) {
  auto dir = vatslice::PlateDir::Prepare(a.outdir);
  if (!dir) return Fail(dir.error().message());
  format::Options& options = *o;
  options.OutputPath = (*dir)->work();
  options.AdaptExport = options.OutputPath;  // dynamicthickness.json for adaptive profiles

  // The settings files as the agent writes them, naming the plate's final place.
  format::Options saved = options;
  saved.OutputPath = (*dir)->final();
  saved.AdaptExport.clear();
  setting::Save(options.OutputPath + "/profile.json", f);
  setting::Save(options.OutputPath + "/options.json", saved);
  for (const char* name : {"profile.json", "options.json"}) {
    std::error_code ec;
    if (!fs::exists(options.OutputPath + "/" + name, ec)) {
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

  const plate::PlateStruct& p = sliced->plate;
  std::printf("plate: %s\n", (*dir)->final().c_str());
  std::printf("layers: %lld\n", static_cast<long long>(p.LayersCount));
  std::printf("time: %.2f s\n", seconds);
  std::printf("resin volume: %.3f ml\n", ResinVolume(p));
  std::printf("faulty layers: %s\n", List(options.FaultyLayers).c_str());
  std::printf("overhang layers: %s\n", List(p.OverHangs).c_str());
  std::fflush(stdout);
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
  std::error_code ec;
  if (fs::is_directory(target, ec)) return Fail(a.nslice + " is a directory");
  o->ExportPath = target.string() + ".partial";
  if (auto made = o->SetTemporaryOutput(); !made) {
    return Fail("cannot make a working directory: " + made.error().message());
  }
  struct Cleanup {
    std::string dir, partial;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
      fs::remove(partial, ignored);
    }
  } cleanup{o->OutputPath, o->ExportPath};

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
    return Fail("slicing " + a.model + " into " + a.nslice + " failed: " +
                sliced->outcome.error().message());
  }
  bar.Done();
  progress = nullptr;
  if (std::rename(o->ExportPath.c_str(), target.c_str()) != 0) {
    return Fail("cannot write " + a.nslice + ": " + std::strerror(errno));
  }
  std::printf("nslice: %s\n", target.c_str());
  std::printf("layers: %lld\n", static_cast<long long>(sliced->plate.LayersCount));
  std::fflush(stdout);
  return 0;
}

int Run(const Args& a) {
  // Caught from the start, so that no interruption can leave a hidden work directory behind.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  auto m = vatslice::LoadMachine(a.machineFile);
  if (!m) return Fail(m.error().message());
  auto profiles = vatslice::LoadProfiles(a.profileFile);
  if (!profiles) return Fail(profiles.error().message());
  if (a.listProfiles) return ListProfiles(*profiles, m->DefaultProfile);
  if (a.model.empty() || (a.outdir.empty() && a.nslice.empty())) {
    std::fprintf(stderr,
                 "vatslice: a model file and an output directory are needed\n"
                 "Run with --help for more information.\n");
    return kUsage;
  }
  auto f = vatslice::PickProfile(*profiles, a.profileId, m->DefaultProfile,
                                 a.profileFile.empty() ? "the built-in profiles" : a.profileFile);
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

  auto o = vatslice::BuildOptions(*m, *f, a.request);
  if (!o) return Fail(o.error().message());
  if (!a.outdir.empty()) {
    if (const int status = SlicePlate(a, *f, *o); status != 0) return status;
  }
  if (!a.nslice.empty()) return SliceNSlice(a, **o);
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
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "vatslice: %s\nRun with --help for more information.\n", e.what());
    return kUsage;
  }
  a.request.model = a.model;
  mlog::Log.SetEchoForTest(EchoLog);
  return Run(a);
}
