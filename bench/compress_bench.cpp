// Throughput of zipping a plate: 2000 layer PNGs of about 150 KB each, as Folder packs them for
// upload: stored, deflated by libzip's zlib and by ISA-L at several levels. Bytes/s count the
// input.
#include <benchmark/benchmark.h>
#include <isa-l/igzip_lib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/compress/compress.hpp"
#include "app/compress/zip_util.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kLayers = 2000;
constexpr int kWidth = 3840;
constexpr int kHeight = 2400;

// One layer mask like the renderer's: a few solid discs with soft edges on black, grey pixels
// as RGBA, deflated with ISA-L level 1 as the PNG writer does, so the bytes are as dense.
std::string MakeLayer(int seed) {
  std::vector<uint8_t> raw;
  raw.reserve(static_cast<size_t>(kHeight) * (kWidth * 4 + 1));
  const int discs = 6;
  for (int y = 0; y < kHeight; ++y) {
    raw.push_back(0);  // PNG filter byte
    for (int x = 0; x < kWidth; ++x) {
      float cover = 0;
      for (int d = 0; d < discs; ++d) {
        const float cx = 400 + 550 * d + 37 * (seed % 7), cy = 600 + 300 * (d % 3) + 11 * seed % 90;
        const float r = 180 + 20 * ((seed + d) % 5);
        const float dist = std::hypot(x - cx, y - cy) - r;
        cover = std::max(cover, std::clamp(0.5f - dist, 0.f, 1.f));
      }
      const uint8_t v = static_cast<uint8_t>(255 * cover);
      raw.insert(raw.end(), {v, v, v, 255});
    }
  }
  std::vector<uint8_t> out(raw.size() / 4 + 65536);
  std::vector<uint8_t> level_buf(ISAL_DEF_LVL1_DEFAULT);
  isal_zstream s{};
  isal_deflate_init(&s);
  s.level = 1;
  s.level_buf = level_buf.data();
  s.level_buf_size = static_cast<uint32_t>(level_buf.size());
  s.end_of_stream = 1;
  s.flush = NO_FLUSH;
  s.next_in = raw.data();
  s.avail_in = static_cast<uint32_t>(raw.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uint32_t>(out.size());
  isal_deflate(&s);
  return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(out.begin(), out.begin() + s.total_out);
}

struct Plate {
  fs::path dir;
  int64_t bytes = 0;

  Plate() {
    dir = fs::temp_directory_path() / ("compressbench" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::vector<std::string> layers;
    for (int i = 0; i < 16; ++i) layers.push_back(MakeLayer(i));
    for (int i = 1; i <= kLayers; ++i) {
      const std::string& png = layers[i % layers.size()];
      std::ofstream(dir / (std::to_string(i) + ".png"), std::ios::binary) << png;
      bytes += static_cast<int64_t>(png.size());
    }
    std::ofstream(dir / "plate.json") << "{}";
  }
  ~Plate() { fs::remove_all(dir); }
};

Plate& ThePlate() {
  static Plate plate;
  return plate;
}

void BM_ZipPlate(benchmark::State& state) {
  Plate& plate = ThePlate();
  const std::string target = plate.dir.string() + ".zip";
  for (auto _ : state) {
    auto r = compress::detail::ZipFoldersWith({plate.dir.string()}, target,
                                              static_cast<compress::detail::Engine>(state.range(0)),
                                              static_cast<int>(state.range(1)));
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["archive_MB"] = static_cast<double>(fs::file_size(target)) / 1e6;
  state.counters["input_MB"] = static_cast<double>(plate.bytes) / 1e6;
  state.SetBytesProcessed(state.iterations() * plate.bytes);
  fs::remove(target);
}
// Arguments: engine (0 stored, 1 zlib, 2 ISA-L) and level.
BENCHMARK(BM_ZipPlate)
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 6})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({2, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

long MaxRssMB() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

void BM_Folder(benchmark::State& state) {
  Plate& plate = ThePlate();
  const long rss_before = MaxRssMB();
  for (auto _ : state) {
    auto r = compress::Folder(plate.dir.string());
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    fs::remove(*r);
  }
  state.SetBytesProcessed(state.iterations() * plate.bytes);
  // Peak memory growth while packing: one entry is held at a time, not the whole plate.
  state.counters["peak_rss_growth_MB"] = static_cast<double>(MaxRssMB() - rss_before);
}
BENCHMARK(BM_Folder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
