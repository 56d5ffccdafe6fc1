/*
 * Checks how flagged layers become island and overhang features, and how those are described,
 * drawn and written out. Most tests build a Stack of rectangles, pass its source() and heights()
 * to Find, and compare the features with values worked out by hand for kScreen. The plate test
 * instead writes PNG files with two encoders and reads them back through PlateLayers. Tests that
 * write files clear their own directory first, because a failed ASSERT returns before the cleanup
 * at the end.
 */
#include "app/islands/islands.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "app/img/img.hpp"

namespace {

// A 200 × 100 pixel screen of 0.1 mm pixels: 20 × 10 mm, origin at pixel (100, 50).
const islands::Screen kScreen{200, 100, 0.1, 0.1, 4};

// Pixel ranges are half-open, so x0 = 40 and x1 = 70 light 30 columns, but `from` and `to` are
// both lit.
struct Rect {
  int64_t x0, y0, x1, y1;
  int64_t from, to;  // layers
};

// Layers 1 … count lit where the rectangles say.
struct Stack {
  int64_t count;
  std::vector<Rect> rects;

  // The source holds a pointer to this Stack, not a copy, so the Stack must outlive it.
  // Overlapping rectangles light the same pixels again, and a layer outside 1 … count is an error
  // rather than an empty plane.
  islands::LayerSource source() const {
    return [this](int64_t n) -> status::Result<islands::Plane> {
      if (n < 1 || n > count) return status::Fail("no layer " + std::to_string(n));
      islands::Plane p(size_t(kScreen.Width * kScreen.Height));
      for (const Rect& r : rects) {
        if (n < r.from || n > r.to) continue;
        for (int64_t y = r.y0; y < r.y1; ++y)
          for (int64_t x = r.x0; x < r.x1; ++x) p[size_t(y * kScreen.Width + x)] = 255;
      }
      return p;
    };
  }
  // Entry n - 1 is the top of layer n at 0.05 mm a layer, so layer 4 ends at 0.2 mm.
  std::vector<double> heights() const {
    std::vector<double> h;
    for (int64_t n = 1; n <= count; ++n) h.push_back(0.05 * double(n));
    return h;
  }
};

TEST(Islands, FloatingBlockAndCantileverAreTwoFeatures) {
  const Stack s{10,
                {{20, 40, 40, 60, 1, 10},     // column
                 {40, 40, 70, 60, 6, 10},     // arm hanging out from it
                 {120, 20, 150, 40, 4, 8}}};  // block in mid-air
  // The layers are out of order on purpose: Find sorts them, so the block on layer 4 gets Id 1. On
  // layer 6 the block already lies over itself, which leaves only the arm unsupported.
  auto found = islands::Find(kScreen, {6, 4}, s.heights(), s.source());
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  const islands::Feature& block = (*found)[0];
  EXPECT_EQ(block.Id, 1);
  EXPECT_EQ(block.Type, islands::Kind::Island);
  EXPECT_EQ(block.FirstLayer, 4);
  EXPECT_NEAR(block.Height, 0.2, 1e-9);
  // Columns 120 to 150 centre on 135, which gives (135 - 100) × 0.1 = 3.5 mm. Rows 20 to 40 centre
  // on 30, and since Y points up that is (50 - 30) × 0.1 = 2.0 mm.
  EXPECT_NEAR(block.CentreX, 3.5, 1e-9);
  EXPECT_NEAR(block.CentreY, 2.0, 1e-9);
  EXPECT_NEAR(block.MaxX - block.MinX, 3.0, 1e-9);
  // 30 × 20 pixels of 0.01 mm² each.
  EXPECT_NEAR(block.Area, 6.0, 1e-9);
  const islands::Feature& arm = (*found)[1];
  // The arm starts at column 40, next to column 39, which is lit on both layers 5 and 6; that
  // contact makes it an overhang.
  EXPECT_EQ(arm.Type, islands::Kind::Overhang);
  EXPECT_EQ(arm.FirstLayer, 6);
  EXPECT_NEAR(arm.CentreX, -4.5, 1e-9);
  EXPECT_NEAR(arm.CentreY, -0.0, 1e-9);
  EXPECT_NEAR(arm.Area, 6.0, 1e-9);
  EXPECT_NE(islands::Describe(block).find("island at layer 4 (0.200 mm): centre (3.5, 2.0) mm"),
            std::string::npos)
      << islands::Describe(block);
}

TEST(Islands, GroupingTable) {
  // A ceiling that closes a little more on every layer: flagged on each, one problem.
  Stack ramp{12, {{10, 10, 30, 90, 1, 12}}};
  // Each layer adds 8 columns, two sectors' worth: layer 2 adds 30 to 38, which contains the whole
  // sector 32 to 36, and layer 3 adds 38 to 46. A narrower step might hold no whole aligned sector
  // and yield no region.
  for (int64_t n = 2; n <= 9; ++n) ramp.rects.push_back({30, 10, 30 + 8 * (n - 1), 90, n, 12});
  std::vector<int64_t> rampLayers{2, 3, 4, 5, 6, 7, 8, 9};
  // The ramp and, far from it on the same layers, a block in mid-air.
  Stack rampAndBlock = ramp;
  // Only on layer 5 is the block over nothing; above that it rests on itself, so its expected
  // layer count is 1.
  rampAndBlock.rects.push_back({150, 10, 170, 30, 5, 9});
  // A ledge, and a second one on top of it 2 mm (40 layers) higher: two problems.
  Stack twoLedges{60, {{10, 10, 30, 90, 1, 60}, {30, 10, 50, 90, 5, 60}, {50, 10, 70, 90, 45, 60}}};
  // Flagged where no whole sector hangs out (a 2-pixel lip): nothing to report.
  Stack lip{4, {{10, 10, 30, 90, 1, 4}, {30, 10, 32, 90, 3, 4}}};

  // `kinds` and `layerCounts` run in parallel, one entry per expected feature in order of first
  // layer. `stack` is a reference, so the stacks above must stay alive through the loop.
  struct Case {
    const char* name;
    const Stack& stack;
    std::vector<int64_t> flagged;
    std::vector<islands::Kind> kinds;
    std::vector<size_t> layerCounts;
  } cases[] = {
      {"ramp", ramp, rampLayers, {islands::Kind::Overhang}, {8}},
      {"ramp and block",
       rampAndBlock,
       {2, 3, 4, 5, 6, 7, 8, 9},
       {islands::Kind::Overhang, islands::Kind::Island},
       {8, 1}},
      {"two ledges",
       twoLedges,
       {5, 45},
       {islands::Kind::Overhang, islands::Kind::Overhang},
       {1, 1}},
      {"lip", lip, {3}, {}, {}},
      {"nothing flagged", ramp, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = islands::Find(kScreen, c.flagged, c.stack.heights(), c.stack.source());
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_EQ(found->size(), c.kinds.size());
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      EXPECT_EQ((*found)[i].Type, c.kinds[i]) << i;
      EXPECT_EQ((*found)[i].Layers.size(), c.layerCounts[i]) << i;
    }
  }
}

// A plate's layers give their red channel whoever wrote them: our encoder (rows read straight,
// black rows skipped) or another program (decoded whole). A missing layer fails.
TEST(Islands, PlateLayersReadOwnAndForeignFiles) {
  const std::string dir = testing::TempDir() + "/islands-plate";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const int64_t w = kScreen.Width, h = kScreen.Height;
  png::RGBA image{w, h, std::vector<uint8_t>(size_t(w * h * 4))};
  islands::Plane want(size_t(w * h));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      uint8_t* p = &image.Pix[size_t(y * w + x) * 4];
      const bool lit = x >= 30 && x < 90 && y >= 20 && y < 60;
      // The channels differ, (40, 0, 0) when unlit, so a reader that took green or blue instead of
      // red would not match `want`.
      p[0] = lit ? 255 : 40, p[1] = lit ? 255 : 0, p[2] = lit ? 255 : 0, p[3] = 255;
      if (x == 31 && y == 21) p[0] = 128;  // one grey pixel
      want[size_t(y * w + x)] = p[0];
    }
  ASSERT_TRUE(img::SaveToPngFile(dir + "/1.png", image));
  png_image im;
  // libpng's simplified API needs the struct zeroed and its version set before use; the row stride
  // of 0 below means tightly packed rows.
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  im.width = uint32_t(w);
  im.height = uint32_t(h);
  im.format = PNG_FORMAT_RGBA;
  ASSERT_TRUE(
      png_image_write_to_file(&im, (dir + "/2.png").c_str(), 0, image.Pix.data(), 0, nullptr));

