// Island features on the built-in 3840 x 2400 screen: grouping flagged layers read from PNG
// files as a plate holds them (decoding included), and the overview picture (24 sampled layers).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "app/img/img.hpp"
#include "app/islands/islands.hpp"

namespace {

namespace fs = std::filesystem;

const islands::Screen kScreen{3840, 2400, 0.035, 0.035, 22};
constexpr int64_t kLayers = 48;

// A plate of kLayers layers: a 60 x 40 mm block whose overhanging ledge grows 1 mm a layer from
// layer 9 to 28 (20 flagged layers, one feature), written once.
const std::string& Plate() {
  static const std::string dir = [] {
    const std::string d = (fs::temp_directory_path() / "islands_bench_plate").string();
    fs::create_directories(d);
    for (int64_t n = 1; n <= kLayers; ++n) {
      png::RGBA image{kScreen.Width, kScreen.Height,
                      std::vector<uint8_t>(size_t(kScreen.Width * kScreen.Height) * 4)};
      const int64_t grow = n < 9 ? 0 : std::min<int64_t>(n, 28) - 8;
      const int64_t x0 = 1000, x1 = 1000 + 1714 + grow * 29, y0 = 600, y1 = 1743;
      for (int64_t y = y0; y < y1; ++y) {
        for (int64_t x = x0; x < x1; ++x) {
          uint8_t* p = &image.Pix[size_t(y * kScreen.Width + x) * 4];
          p[0] = p[1] = p[2] = 255;
        }
      }
      for (size_t i = 3; i < image.Pix.size(); i += 4) image.Pix[i] = 255;
      (void)img::SaveToPngFile(d + "/" + std::to_string(n) + ".png", image);
    }
    return d;
  }();
  return dir;
}

void BM_FindFromPlate(benchmark::State& state) {
  const islands::LayerSource layers = islands::PlateLayers(Plate(), kScreen);
  std::vector<int64_t> flagged;
  for (int64_t n = 9; n <= 28; ++n) flagged.push_back(n);
  std::vector<double> heights;
  for (int64_t n = 1; n <= kLayers; ++n) heights.push_back(0.05 * double(n));
  islands::Options options;
  options.Pictures = state.range(0) != 0;
  for (auto _ : state) {
    auto found = islands::Find(kScreen, flagged, heights, layers, options);
    if (!found || found->size() != 1) {
      state.SkipWithError(found ? ("features: " + std::to_string(found->size())).c_str()
                                : found.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["flagged_layers"] = double(flagged.size());
}
BENCHMARK(BM_FindFromPlate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Overview(benchmark::State& state) {
  const islands::LayerSource layers = islands::PlateLayers(Plate(), kScreen);
  for (auto _ : state) {
    auto picture = islands::Overview(kScreen, kLayers, {}, layers);
    benchmark::DoNotOptimize(picture);
  }
}
BENCHMARK(BM_Overview)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
