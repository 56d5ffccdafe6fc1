// OBJ loading of a million-triangle model: the information pass and the parse pass with vertex
// de-duplication, as a job runs them. The model is the benchmarks' sphere (bench_model.hpp)
// written once as OBJ with shared vertices and "f a/t/n" corners, as exporters write it.
// Reported as bytes of file per second, one core.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include "app/mlog/mlog.hpp"
#include "app/slicer/readers/obj/obj.hpp"
#include "app/slicer/readers/stl/stl.hpp"
#include "app/slicer/renderer/engine.hpp"
#include "bench/bench_model.hpp"

namespace {

std::string ObjPath() {
  const std::string path =
      (std::filesystem::temp_directory_path() / "lumenvat_bench_sphere_1m_v1.obj").string();
  if (std::filesystem::exists(path)) return path;
  auto tris = stl::Load(bench_model::Path());
  if (!tris) return path;
  std::FILE* out = std::fopen((path + ".tmp").c_str(), "w");
  std::fprintf(out, "# sphere\no sphere\n");
  for (const auto& v : tris->V) std::fprintf(out, "v %.6f %.6f %.6f\n", v.X, v.Y, v.Z);
  std::fprintf(out, "vn 0 0 1\nvt 0 0\n");
  for (uint32_t i = 0; i < tris->Len(); ++i) {
    const auto id = tris->VertexIDs(i);
    std::fprintf(out, "f %u/1/1 %u/1/1 %u/1/1\n", id[0] + 1, id[1] + 1, id[2] + 1);
  }
  std::fclose(out);
  std::filesystem::rename(path + ".tmp", path);
  return path;
}

void BM_LoadOBJ(benchmark::State& state) {
  mlog::Log.SetEchoForTest([](const std::string&) {});
  const std::string path = ObjPath();
  const auto bytes = int64_t(std::filesystem::file_size(path));
  uint32_t triangles = 0;
  for (auto _ : state) {
    format::Options o;
    o.File = path;
    o.Thickness = 50;
    auto engine = *renderer::Engine::New(o);
    obj::OBJ reader(engine);
    reader.Info();
    triangles = reader.Parse(0, 0).Len();
    benchmark::DoNotOptimize(triangles);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["triangles"] = triangles;
  state.counters["file_MiB"] = double(bytes) / (1 << 20);
}
BENCHMARK(BM_LoadOBJ)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
