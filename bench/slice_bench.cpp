// Slicing and rendering end to end, as a job runs it: a million-triangle STL (bench_model.hpp, or
// $SLICE_BENCH_STL) read, sorted, sliced at 50 µm and rendered on a 3840 × 2400 screen of
// 35 µm pixels with anti-aliasing, every layer written as PNG. Reports layers per second and
// the process's peak resident memory. One iteration is a whole job; use repetitions.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "app/mlog/mlog.hpp"
#include "app/slicer/readers/stl/stl.hpp"
#include "app/slicer/renderer/balance/balance.hpp"
#include "app/slicer/renderer/distortion/distortion.hpp"
#include "app/slicer/renderer/engine.hpp"
#include "bench/bench_model.hpp"

namespace {

namespace fs = std::filesystem;

void BM_SliceRender(benchmark::State& state) {
  const std::string path = bench_model::Path();
  // $SLICE_BENCH_OUT keeps the layers there for a look; by default they go to a temporary
  // directory that is removed.
  const char* keep = std::getenv("SLICE_BENCH_OUT");
  const fs::path out =
      keep ? fs::path(keep)
           : fs::temp_directory_path() / ("slice_bench_" + std::to_string(::getpid()));
  mlog::Log.SetEchoForTest([](const std::string&) {});
  int64_t layers = 0;
  double loadSeconds = 0, renderSeconds = 0;
  for (auto _ : state) {
    if (!keep) fs::remove_all(out);
    fs::create_directories(out);
    format::Options o;
    o.File = path;
    o.Type = "stl";
    o.OutputPath = out.string();
    o.PWidth = 3840;
    o.PHeight = 2400;
    o.XRes = o.YRes = 35;
    o.XPixelSize = o.YPixelSize = 0.035;
    o.Thickness = 50;
    o.AntiAlias = true;
    o.FillColor = {255, 255, 255, 255};
    o.BlankColor = {0, 0, 0, 255};
    auto engine = *renderer::Engine::New(o);
    stl::STL reader(engine);
    reader.Info();
    const auto off = o.Boundary->OffsetCalc3D(0, 0.035, 0.035, 2400, 3840, 0);
    o.XOffset = off.XOffset;
    o.YOffset = off.YOffset;
    const auto t0 = std::chrono::steady_clock::now();
    reader.Parse(0, 0).SortByZ();
    distortion::Calc(3840, 2400, 0, 0, 0);
    const auto t1 = std::chrono::steady_clock::now();
    layers = reader.SliceRender("STL").second;
    engine->Gate().Wait();
    engine->Finish();
    const auto t2 = std::chrono::steady_clock::now();
    loadSeconds = std::chrono::duration<double>(t1 - t0).count();
    renderSeconds = std::chrono::duration<double>(t2 - t1).count();
  }
  if (!keep) fs::remove_all(out);
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["layers"] = double(layers);
  state.counters["layers_per_s"] =
      benchmark::Counter(double(layers) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["parse_sort_s"] = loadSeconds;
  state.counters["slice_render_s"] = renderSeconds;
  state.counters["peak_rss_MiB"] = double(ru.ru_maxrss) / 1024;
}
BENCHMARK(BM_SliceRender)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
