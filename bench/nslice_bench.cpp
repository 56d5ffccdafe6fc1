// An nslice archive read back against slicing the STL it came from, both rendered to PNG
// layers on a 3840 × 2400 screen of 35 µm pixels with anti-aliasing at 100 µm: the archive's
// job rasterises stored polygons, the STL job reads, sorts and cuts the million-triangle sphere
// first (bench_model.hpp). One iteration is a whole job; use repetitions and compare medians.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "app/mlog/mlog.hpp"
#include "app/slicer/readers/nslice/nslice.hpp"
#include "app/slicer/readers/stl/stl.hpp"
#include "app/slicer/renderer/balance/balance.hpp"
#include "app/slicer/renderer/distortion/distortion.hpp"
#include "app/slicer/renderer/engine.hpp"
#include "bench/bench_model.hpp"

namespace {

namespace fs = std::filesystem;

format::Options Job(const std::string& file, const std::string& type, const fs::path& out) {
  format::Options o;
  o.File = file;
  o.Type = type;
  o.OutputPath = out.string();
  o.PWidth = 3840;
  o.PHeight = 2400;
  o.XRes = o.YRes = 35;
  o.XPixelSize = o.YPixelSize = 0.035;
  o.Thickness = 100;
  o.AntiAlias = true;
  o.FillColor = {255, 255, 255, 255};
  o.BlankColor = {0, 0, 0, 255};
  const auto off = boundary::Boundaries{}.OffsetCalc3D(0, 0.035, 0.035, 2400, 3840, 0);
  o.XOffset = off.XOffset;
  o.YOffset = off.YOffset;
  return o;
}

template <typename R>
int64_t Run(format::Options& o, const std::string& type) {
  distortion::Calc(3840, 2400, 0, 0, 0);
  auto engine = *renderer::Engine::New(o);
  R reader(engine);
  reader.Info();
  reader.Parse(0, 0).SortByZ();
  const int64_t layers = reader.SliceRender(type).second;
  engine->Gate().Wait();
  engine->Finish();
  if (o.DFile) {
    (void)o.DFile->AddJSON("options.json", o);
    (void)o.DFile->Close();
  }
  return layers;
}

fs::path Scratch(const char* name) {
  const fs::path p = fs::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// The sphere's archive, made once per process by a job in export mode.
const std::string& Archive() {
  static const std::string path = [] {
    const fs::path dir = Scratch("nslice_bench_export_");
    const std::string file = (fs::temp_directory_path() / "lumenvat_bench_sphere.nslice").string();
    format::Options o = Job(bench_model::Path(), "stl", dir);
    o.ExportType = 1;
    o.ExportPath = file;
    Run<stl::STL>(o, "STL");
    fs::remove_all(dir);
    return file;
  }();
  return path;
}

template <typename R>
void BM_Job(benchmark::State& state, const std::string& file, const std::string& type) {
  mlog::Log.SetEchoForTest([](const std::string&) {});
  const fs::path out = Scratch("nslice_bench_out_");
  int64_t layers = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    format::Options o = Job(file, type == "NSLICE" ? "nslice" : "stl", out);
    state.ResumeTiming();
    layers = Run<R>(o, type);
  }
  fs::remove_all(out);
  state.counters["layers"] = double(layers);
  state.counters["layers_per_s"] =
      benchmark::Counter(double(layers) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SliceSTL(benchmark::State& state) { BM_Job<stl::STL>(state, bench_model::Path(), "STL"); }
void BM_ReadNSlice(benchmark::State& state) { BM_Job<nslice::NSLICE>(state, Archive(), "NSLICE"); }
BENCHMARK(BM_SliceSTL)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ReadNSlice)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
