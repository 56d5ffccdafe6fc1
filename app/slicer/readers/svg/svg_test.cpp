/*
 * Checks the SVG reader mainly through whole jobs: a fixture writes a document to a folder of this
 * process, runs the reader over it and decodes the numbered PNG files it leaves. The jobs cover
 * holes, layer numbering, skipped layers, broken documents and randomly damaged ones; two tests
 * call the offset calculation and the point list splitter directly. Layer files have the same
 * names in each job, so a test that looks at images from more than one job empties the output
 * folder in between.
 */
#include "app/slicer/readers/svg/svg.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "app/mlog/mlog.hpp"
#include "app/slicer/readers/reader/testing.hpp"
#include "app/slicer/renderer/engine.hpp"
#include "tests/support/artifacts.hpp"

namespace svg {
namespace {

namespace fs = std::filesystem;

// Both squares are centred on the origin, so the offsets alone decide where they land on the
// plate.
constexpr char kOuter[] = "-5,-5 5,-5 5,5 -5,5";
constexpr char kHole[] = "-2,-2 2,-2 2,2 -2,2";

// A cube of 10 mm with a square hole of 4 mm, as `layers` groups.
std::string Stack(int layers, const std::string& holeStyle = "style=\"fill: black\"") {
  std::string s = "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\">\n";
  for (int i = 0; i < layers; ++i) {
    s += std::string("<g id=\"layer") + std::to_string(i) + "\">\n<polygon points=\"" + kOuter +
         "\" style=\"fill: white\"/>\n<polygon points=\"" + kHole + "\" " + holeStyle +
         "/>\n</g>\n";
  }
  return s + "</svg>\n";
}

class Svg : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("svg_test_" + std::to_string(::getpid()));
    // Tests in one process share this path, so leftovers are cleared before each one.
    fs::remove_all(dir);
    fs::create_directories(dir / "out");
  }
  void TearDown() override { fs::remove_all(dir); }

  std::unique_ptr<format::Options> Job(const std::string& document) {
    const std::string path = (dir / "stack.svg").string();
    std::ofstream(path, std::ios::binary) << document;
    return reader::testing::Job(path, "svg", (dir / "out").string());
  }
  std::optional<testsupport::Image> Layer(int n) {
    return testsupport::DecodePngFile(dir / "out" / (std::to_string(n) + ".png"));
  }

  fs::path dir;
};

