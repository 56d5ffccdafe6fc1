// Hollowing a 3840 x 2400 job: the honeycomb made once per job, one layer's hollowing in memory,
// and the whole step over a stack of layer files (read, hollow, write), per layer. Compare the
// per-layer figure with layer_bench's rasterise-and-save to see what hatching adds to a job.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/img/img.hpp"
#include "app/png/decode.hpp"
#include "app/png/png.hpp"
#include "app/slicer/renderer/infill/infill.hpp"
#include "app/slicer/renderer/infill/layer.hpp"
#include "app/slicer/renderer/infill/reference.hpp"

namespace {

constexpr int kW = 3840, kH = 2400;
constexpr format::RGBA kFill{255, 255, 255, 255}, kBlank{0, 0, 0, 255};

// A solid disc of radius 1000 px, like the cut of a large solid part.
png::RGBA disc() {
  png::RGBA im{kW, kH, std::vector<uint8_t>(size_t(kW) * kH * 4)};
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const double dx = x - kW / 2.0, dy = y - kH / 2.0;
      uint8_t* p = &im.Pix[(size_t(y) * kW + x) * 4];
      p[0] = p[1] = p[2] = dx * dx + dy * dy < 1000.0 * 1000.0 ? 255 : 0;
      p[3] = 255;
    }
  return im;
}

void BM_HexagonGenerate(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(infill::hexagonGenerate(kW, kH, kFill, kBlank, 4, 60));
}
BENCHMARK(BM_HexagonGenerate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HatchingLayer(benchmark::State& state) {
  const png::RGBA layer = disc();
  const img::Pixels pattern = infill::hexagonGenerate(kW, kH, kFill, kBlank, 4, 60);
  const std::vector<uint8_t> below(size_t(kW) * kH, 5), above(size_t(kW) * kH, 5);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<uint8_t> pix = layer.Pix;
    state.ResumeTiming();
    infill::hatchingLayer(below, above, 5, 5, pix, pattern, kW, kH, 20);
    benchmark::DoNotOptimize(pix.data());
  }
}
BENCHMARK(BM_HatchingLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

// One layer of a whole screen: 0 read back with ISA-L, 2 with the general decoder; 1 written.
// (The step itself reads layers as content boxes: BM_RealLayer.)
void BM_ReadWriteLayer(benchmark::State& state) {
  const std::string path = std::filesystem::temp_directory_path() /
                           ("infill_bench_layer_" + std::to_string(getpid()) + ".png");
  const png::RGBA layer = disc();
  if (!img::SaveToPngFile(path, layer)) state.SkipWithError("cannot write layer");
  for (auto _ : state) {
    if (state.range(0) == 0) {
      auto im = png::DecodeLayer(*png::ReadFile(path));
      benchmark::DoNotOptimize(im);
    } else if (state.range(0) == 2) {
      auto im = img::LoadPix(path);  // the general decoder, for comparison
      benchmark::DoNotOptimize(im);
    } else {
      benchmark::DoNotOptimize(img::SaveToPngFile(path, layer));
    }
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ReadWriteLayer)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole step over `layers` files; time per layer. Both cores are used: reads of the next
// layer overlap with the writes of earlier ones.
void BM_ProcessPerLayer(benchmark::State& state) {
  const int layers = 16;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("infill_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const png::RGBA layer = disc();
  infill::Settings s;
  s.Dir = dir.string();
  s.PWidth = kW;
  s.PHeight = kH;
  s.LayerCount = layers;
  s.Hatching = uint8_t(state.range(0));
  s.HatchingOuterWall = 20;
  s.HatchingWall = 4;
  s.HatchingGap = 60;
  s.HatchingTopCap = 2;
  s.HatchingBottomCap = 2;
  s.FillColor = kFill;
  s.BlankColor = kBlank;
  for (auto _ : state) {
    state.PauseTiming();
    for (int k = 1; k <= layers; ++k)
      if (!img::SaveToPngFile((dir / (std::to_string(k) + ".png")).string(), layer))
        state.SkipWithError("cannot write layers");
    state.ResumeTiming();
    infill::Infill job;
    job.Process(s);
  }
  state.SetItemsProcessed(state.iterations() * layers);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ProcessPerLayer)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// One layer of a real job ($INFILL_BENCH_LAYERS/300.png): 0 read whole, 1 read as a box, 2 the
// box back to a whole screen and written.
void BM_RealLayer(benchmark::State& state) {
  const char* src = std::getenv("INFILL_BENCH_LAYERS");
  if (!src) {
    state.SkipWithError("set INFILL_BENCH_LAYERS");
    return;
  }
  const std::string path = std::string(src) + "/300.png";
  const std::string out = std::filesystem::temp_directory_path() /
                          ("infill_bench_real_" + std::to_string(getpid()) + ".png");
  auto layer = infill::ReadLayerBox(path, kW, kH, {0, 0, 0});
  if (!layer) state.SkipWithError("cannot read layer");
  // Both readers must agree on the job's layers (every 7th).
  for (int n = 1; state.range(0) == 1; n += 7) {
    const std::string p = std::string(src) + "/" + std::to_string(n) + ".png";
    if (!std::filesystem::exists(p)) break;
    auto box = infill::ReadLayerBox(p, kW, kH, {0, 0, 0});
    auto whole = png::DecodeLayer(*png::ReadFile(p));
    if (!box || !whole || !std::equal(whole->Pix.begin(), whole->Pix.end(), box->Full().begin()))
      state.SkipWithError("readers disagree");
  }
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(png::DecodeLayer(*png::ReadFile(path)));
    } else if (state.range(0) == 1) {
      benchmark::DoNotOptimize(infill::ReadLayerBox(path, kW, kH, {0, 0, 0}));
    } else {
      const img::Pixels full = layer->Full();
      benchmark::DoNotOptimize(
          img::SaveToPngFile(out, png::View({full.data(), full.size()}, kW, kH)));
    }
  }
  std::filesystem::remove(out);
}
BENCHMARK(BM_RealLayer)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole step over the layers of a real job ($INFILL_BENCH_LAYERS: a directory of 1.png ...
// n.png at 3840 x 2400, e.g. kept by slice_bench with $SLICE_BENCH_OUT), all present from the
// start: the step's own pace, per layer.
void BM_ProcessJobLayers(benchmark::State& state) {
  const char* src = std::getenv("INFILL_BENCH_LAYERS");
  if (!src) {
    state.SkipWithError("set INFILL_BENCH_LAYERS");
    return;
  }
  int layers = 0;
  while (
      std::filesystem::exists(std::filesystem::path(src) / (std::to_string(layers + 1) + ".png")))
    ++layers;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("infill_bench_job_" + std::to_string(getpid()));
  infill::Settings s;
  s.Dir = dir.string();
  s.PWidth = kW;
  s.PHeight = kH;
  s.LayerCount = layers;
  s.Hatching = uint8_t(state.range(0));
  s.HatchingOuterWall = 20;
  s.HatchingWall = 4;
  s.HatchingGap = 60;
  s.HatchingTopCap = 5;
  s.HatchingBottomCap = 5;
  s.FillColor = kFill;
  s.BlankColor = kBlank;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    std::filesystem::copy(src, dir);
    state.ResumeTiming();
    infill::Infill job;
    job.EndRendering();
    job.Process(s);
  }
  state.SetItemsProcessed(state.iterations() * layers);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ProcessJobLayers)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
