// Plate conversion: a 400-layer 3840×2400 plate (the slicer's RGB PNG layers in a UVJ archive)
// converted to each printer format, layers decoded and encoded on 2 tasks. The counter
// "layers/s" is the figure to watch (target: 150 or more on the 2-core build machine); the CPU
// column is the whole process's, so 2 × 400 / CPU seconds is the rate two idle cores would give.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "app/compress/compress.hpp"
#include "app/export/formats/formats.hpp"
#include "app/export/pngzip/pngzip.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kW = 3840, kH = 2400;
constexpr size_t kLayers = 400, kShapes = 8;

// Layer s of a part growing and shrinking: discs with anti-aliased edges, a ring and a bar.
std::string layerPng(size_t s) {
  png::RGBA m{kW, kH, std::vector<uint8_t>(size_t(kW * kH * 4), 0)};
  const double grow = 1.0 + 0.1 * double(s);
  struct Disc {
    double x, y, r, hole;
  } discs[] = {{900, 800, 400 * grow, 0}, {2400, 1200, 500 * grow, 250}, {3300, 500, 200, 0}};
  for (int64_t y = 0; y < kH; ++y) {
    for (int64_t x = 0; x < kW; ++x) {
      double cover = 0;
      for (const auto& d : discs) {
        const double r = std::hypot(x + 0.5 - d.x, y + 0.5 - d.y);
        double c = std::clamp(d.r - r + 0.5, 0.0, 1.0);
        if (d.hole > 0) c = std::min(c, std::clamp(r - d.hole + 0.5, 0.0, 1.0));
        cover = std::max(cover, c);
      }
      if (y > 2200 && y < 2260 && x > 200 && x < 3600) cover = 1;
      uint8_t* p = &m.Pix[size_t(4 * (y * kW + x))];
      p[0] = p[1] = p[2] = uint8_t(std::lround(cover * 255));
      p[3] = 255;
    }
  }
  return *printjob::EncodePNG(m);
}

// The plate's UVJ archive, built once.
const std::string& plate() {
  static const std::string path = [] {
    const std::string p =
        (fs::temp_directory_path() / ("convertbench" + std::to_string(::getpid()) + ".uvj"))
            .string();
    printjob::Job j;
    j.Width = kW;
    j.Height = kH;
    j.ScreenX = 134.4f;
    j.ScreenY = 84;
    j.LayerHeight = 0.05f;
    j.Normal = {8, 1, 255, 5, 60, 5, 150};
    j.Bottom = {50, 1, 255, 6, 40, 6, 90};
    j.BottomCount = 4;
    j.Transition = 1;
    for (size_t i = 0; i < kLayers; ++i)
      j.Layers.push_back({0.05f * float(i + 1), i < 5 ? j.Bottom : j.Normal});
    std::vector<std::string> shapes;
    for (size_t s = 0; s < kShapes; ++s) shapes.push_back(layerPng(s));
    auto storage = compress::Storage::NewStorage(p);
    (void)(*storage)->AddStringFile("config.json", *pngzip::UVJConfig(j));
    for (size_t i = 0; i < kLayers; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "slice/%08zu.png", i);
      (void)(*storage)->AddStringFile(name, shapes[i % kShapes]);
    }
    (void)(*storage)->Close();
    return p;
  }();
  // Removed when the program ends.
  static const struct Remove {
    ~Remove() { fs::remove(path); }
  } remove;
  return path;
}

void BM_Convert(benchmark::State& state, const std::string& key) {
  const std::string out = plate() + "." + key;
  for (auto _ : state) {
    auto r = formats::Convert(plate(), out);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["layers/s"] =
      benchmark::Counter(double(kLayers), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB"] = double(fs::file_size(out)) / 1e6;
  fs::remove(out);
}

// Decoding the layers alone (read from the archive, PNG to grey), for comparison.
void BM_DecodeOnly(benchmark::State& state) {
  auto src = formats::Open(plate());
  for (auto _ : state) {
    auto r = printjob::Ordered(
        kLayers, 2,
        [&](size_t i) -> status::Result<std::string> {
          auto g = (*src)->LayerImage(i);
          if (!g) return std::unexpected(g.error());
          return std::string();
        },
        [](size_t, std::string&) -> status::Result<> { return {}; });
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["layers/s"] =
      benchmark::Counter(double(kLayers), benchmark::Counter::kIsIterationInvariantRate);
}

// Decoding the layers as runs, what the binary writers take, for comparison.
void BM_DecodeRuns(benchmark::State& state) {
  auto src = formats::Open(plate());
  for (auto _ : state) {
    auto r = printjob::Ordered(
        kLayers, 2,
        [&](size_t i) -> status::Result<std::string> {
          thread_local printjob::Runs runs;
          STATUS_RETURN_IF_ERROR((*src)->LayerRuns(i, runs));
          return std::string();
        },
        [](size_t, std::string&) -> status::Result<> { return {}; });
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["layers/s"] =
      benchmark::Counter(double(kLayers), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_DecodeOnly)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_DecodeRuns)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
#define CONVERT(key)                       \
  BENCHMARK_CAPTURE(BM_Convert, key, #key) \
      ->Unit(benchmark::kMillisecond)      \
      ->Iterations(1)                      \
      ->Repetitions(3)                     \
      ->UseRealTime()                      \
      ->MeasureProcessCPUTime()
CONVERT(cbddlp);
CONVERT(photon);
CONVERT(ctb);
CONVERT(phz);
CONVERT(fdg);
CONVERT(pws);
CONVERT(pw0);
CONVERT(lgs);
CONVERT(lgs30);
CONVERT(uvj);
CONVERT(sl1);
CONVERT(zip);
CONVERT(cws);
CONVERT(zcodex);

}  // namespace
