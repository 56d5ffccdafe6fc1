// One 3840×2400 layer: drawing its polygons (AGG, anti-aliased), the whole rasterise-and-save
// path without corrections, and the inter-layer steps (anti-aliasing compare, overhang check).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <string>

#include "app/img/img.hpp"
#include "app/slicer/renderer/aa/aa.hpp"
#include "app/slicer/renderer/dimming/dimming.hpp"
#include "app/slicer/renderer/distortion/distortion.hpp"
#include "app/slicer/renderer/elephant/elephant.hpp"
#include "app/slicer/renderer/guard/guard.hpp"
#include "app/slicer/renderer/layer/drawer.hpp"
#include "app/slicer/renderer/layer/render.hpp"
#include "app/slicer/renderer/mask/mask.hpp"

namespace {

constexpr int kW = 3840, kH = 2400;
// Both the canvases and the area rendering take their colours from this one style, so every
// benchmark below works on the same background and fill.
const layer::Style kStyle{{255, 255, 255, 255}, {0, 0, 0, 255}, true, false};

// A wavy ring of n vertices, like a sliced organic model.
poly::Polygon blob(float cx, float cy, float r, int n, bool filled, uint32_t seed) {
  // A fixed seed per ring makes the shape repeat from call to call, so two layers built with
  // different radii differ by their radius and not by their noise.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> jitter(-0.4f, 0.4f);
  poly::Polygon p{{}, filled, 0};
  for (int i = 0; i < n; ++i) {
    const double a = 2 * M_PI * i / n;
    // Whole-number frequencies (7 and 23) make the ring meet itself at the end. The waves move the
    // radius by at most 11 %, so a 700 px outline stays beyond about 622 px and the 450 px hole
    // inside it stays below about 500 px: the two never cross.
    const double rr = r * (1 + 0.08 * std::sin(7 * a) + 0.03 * std::sin(23 * a)) + jitter(rng);
    p.Points.push_back({float(cx + rr * std::cos(a)), float(cy + rr * std::sin(a))});
  }
  // Taken only once all vertices are in, since it is computed from the points.
  p.Area = poly::ContourArea(p.Points);
  return p;
}

// A typical layer: three parts with thousands of vertices each, two of them hollow.
poly::Area typicalLayer(float grow = 0) {
  poly::Area a;
  // Holes grow together with the outlines. With grow = 3 the first part goes from 700/450 to
  // 703/453, so each edge moves outward by roughly 3 px, which gives the inter-layer benchmarks a
  // thin band of difference along every contour.
  a.Polygon = {
      blob(1000, 1100, 700 + grow, 6000, true, 1), blob(1000, 1100, 450 + grow, 4000, false, 2),
      blob(2700, 900, 550 + grow, 5000, true, 3), blob(2700, 900, 200 + grow, 2000, false, 4),
      blob(2900, 1900, 300 + grow, 3000, true, 5)};
  a.Sort();
  return a;
}

layer::Canvas drawn(const poly::Area& a) {
  layer::Canvas c(kW, kH, kStyle.Blank);
  std::mt19937 rng;
  layer::renderAreas(c, a, 0, kStyle, nullptr, 1, rng);
  return c;
}

void BM_Draw(benchmark::State& state) {
  const auto a = typicalLayer();
  for (auto _ : state) {
    // The canvas is built inside the timed loop, so setting up its blank background counts towards
    // the result along with the drawing.
    layer::Canvas c(kW, kH, kStyle.Blank);
    std::mt19937 rng;
    layer::Stats st;
    layer::renderAreas(c, a, 0, kStyle, &st, 1, rng);
    benchmark::DoNotOptimize(c.Pix().data());
  }
}
BENCHMARK(BM_Draw)->Unit(benchmark::kMillisecond)->UseRealTime();

// LayerDrawer::RasterizeSave of the typical layer: anti-aliasing on, no corrections.
void BM_RasterizeSave(benchmark::State& state) {
  const auto a = typicalLayer();
  layer::Settings s;
  s.OutputPath = "/tmp";
  s.PWidth = kW;
  s.PHeight = kH;
  s.XPixelSize = s.YPixelSize = 0.05;
  // The process id keeps the output files of benchmarks running at the same time apart: process
  // 1234 writes /tmp/901234.png. Every iteration reuses that name, so one unlink at the end is
  // enough.
  const int64_t id = 900000 + ::getpid();
  for (auto _ : state) {
    layer::LayerDrawer d(s, id);
    d.Areas = a;
    d.RasterizeSave(nullptr);
  }
  ::unlink(("/tmp/" + std::to_string(id) + ".png").c_str());
}
BENCHMARK(BM_RasterizeSave)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AntiAliasCompare(benchmark::State& state) {
  const auto upper = drawn(typicalLayer(3));
  const auto lower = drawn(typicalLayer());
  aa::AntiAlias st(kW, kH, 2, 2, 255, 210, [] { return false; });
  for (auto _ : state) {
    // Compare receives a mutable buffer, so each iteration starts from a new copy of the lower
    // layer, made while the clock is stopped.
    state.PauseTiming();
    auto pix = lower.Pix();
    state.ResumeTiming();
    st.Compare(pix, upper.Pix());
    benchmark::DoNotOptimize(pix.data());
  }
}
BENCHMARK(BM_AntiAliasCompare)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GuardCheck(benchmark::State& state) {
  const auto upper = drawn(typicalLayer(3));
  const auto lower = drawn(typicalLayer());
  for (auto _ : state) {
    benchmark::DoNotOptimize(guard::overhangCheck(lower.Pix(), upper.Pix(), kW, kH, 16));
  }
}
BENCHMARK(BM_GuardCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

// The per-pixel corrections on the drawn typical layer (interior dimming, elephant foot with
// walls of 10 px, barrel distortion, an exposure mask over the whole screen), each on a fresh
// copy.
void BM_Correction(benchmark::State& state) {
  const auto drawnLayer = drawn(typicalLayer());
  // ApplyFix takes only the pixels, so its parameters must be set here first, outside the timed
  // loop. The zero call after the loop resets them for whatever runs next in this process.
  if (state.range(0) == 2) distortion::Calc(kW, kH, kW / 2, kH / 2, 0.2);
  std::vector<uint8_t> exposure(size_t(kW) * kH * 4);
  // Values run from 180 to 254 and then repeat: i = 74 gives 254, i = 75 gives 180 again.
  for (size_t i = 0; i < exposure.size(); ++i) exposure[i] = uint8_t(180 + i % 75);
  for (auto _ : state) {
    state.PauseTiming();
    img::Pixels pix = drawnLayer.Pix();
    state.ResumeTiming();
    switch (state.range(0)) {
      case 0:
        dimming::Dimming(
            {.Width = kW, .Height = kH, .Wall = 10, .Skip = 0, .Type = 2, .Amount = 128}, 5, pix);
        break;
      case 1:
        elephant::Dimming(
            {.Width = kW, .Height = kH, .Wall = 10, .Limit = 5, .Type = 2, .Amount = 128}, 1, pix);
        break;
      case 3:
        mask::Offset(pix, exposure);
        break;
      case 2:
        pix = distortion::ApplyFix(std::move(pix));
        break;
    }
    benchmark::DoNotOptimize(pix.data());
  }
  if (state.range(0) == 2) distortion::Calc(kW, kH, 0, 0, 0);
  // Indexed by the benchmark argument, so the order must follow the case numbers (2 is distortion,
  // 3 is mask), not the order in which the cases are written. A new Arg needs both a case and a
  // label.
  const char* labels[] = {"dimming", "elephant", "distortion", "mask"};
  state.SetLabel(labels[state.range(0)]);
}
BENCHMARK(BM_Correction)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
