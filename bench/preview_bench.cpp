// Plate preview of a one-million-triangle model at the default 200 x 100 (drawn at 3200 x 1600),
// with the time split into drawing, cropping, scaling and writing. PREVIEW_STL=<binary STL> adds
// a rendering of that model to PREVIEW_OUT (default /tmp/preview_stl.png), to look at;
// PREVIEW_SIZE=<w>x<h> and PREVIEW_COLOR=<hex> change its size and colour.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/threed/preview/preview.hpp"

namespace {

// A UV sphere of radius 15 mm standing on z = 0, about 2 * rings * segments triangles.
const tri::Tris& sphere() {
  // Built on the first call and then kept. The benchmark asks for it before its loop, so
  // construction is not timed.
  static const tri::Tris t = [] {
    tri::Tris s;
    // The first and last rings give one triangle per segment and the other 499 give two: (2 + 499
    // * 2) * 1000 = 1,000,000 triangles.
    const int rings = 501, segments = 1000;
    const double r = 15;
    auto at = [&](int i, int j) {
      const double th = M_PI * i / rings, ph = 2 * M_PI * j / segments;
      return tri::Vertex{float(r * std::sin(th) * std::cos(ph)),
                         float(r * std::sin(th) * std::sin(ph)), float(r + r * std::cos(th))};
    };
    std::vector<tri::Vertex> corners;
    for (int i = 0; i < rings; ++i)
      for (int j = 0; j < segments; ++j) {
        const auto a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
        // At the poles one edge of the quad shrinks to a point: a and d coincide when i = 0, b and
        // c on the last ring. Skipping that half avoids triangles without area.
        if (i > 0) corners.insert(corners.end(), {a, d, b});
        if (i < rings - 1) corners.insert(corners.end(), {b, d, c});
      }
    s.InsertTris(corners);
    s.Finalized();
    s.SortByZ();
    return s;
  }();
  return t;
}

void BM_Preview1M(benchmark::State& state) {
  const tri::Tris& t = sphere();
  // Known from the construction: radius 15 around (0, 0, 15). It must be changed together with r
  // in sphere().
  const tri::Box box{{-15, -15, 0}, {15, 15, 30}};
  const std::string out = std::filesystem::temp_directory_path() / "preview_bench.png";
  preview::Timings sum;
  for (auto _ : state) {
    preview::Timings tm;
    if (!preview::Render(t, box, out, "", &tm)) state.SkipWithError("render failed");
    sum.Draw += tm.Draw;
    sum.Crop += tm.Crop;
    sum.Scale += tm.Scale;
    sum.Write += tm.Write;
  }
  const double n = double(state.iterations());
  state.counters["triangles"] = t.Len();
  // The stage times are summed over all iterations, then averaged and scaled by 1000 to
  // milliseconds.
  state.counters["draw_ms"] = 1000 * sum.Draw / n;
  state.counters["crop_ms"] = 1000 * sum.Crop / n;
  state.counters["scale_ms"] = 1000 * sum.Scale / n;
  state.counters["write_ms"] = 1000 * sum.Write / n;
  std::filesystem::remove(out);
}
BENCHMARK(BM_Preview1M)->Unit(benchmark::kMillisecond)->UseRealTime();

// Binary STL: 80-byte header, count, 50 bytes a facet.
bool loadStl(const char* path, tri::Tris& t, tri::Box& box) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> data((std::istreambuf_iterator<char>(f)), {});
  // 84 bytes are the header plus the count. A file that cannot be opened reads as empty and is
  // turned away here too.
  if (data.size() < 84) return false;
  uint32_t n;
  std::memcpy(&n, &data[80], 4);
  // The count is widened before multiplying because n * 50 in 32 bits would wrap from 85,899,346
  // facets on. Extra bytes after the last facet are accepted.
  if (data.size() < 84 + size_t(n) * 50) return false;
  std::vector<tri::Vertex> corners(size_t(n) * 3);
  // Starts inside out, so the first corner replaces both limits.
  box = {{1e30f, 1e30f, 1e30f}, {-1e30f, -1e30f, -1e30f}};
  for (size_t i = 0; i < corners.size(); ++i) {
    // i / 3 picks the facet and i % 3 its corner; the 12 skips the facet's normal. Corner 4 is the
    // second corner of facet 1, at 84 + 50 + 12 + 12 = 158.
    std::memcpy(&corners[i], &data[84 + (i / 3) * 50 + 12 + (i % 3) * 12], 12);
    box.Min = box.Min.Min(corners[i]);
    box.Max = box.Max.Max(corners[i]);
  }
  t.InsertTris(corners);
  t.Finalized();
  t.SortByZ();
  return true;
}

void BM_PreviewStl(benchmark::State& state) {
  static tri::Tris t;
  static tri::Box box;
  // The library may call this function several times while it settles the iteration count; the
  // statics make the file load once.
  static const bool ok = loadStl(std::getenv("PREVIEW_STL"), t, box);
  if (!ok) {
    state.SkipWithError("cannot read PREVIEW_STL");
    return;
  }
  const char* out = std::getenv("PREVIEW_OUT");
  int w = 200, h = 100;
  // A value that does not parse leaves the defaults, and "400" alone changes only the width.
  if (const char* size = std::getenv("PREVIEW_SIZE")) std::sscanf(size, "%dx%d", &w, &h);
  preview::SetSize(w, h);
  for (auto _ : state) {
    if (!preview::Render(t, box, out ? out : "/tmp/preview_stl.png",
                         std::getenv("PREVIEW_COLOR") ?: ""))
      state.SkipWithError("render failed");
  }
  // The size outlives this function, so the default is put back for later benchmarks.
  preview::SetSize(200, 100);
}

// Exists for its side effect during static initialisation. Registering only when PREVIEW_STL is
// set also means loadStl is not handed a null path.
[[maybe_unused]] const bool stlRegistered = [] {
  if (std::getenv("PREVIEW_STL"))
    benchmark::RegisterBenchmark("BM_PreviewStl", BM_PreviewStl)->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
