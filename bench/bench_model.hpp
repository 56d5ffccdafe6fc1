// The benchmarks' model: a UV sphere of radius 15 mm resting on z = 0, written once as a binary
// STL file of about a million triangles.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench_model {

struct V {
  float x, y, z;
};

// rings × segments quads, two facets each except at the poles; outward winding. A closed
// mesh: the seam's last column and the poles are the very vertices their neighbours share
// (computed, they would differ in the last bits and leave the surface open).
inline void WriteSphere(const std::string& path, int rings, int segments, float r) {
  auto at = [&](int i, int j) {
    if (i == 0) return V{0, 0, 0};
    if (i == rings) return V{0, 0, 2 * r};
    const double th = M_PI * i / rings, ph = 2 * M_PI * (j % segments) / segments;
    return V{float(r * std::sin(th) * std::cos(ph)), float(r * std::sin(th) * std::sin(ph)),
             float(r - r * std::cos(th))};
  };
  std::vector<V> f;
  for (int i = 0; i < rings; ++i) {
    for (int j = 0; j < segments; ++j) {
      const V a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
      if (i > 0) f.insert(f.end(), {a, d, c});
      if (i + 1 < rings) f.insert(f.end(), {a, c, b});
    }
  }
  std::ofstream out(path + ".tmp", std::ios::binary);
  std::string header(80, ' ');
  out.write(header.data(), 80);
  const uint32_t count = uint32_t(f.size() / 3);
  out.write(reinterpret_cast<const char*>(&count), 4);
  const float normal[3] = {0, 0, 0};
  const uint16_t attr = 0;
  for (size_t k = 0; k < f.size(); k += 3) {
    out.write(reinterpret_cast<const char*>(normal), 12);
    out.write(reinterpret_cast<const char*>(&f[k]), 36);
    out.write(reinterpret_cast<const char*>(&attr), 2);
  }
  out.close();
  std::filesystem::rename(path + ".tmp", path);
}

// $SLICE_BENCH_STL if set, else the generated sphere of 500 rings × 1000 segments (999,000
// triangles) in the temporary directory.
inline std::string Path() {
  if (const char* p = std::getenv("SLICE_BENCH_STL")) return p;
  const std::string path =
      (std::filesystem::temp_directory_path() / "lumenvat_bench_sphere_1m_v3.stl").string();
  if (!std::filesystem::exists(path)) WriteSphere(path, 500, 1000, 15);
  return path;
}

}  // namespace bench_model
