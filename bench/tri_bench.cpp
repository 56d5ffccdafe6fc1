// Triangle table hot paths on a 1-million-triangle model: vertex de-duplication while loading
// (against a std::unordered_map baseline) and the height sort.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <span>
#include <unordered_map>
#include <vector>

#include "app/mlog/mlog.hpp"
#include "app/threed/cache/cache.hpp"
#include "app/threed/tri/tri.hpp"

namespace {

using tri::Vertex;
using Facet = std::array<Vertex, 3>;

// A 707 x 707-cell terrain, 0.2 mm grid, 0-100 mm high: 999,698 triangles over 501,264
// distinct vertices, in row order as a mesh exporter writes them.
const std::vector<Facet>& Model() {
  static const std::vector<Facet> facets = [] {
    constexpr int kCells = 707;
    auto at = [](int i, int j) {
      const float x = i * 0.2f, y = j * 0.2f;
      return Vertex{x, y, 50 + 50 * std::sin(x / 7) * std::cos(y / 11)};
    };
    std::vector<Facet> f;
    f.reserve(size_t(kCells) * kCells * 2);
    for (int j = 0; j < kCells; ++j) {
      for (int i = 0; i < kCells; ++i) {
        f.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
        f.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
      }
    }
    return f;
  }();
  return facets;
}

void Quiet() {
  mlog::Log.SetEchoForTest([](const std::string&) {});
}

// Allocate + AddTri + Finalized, as the binary STL reader drives it.
void BM_LoadAllocated(benchmark::State& state) {
  Quiet();
  const auto& facets = Model();
  for (auto _ : state) {
    tri::Tris t;
    t.Allocate(static_cast<uint32_t>(facets.size()));
    for (uint32_t i = 0; i < facets.size(); ++i)
      t.AddTri(i, facets[i][0], facets[i][1], facets[i][2]);
    t.Finalized();
    benchmark::DoNotOptimize(t.V.data());
  }
  state.SetItemsProcessed(state.iterations() * facets.size() * 3);
  state.counters["resolutions/s"] = benchmark::Counter(
      double(state.iterations()) * facets.size() * 3, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadAllocated)->Unit(benchmark::kMillisecond);

// Allocate + AddTris in chunks of 4096 facets, for readers that decode a block at a time.
void BM_LoadAllocatedBatch(benchmark::State& state) {
  Quiet();
  const auto& facets = Model();
  const std::span<const Vertex> corners(&facets[0][0], facets.size() * 3);
  constexpr size_t kChunk = 4096;
  for (auto _ : state) {
    tri::Tris t;
    t.Allocate(static_cast<uint32_t>(facets.size()));
    for (size_t i = 0; i < facets.size(); i += kChunk) {
      const size_t n = std::min(kChunk, facets.size() - i);
      t.AddTris(static_cast<uint32_t>(i), corners.subspan(i * 3, n * 3));
    }
    t.Finalized();
    benchmark::DoNotOptimize(t.V.data());
  }
  state.counters["resolutions/s"] = benchmark::Counter(
      double(state.iterations()) * facets.size() * 3, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadAllocatedBatch)->Unit(benchmark::kMillisecond);

// InsertTri with no announced count, as the ASCII and OBJ readers drive it.
void BM_LoadStreamed(benchmark::State& state) {
  Quiet();
  const auto& facets = Model();
  for (auto _ : state) {
    tri::Tris t;
    for (const auto& f : facets) t.InsertTri(f[0], f[1], f[2]);
    t.Finalized();
    benchmark::DoNotOptimize(t.V.data());
  }
  state.counters["resolutions/s"] = benchmark::Counter(
      double(state.iterations()) * facets.size() * 3, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadStreamed)->Unit(benchmark::kMillisecond);

// Baseline: the same resolution through std::unordered_map, for the ratio.
void BM_LoadUnorderedMapBaseline(benchmark::State& state) {
  struct Key {
    uint32_t x, y, z;
    bool operator==(const Key&) const = default;
  };
  struct Hash {
    size_t operator()(const Key& k) const {
      return (size_t(k.x) * 73856093u) ^ (size_t(k.y) * 19349663u) ^ (size_t(k.z) * 83492791u);
    }
  };
  const auto& facets = Model();
  for (auto _ : state) {
    std::unordered_map<Key, uint32_t, Hash> map;
    map.reserve(facets.size() / 3);
    std::vector<uint32_t> T(facets.size() * 3);
    std::vector<Vertex> V;
    V.reserve(facets.size() / 3);
    size_t slot = 0;
    for (const auto& f : facets) {
      for (const Vertex& v : f) {
        const Key k{std::bit_cast<uint32_t>(v.X), std::bit_cast<uint32_t>(v.Y),
                    std::bit_cast<uint32_t>(v.Z)};
        auto [it, fresh] = map.try_emplace(k, uint32_t(V.size()));
        if (fresh) V.push_back(v);
        T[slot++] = it->second;
      }
    }
    benchmark::DoNotOptimize(T.data());
  }
  state.counters["resolutions/s"] = benchmark::Counter(
      double(state.iterations()) * facets.size() * 3, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoadUnorderedMapBaseline)->Unit(benchmark::kMillisecond);

// SortByZ of the loaded model; the unsorted T is restored outside the timing. Arg 1 shuffles
// the triangle order first (no locality at all).
void BM_SortByZ(benchmark::State& state) {
  Quiet();
  const auto& facets = Model();
  tri::Tris t;
  t.Allocate(static_cast<uint32_t>(facets.size()));
  for (uint32_t i = 0; i < facets.size(); ++i)
    t.AddTri(i, facets[i][0], facets[i][1], facets[i][2]);
  t.Finalized();
  if (state.range(0) == 1) {
    std::vector<uint32_t> order(t.Len());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(1));
    std::vector<uint32_t> shuffled(t.T.size());
    for (size_t i = 0; i < order.size(); ++i) std::copy_n(&t.T[order[i] * 3], 3, &shuffled[i * 3]);
    t.T = shuffled;
  }
  const std::vector<uint32_t> unsorted = t.T;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(t.T.data(), unsorted.data(), unsorted.size() * sizeof(uint32_t));
    state.ResumeTiming();
    t.SortByZ();
    benchmark::DoNotOptimize(t.T.data());
  }
  state.SetItemsProcessed(state.iterations() * t.Len());
}
BENCHMARK(BM_SortByZ)->Arg(0)->Arg(1)->ArgNames({"shuffled"})->Unit(benchmark::kMillisecond);

// One layer's pending-triangle index as the slicer uses it: add every triangle the plane cuts,
// then drain it, looking up each popped triangle's neighbours through its vertices.
void BM_LayerIndex(benchmark::State& state) {
  Quiet();
  const auto& facets = Model();
  static tri::Tris t = [&] {
    tri::Tris m;
    m.Allocate(static_cast<uint32_t>(facets.size()));
    for (uint32_t i = 0; i < facets.size(); ++i)
      m.AddTri(i, facets[i][0], facets[i][1], facets[i][2]);
    m.Finalized();
    m.SortByZ();
    return m;
  }();
  std::vector<uint32_t> cut;
  for (uint32_t id = 0; id < t.Len(); ++id) {
    if (t.IsCuttable(id, 50.05f)) cut.push_back(id);
  }
  for (auto _ : state) {
    cache::Layer layer(t, 1);
    layer.Reserve(cut.size());
    for (uint32_t id : cut) layer.Add(id);
    size_t seen = 0;
    while (layer.Length > 0) {
      const uint32_t id = layer.Pop();
      for (int n = 0; n < 3; ++n) seen += layer.ByVertex(t.GetVertexID(id, n)).size();
    }
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(state.iterations() * cut.size());
  state.counters["triangles"] = double(cut.size());
}
BENCHMARK(BM_LayerIndex)->Unit(benchmark::kMicrosecond);

}  // namespace
