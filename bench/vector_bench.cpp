// POST /slice/vector's work on a million-triangle model cut into 500 layers (the benchmarks'
// sphere, 30 mm tall, 0.06 mm apart): load, sort, cut and write the JSON reply piece by piece,
// as the chunked reply sends it (the pieces are counted, not kept). Reports the time, the bytes
// of the reply, and the resident memory after loading and at the end: the second exceeds the
// first by one layer's outlines and the piece being written, whatever the number of layers.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>

#include "app/mlog/mlog.hpp"
#include "bench/bench_model.hpp"
#include "cmd/agent/vector.hpp"

namespace {

double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

void BM_VectorSlice(benchmark::State& state) {
  mlog::Log.SetEchoForTest([](const std::string&) {});
  const std::string path = bench_model::Path();
  const int layers = int(state.range(0));
  double loaded = 0, end = 0, peakPiece = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    agent::vectorexport::Request r;
    r.stl = path;
    r.name = "sphere";
    r.layerHeight = 30.0 / layers;
    r.minZ = r.layerHeight / 2;
    r.maxZ = 30 - r.layerHeight / 2;
    agent::vectorexport::Slice slice(r);
    loaded = ResidentMiB();
    bytes = 0;
    std::string piece;
    while (slice.Next(piece)) {
      bytes += piece.size();
      peakPiece = std::max(peakPiece, double(piece.capacity()) / (1 << 20));
      piece.clear();
      piece.shrink_to_fit();
    }
    end = ResidentMiB();
  }
  state.counters["reply_MiB"] = double(bytes) / (1 << 20);
  state.counters["rss_loaded_MiB"] = loaded;
  state.counters["rss_end_MiB"] = end;
  state.counters["largest_piece_MiB"] = peakPiece;
}
BENCHMARK(BM_VectorSlice)
    ->Arg(500)
    ->Arg(50)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
