// PNG writing of one 3840×2400 layer mask: the encoder alone (into memory) and SaveToPngFile
// (file, ".tmp" and rename). Throughput is counted in bytes of RGBA input.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "app/img/img.hpp"
#include "app/png/encode.hpp"

namespace {

constexpr int64_t kW = 3840, kH = 2400;

// A typical mask: black, a few solid islands (discs, a ring, a bar) with anti-aliased edges.
const png::RGBA& mask() {
  static const png::RGBA img = [] {
    png::RGBA m{kW, kH, std::vector<uint8_t>(size_t(kW * kH * 4), 0)};
    struct Disc {
      double x, y, r, hole;
    } discs[] = {
        {900, 800, 500, 0}, {2400, 1200, 700, 350}, {3300, 500, 250, 0}, {1500, 1900, 300, 120}};
    for (int64_t y = 0; y < kH; ++y) {
      for (int64_t x = 0; x < kW; ++x) {
        double cover = 0;
        for (const auto& d : discs) {
          double r = std::hypot(x + 0.5 - d.x, y + 0.5 - d.y);
          double c = std::clamp(d.r - r + 0.5, 0.0, 1.0);
          if (d.hole > 0) c = std::min(c, std::clamp(r - d.hole + 0.5, 0.0, 1.0));
          cover = std::max(cover, c);
        }
        if (y > 2200 && y < 2260 && x > 200 && x < 3600) cover = 1;
        uint8_t v = uint8_t(std::lround(cover * 255));
        uint8_t* p = &m.Pix[size_t(4 * (y * kW + x))];
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
      }
    }
    return m;
  }();
  return img;
}

class CountingWriter : public png::Writer {
 public:
  status::Result<> Write(std::span<const uint8_t> b) override {
    bytes += b.size();
    benchmark::DoNotOptimize(b.data());
    return {};
  }
  size_t bytes = 0;
};

void BM_PngEncode(benchmark::State& state) {
  const auto& img = mask();
  size_t out = 0;
  for (auto _ : state) {
    CountingWriter w;
    if (!png::Encoder{}.Encode(w, img)) state.SkipWithError("encode failed");
    out = w.bytes;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
  state.counters["png_bytes"] = double(out);
}
BENCHMARK(BM_PngEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same mask drawn on one byte a pixel and coloured through a table while its rows are
// packed (white on black here); the encoded bytes equal BM_PngEncode's.
void BM_PngEncodeGreyPlane(benchmark::State& state) {
  static const std::vector<uint8_t> grey = [] {
    const auto& m = mask();
    std::vector<uint8_t> g(size_t(kW * kH));
    for (size_t i = 0; i < g.size(); ++i) g[i] = m.Pix[4 * i];
    return g;
  }();
  static const png::Palette colours = [] {
    png::Palette c;
    for (int v = 0; v < 256; ++v) c[size_t(v)] = {uint8_t(v), uint8_t(v), uint8_t(v), 255};
    return c;
  }();
  png::View view(grey, kW, kH);
  view.Colours = &colours;
  size_t out = 0;
  for (auto _ : state) {
    CountingWriter w;
    if (!png::Encoder{}.Encode(w, view)) state.SkipWithError("encode failed");
    out = w.bytes;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH);
  state.counters["png_bytes"] = double(out);
}
BENCHMARK(BM_PngEncodeGreyPlane)->Unit(benchmark::kMillisecond)->UseRealTime();

// A layer of a model that covers a small part of the screen (one 860-pixel disc), written as the
// renderer writes it: with the box outside which the layer is background.
void BM_PngEncodeDrawnBox(benchmark::State& state) {
  static const png::RGBA img = [] {
    png::RGBA m{kW, kH, std::vector<uint8_t>(size_t(kW * kH * 4), 0)};
    for (int64_t y = 0; y < kH; ++y)
      for (int64_t x = 0; x < kW; ++x) {
        const double c = std::clamp(430.5 - std::hypot(x + 0.5 - 1920, y + 0.5 - 1200), 0.0, 1.0);
        uint8_t* p = &m.Pix[size_t(4 * (y * kW + x))];
        p[0] = p[1] = p[2] = uint8_t(std::lround(c * 255));
        p[3] = 255;
      }
    return m;
  }();
  png::View view(img);
  view.Content = png::Box{1488, 768, 2352, 1632};
  view.Background = {0, 0, 0, 255};
  for (auto _ : state) {
    CountingWriter w;
    if (!png::Encoder{}.Encode(w, view)) state.SkipWithError("encode failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_PngEncodeDrawnBox)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveToPngFile(benchmark::State& state) {
  const auto& img = mask();
  const std::string path = "/tmp/png_bench_" + std::to_string(::getpid());
  for (auto _ : state) {
    if (!img::SaveToPngFile(path, img)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kW * kH * 4);
  ::unlink((path + ".png").c_str());
}
BENCHMARK(BM_SaveToPngFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