  const islands::LayerSource layers = islands::PlateLayers(dir, kScreen);
  for (int64_t n : {1, 2}) {
    SCOPED_TRACE(n);
    auto red = layers(n);
    ASSERT_TRUE(red) << red.error().message();
    EXPECT_EQ(*red, want);
  }
  EXPECT_FALSE(layers(3));
  std::filesystem::remove_all(dir);
}

TEST(Islands, UnreadableLayerFails) {
  const Stack s{3, {{10, 10, 30, 30, 2, 3}}};
  // Layer 2 is within the range Find accepts; a flagged layer 1 would be dropped and the source
  // never called. The source's own message must come through unchanged.
  auto found =
      islands::Find(kScreen, {2}, s.heights(),
                    [](int64_t) -> status::Result<islands::Plane> { return status::Fail("gone"); });
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "gone");
}

TEST(Islands, ReportWritesPicturesAndJSON) {
  const Stack s{10, {{20, 40, 40, 60, 1, 10}, {120, 20, 150, 40, 4, 8}}};
  islands::Options o;
  o.Pictures = true;
  auto found = islands::Find(kScreen, {4}, s.heights(), s.source(), o);
  // Only the block counts: the column is lit on layers 3 and 4 alike, so it is supported.
  ASSERT_TRUE(found && found->size() == 1u);
  auto overview = islands::Overview(kScreen, s.count, *found, s.source(), 8, 100);
  ASSERT_TRUE(overview) << overview.error().message();
  // The 200 × 100 screen is halved to fit the longest side of 100.
  EXPECT_EQ(overview->Width, 100);
  EXPECT_EQ(overview->Height, 50);

  const std::string dir = testing::TempDir() + "/islands_report";
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(islands::WriteReport(dir, *found, *overview));

  auto picture = img::LoadPix(dir + "/feature-1.png");
  ASSERT_TRUE(picture) << picture.error().message();
  size_t red = 0;
  for (size_t i = 0; i < picture->Pix.size(); i += 4) {
    // Matches the red that marks the feature; the count below equals the block's pixels only if
    // the picture is drawn at one pixel per screen pixel.
    red += picture->Pix[i] == 230 && picture->Pix[i + 1] == 30;
  }
  EXPECT_EQ(red, 30u * 20u);  // the whole block, nothing else
  ASSERT_TRUE(img::LoadPix(dir + "/overview.png"));

  std::ifstream in(dir + "/islands.json");
  const auto doc = nlohmann::json::parse(in);
  ASSERT_EQ(doc["features"].size(), 1u);
  EXPECT_EQ(doc["features"][0]["kind"], "island");
  EXPECT_EQ(doc["features"][0]["picture"], "feature-1.png");
  EXPECT_DOUBLE_EQ(doc["features"][0]["centre"]["x"].get<double>(), 3.5);
  EXPECT_EQ(doc["overview"], "overview.png");
  std::filesystem::remove_all(dir);
}

}  // namespace
