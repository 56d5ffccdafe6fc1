// What hollowing adds to a job's wall time: the same 3840 × 2400 job (the million-triangle
// sphere of bench_model.hpp or $SLICE_BENCH_STL, 50 µm layers, 35 µm pixels, anti-aliasing on)
// run through the job driver plain (Hatching 0) and hollowed (Hatching = the first argument: 1
// honeycomb, 2 hollow), one after the other in each iteration, so both see the same machine
// load. The second argument 1 gives both jobs an exposure mask, as printer hosts do. Reports both
// wall times and their ratio, and the processor time of each; use repetitions and read the medians.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "app/mlog/mlog.hpp"
#include "app/slicer/driver.hpp"
#include "app/slicer/job.hpp"
#include "bench/bench_model.hpp"

namespace {

namespace fs = std::filesystem;

// Processor seconds (user + system) the process has used so far: a figure the load of other
// programs on the machine changes far less than wall time.
double cpuSeconds() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// Seconds the job of `model` takes through RemoteSliceHost with the given hatching type, and
// the processor seconds it used.
double runJob(const std::string& model, const fs::path& out, uint8_t hatching, bool masked,
              bool& ok, double& cpu) {
  fs::remove_all(out);
  fs::create_directories(out);
  machine::Configuration m;
  m.XYRes = 35;
  m.ProjectorWidth = 3840;
  m.ProjectorHeight = 2400;
  m.PreviewGenerate = 1;  // no 3D preview: the same for both runs, and not what is measured
  profile::Struct f;
  f.Depth = 50;
  f.IgnoreMask = 1;
  f.FillColor = "#ffffff";
  f.BlankColor = "#000000";
  f.HatchingType = hatching;
  f.HatchingOuterWall = 20;
  f.HatchingWall = 4;
  f.HatchingGap = 60;
  f.HatchingTopCap = 5;
  f.HatchingBottomCap = 5;
  auto o = std::make_shared<format::Options>(slicer::Options(m, f, plate::PlateStruct{}, {}));
  o->OutputPath = out.string();
  if (masked) {
    // A mask that dims the screen's edges a little more than its middle.
    o->Mask.resize(size_t(m.ProjectorWidth) * size_t(m.ProjectorHeight) * 4);
    for (size_t i = 0; i < o->Mask.size(); i += 4) {
      const size_t x = (i / 4) % size_t(m.ProjectorWidth);
      const uint8_t v = uint8_t(200 + 55 * std::min(x, size_t(m.ProjectorWidth) - x) * 2 /
                                          size_t(m.ProjectorWidth));
      o->Mask[i] = o->Mask[i + 1] = o->Mask[i + 2] = v;
      o->Mask[i + 3] = 255;
    }
  }
  o->File = model;
  o->Type = "stl";
  slicer::SliceStruct s;
  const double cpuStart = cpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  slicer::Sliced sliced = slicer::RemoteSliceHost(s, o);
  const auto end = std::chrono::steady_clock::now();
  cpu = cpuSeconds() - cpuStart;
  ok = bool(sliced.outcome) && sliced.plate.LayersCount > 0;
  return std::chrono::duration<double>(end - start).count();
}

void BM_HollowJob(benchmark::State& state) {
  const std::string model = bench_model::Path();
  const fs::path out = fs::temp_directory_path() / ("hollow_job_bench_" + std::to_string(getpid()));
  mlog::Log.SetEchoForTest([](const std::string&) {});
  double plain = 0, hollowed = 0, plainCpu = 0, hollowedCpu = 0;
  for (auto _ : state) {
    bool okPlain = false, okHollowed = false;
    const bool masked = state.range(1) != 0;
    plain = runJob(model, out, 0, masked, okPlain, plainCpu);
    hollowed = runJob(model, out, uint8_t(state.range(0)), masked, okHollowed, hollowedCpu);
    if (!okPlain || !okHollowed) state.SkipWithError("job failed");
    state.SetIterationTime(hollowed);
  }
  fs::remove_all(out);
  state.counters["plain_s"] = plain;
  state.counters["hollowed_s"] = hollowed;
  state.counters["ratio"] = hollowed / plain;
  state.counters["plain_cpu_s"] = plainCpu;
  state.counters["hollowed_cpu_s"] = hollowedCpu;
  state.counters["cpu_ratio"] = hollowedCpu / plainCpu;
}
BENCHMARK(BM_HollowJob)
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
