// Binary STL loading of a million-triangle model: the information pass and the parse pass with
// vertex de-duplication, as a job runs them. Reported as bytes of file per second, one core.
#include <benchmark/benchmark.h>

#include "app/slicer/readers/stl/stl.hpp"
#include "app/slicer/renderer/engine.hpp"
#include "bench/bench_model.hpp"

namespace {

void BM_LoadBinarySTL(benchmark::State& state) {
  const std::string path = bench_model::Path();
  const auto bytes = int64_t(std::filesystem::file_size(path));
  for (auto _ : state) {
    format::Options o;
    o.File = path;
    o.Thickness = 50;
    auto engine = *renderer::Engine::New(o);
    stl::STL reader(engine);
    reader.Info();
    benchmark::DoNotOptimize(reader.Parse(0, 0).Len());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_LoadBinarySTL)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
