#include "app/slicer/renderer/layer/options.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// A job's options drive a drawer end to end: the image lands in OutputPath, the statistics in
// the job's area table, and an export job's polygons in its archive.
TEST(FromOptions, DrawsWithTheJobsSettings) {
  char tmpl[] = "/tmp/options_testXXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  format::Options o;
  o.OutputPath = dir;
  o.PWidth = 64;
  o.PHeight = 48;
  o.XPixelSize = o.YPixelSize = 0.1;
  o.XOffset = 32;
  o.YOffset = 24;
  o.AntiAlias = true;
  o.FillColor = {255, 255, 255, 255};
  o.BlankColor = {0, 0, 0, 255};
  o.Area = std::make_shared<area::AreaStruct>();
  o.Area->Layers.resize(2);
  const layer::Settings s = layer::FromOptions(o);
  EXPECT_EQ(s.Area, o.Area.get());
  EXPECT_EQ(s.Corrections.Mask, nullptr);

  layer::LayerDrawer d(s, 2);
  d.SegmentDraw({{-1, -1, 1, -1, 0}, {1, -1, 1, 1, 0}, {1, 1, -1, 1, 0}, {-1, 1, -1, -1, 0}}, true);
  d.Render(nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir + "/2.png"));
  EXPECT_NEAR(o.Area->Layers[1].TotalSolidArea, 4.0, 1e-4);  // 20 × 20 px of 0.01 mm²
  EXPECT_EQ(o.Area->Layers[1].MinX, 22);

  // Export mode without an archive: logged, no image, nothing faulty.
  o.ExportType = 1;
  const layer::Settings e = layer::FromOptions(o);
  layer::LayerDrawer x(e, 1);
  x.Render(nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir + "/1.png"));
  EXPECT_TRUE(o.FaultyLayers.empty());

  // With the archive: the layer's polygons become entry "1" in the archive's layer format.
  auto storage = compress::Storage::NewStorage(dir + "/export.nslice");
  ASSERT_TRUE(storage);
  o.DFile = *storage;
  const layer::Settings a = layer::FromOptions(o);
  layer::LayerDrawer z(a, 1);
  z.AddPoint(10, 10);
  z.AddPoint(20, 10);
  z.AddPoint(10, 20);
  z.CloseArea(true);
  z.Render(nullptr);
  ASSERT_TRUE(o.DFile->Close());
  std::filesystem::create_directory(dir + "/unpacked");
  auto unzipped = compress::Unzip(dir + "/export.nslice", dir + "/unpacked");
  ASSERT_TRUE(unzipped) << unzipped.error().message();
  std::ifstream entry(dir + "/unpacked/1", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(entry)),
                          std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, poly::EncodeArea(z.Areas));
  EXPECT_EQ(z.Areas.Polygon.size(), 1u);

  // An unwritable layer is recorded on the job.
  o.ExportType = 0;
  o.OutputPath = dir + "/gone";
  const layer::Settings f = layer::FromOptions(o);
  layer::LayerDrawer y(f, 1);
  y.Render(nullptr);
  EXPECT_EQ(o.FaultyLayers, std::vector<int64_t>{1});
  EXPECT_TRUE(o.IsFaulty);
  std::filesystem::remove_all(dir);
}

}  // namespace
