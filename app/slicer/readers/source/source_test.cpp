/*
 * Checks how extensions are derived and that the information pass reaches the matching reader.
 * Small OBJ, SVG and SLC models are written to a temporary directory, and the layer count and Xmax
 * of each are compared with values worked out by hand.
 */
#include "app/slicer/readers/source/source.hpp"
#include "app/slicer/renderer/engine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace source {
namespace {

TEST(Source, Extension) {
  struct Case {
    const char* name;
    const char* ext;
  };
  for (const Case& c : {Case{"model.STL", ".stl"}, Case{"models.old/part", ""},
                        Case{".stl", ".stl"}, Case{"a.b.Obj", ".obj"}, Case{"noext", ""}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Extension(c.name), c.ext);
  }
  // The extension is rejected before any reader is chosen, so the missing file plays no part in
  // the null box.
  auto [count, box] = Info("/nonexistent", "models.old/part", 50);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(box, nullptr);
}

TEST(Source, InfoReadsEveryModelType) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("source_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& data) {
    std::ofstream((dir / name).string(), std::ios::binary) << data;
    return (dir / name).string();
  };
  std::string slc = "h\r\n\x1a";
  // 256 reserved bytes and a zero sampling table size.
  slc.append(257, '\0');
  auto put = [&slc](auto v) { slc.append(reinterpret_cast<const char*>(&v), sizeof v); };
  for (float z : {0.1f, 0.2f}) {
    put(z);
    put(uint32_t(1));
    put(uint32_t(3));
    put(uint32_t(0));
    // A triangle (0, 0), (4, 0), (0, 3), which gives the expected Xmax of 4.
    for (float v : {0.f, 0.f, 4.f, 0.f, 0.f, 3.f}) put(v);
  }
  put(0.f);
  put(uint32_t(0xFFFFFFFF));
  struct Case {
    std::string file, name;
    int64_t layers;
    float xmax;
  } cases[] = {
      // 1 mm tall at 100 µm: trunc((1 - 0.05) * 10) + 1 layers, as for an STL.
      {write("m.obj", "v 0 0 0\nv 2 0 0\nv 0 2 1\nf 1 2 3\n"), "m.OBJ", 10, 2},
      {write("s.svg", "<svg><g/><g/><g/></svg>\n"), "s.Svg", 3, -3.4028235e38f},
      {write("c.slc", slc), "c.slc", 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [count, box] = Info(c.file, c.name, 100);
    EXPECT_EQ(count, c.layers);
    ASSERT_NE(box, nullptr);
    // Exact comparison works because 2 and 4 have exact float values. The SVG case expects the
    // lowest float: its box was never widened.
    EXPECT_EQ(box->Xmax, c.xmax);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace source