TEST_F(Svg, CubeWithASquareHole) {
  struct Case {
    const char* name;
    std::string holeStyle;
    size_t lit;
  } cases[] = {
      {"hole styled otherwise", "style=\"fill: black\"", 10000 - 1600},
      {"hole without style", "", 10000 - 1600},
      // Only the exact text marks a solid contour.
      {"hole styled white without the space", "style=\"fill:white\"", 10000 - 1600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
    auto o = Job(Stack(3, c.holeStyle));
    EXPECT_EQ(reader::testing::Run<SVG>(*o, "SVG"), std::make_pair(true, int64_t(3)));
    EXPECT_EQ(o->LayerCount, 3);
    // Centred by the drawing's extent: 10 mm = 100 pixels in the middle of 400 x 300.
    EXPECT_EQ(o->XOffset, 200);
    EXPECT_EQ(o->YOffset, 150);
    for (int n = 1; n <= 3; ++n) {
      auto img = Layer(n);
      ASSERT_TRUE(img) << n;
      // Edges on pixel boundaries: at most one row or column more or less along each.
      EXPECT_NEAR(double(img->Lit()), double(c.lit), 2 * (100 + 40));
      // The solid spans x = 150 to 250 and the hole 180 to 220, so the three probes hit the hole,
      // the ring and the background.
      EXPECT_EQ(img->Red(200, 150), 0);
      EXPECT_EQ(img->Red(200 + 35, 150), 255);
      EXPECT_EQ(img->Red(200 + 55, 150), 0);
    }
    // A fourth file would mean that the last layer was closed twice.
    EXPECT_FALSE(fs::exists(dir / "out" / "4.png"));
  }
}

TEST_F(Svg, GroupsStartLayersAndStartLayerSkips) {
  // Polygons before the first group belong to layer 1; the first group only marks the start.
  const std::string doc = std::string("<svg><polygon points=\"") + kOuter +
                          "\" style=\"fill: white\"/><g/><g><polygon points=\"" + kOuter +
                          "\" style=\"fill: white\"/></g><g></g></svg>\n";
  auto o = Job(doc);
  ASSERT_TRUE(reader::testing::Run<SVG>(*o, "SVG").first);
  EXPECT_NEAR(double(Layer(1)->Lit()), 10000, 400);
  EXPECT_EQ(Layer(2)->Lit(), Layer(1)->Lit());
  // An empty group still gets its own image, with nothing lit.
  EXPECT_EQ(Layer(3)->Lit(), 0u);

  fs::remove_all(dir / "out");
  fs::create_directories(dir / "out");
  auto skip = Job(Stack(4));
  // Layers 1 and 2 are skipped but still counted, so the files keep their numbers 3 and 4.
  skip->StartLayer = 3;
  ASSERT_TRUE(reader::testing::Run<SVG>(*skip, "SVG").first);
  EXPECT_FALSE(fs::exists(dir / "out" / "1.png"));
  EXPECT_FALSE(fs::exists(dir / "out" / "2.png"));
  EXPECT_TRUE(fs::exists(dir / "out" / "3.png"));
  EXPECT_TRUE(fs::exists(dir / "out" / "4.png"));
  EXPECT_NE(mlog::Log.Display().find("Skipping Layer"), std::string::npos);
}

TEST_F(Svg, PlacementOfADrawing) {
  boundary::Boundaries box = boundary::NewBoundaries();
  box.Xmin = box.Ymin = 0;
  box.Xmax = box.Ymax = 10;
  // The height, 800, goes before the width. The drawing's centre lies at 5 / 0.05 = 100 pixels, so
  // X needs 1000 / 2 - 100 = 400 and Y needs 800 / 2 - 100 = 300.
  const auto off = box.OffsetCalc(0, 0.05, 0.05, 800, 1000, 0);
  EXPECT_EQ(off.XOffset, 400);
  EXPECT_EQ(off.YOffset, 300);
}

TEST_F(Svg, PointListsThatAreNotPairs) {
  std::vector<std::pair<double, double>> got;
  // Dropped are "3" (no comma), "4,x" (y is no number), the empty piece between two spaces, ",1"
  // (no x) and "2," (no y); "7,8,9" loses its 9.
  forEachPair("1,2 3 4,x  5,6 7,8,9 ,1 2,", [&](double x, double y) { got.push_back({x, y}); });
  EXPECT_EQ(got, (std::vector<std::pair<double, double>>{{1, 2}, {5, 6}, {7, 8}}));
}

// In each case the bounds pass of SliceRender already fails, so no layer is started. The cut after
// 120 characters falls inside the attribute name "style" of the first polygon.
TEST_F(Svg, MalformedAndEntityDocumentsEndTheJob) {
  struct Case {
    const char* name;
    std::string doc;
    const char* says;
  } cases[] = {
      {"mismatched tag", "<svg>\n<g>\n</svg>\n",
       "line 3, column 2: a closing tag does not match the open element"},
      {"cut in a tag", Stack(2).substr(0, 120), ": it ends in the middle of a tag"},
      {"billion laughs",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY a \"aaaaaaaaaa\">\n"
       "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">\n"
       "]>\n<svg><g><polygon points=\"&c;\"/></g></svg>\n",
       "declares entities"},
      {"external entity",
       "<!DOCTYPE svg [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><svg>&x;</svg>",
       "declares entities"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = Job(c.doc);
    EXPECT_FALSE(reader::testing::Run<SVG>(*o, "SVG").first);
    EXPECT_FALSE(o->Running);
    const std::string log = mlog::Log.Display();
    EXPECT_NE(log.find(c.says), std::string::npos) << log;
  }
}

TEST_F(Svg, HostileInputNeitherCrashesNorHangs) {
  const std::string good = Stack(3);
  std::mt19937 rng(5);
  const char alphabet[] = "<>/=\" ,.-0123456789gpolyn&;!\n";
  for (int i = 0; i < 200; ++i) {
    std::string bad = good.substr(0, rng() % (good.size() + 1));
    // The test for an empty text guards the modulo below against a division by zero.
    for (int k = int(rng() % 6); k > 0 && !bad.empty(); --k) {
      // The - 1 keeps the terminating null out of the choice.
      bad[rng() % bad.size()] = alphabet[rng() % (sizeof alphabet - 1)];
    }
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
    auto o = Job(bad);
    o->Thickness = 0;
    (void)reader::testing::Run<SVG>(*o, "SVG");
    // Some damaged documents still parse, so the outcome is left open; what counts is that the job
    // ends and clears its flag.
    EXPECT_FALSE(o->Running);
  }
}

}  // namespace
}  // namespace svg
