#include "app/threed/preview/preview.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "tests/support/artifacts.hpp"

namespace preview {
namespace {

namespace fs = std::filesystem;

// Two triangles for the quad a b c d, wound so that the normal points away from `centre`.
void quad(tri::Tris& t, tri::Vertex a, tri::Vertex b, tri::Vertex c, tri::Vertex d,
          tri::Vertex centre) {
  const tri::Vertex n = tri::Normal(a, b, c);
  const tri::Vertex out = a.Add(c).MulScalar(0.5f).Sub(centre);
  if (n.Dot(out) < 0) std::swap(b, d);
  t.InsertTri(a, b, c);
  t.InsertTri(a, c, d);
}

tri::Tris boxTris(tri::Vertex lo, tri::Vertex hi) {
  tri::Tris t;
  const tri::Vertex c = lo.Add(hi).MulScalar(0.5f);
  auto v = [&](int x, int y, int z) {
    return tri::Vertex{x ? hi.X : lo.X, y ? hi.Y : lo.Y, z ? hi.Z : lo.Z};
  };
  quad(t, v(0, 0, 0), v(1, 0, 0), v(1, 1, 0), v(0, 1, 0), c);
  quad(t, v(0, 0, 1), v(1, 0, 1), v(1, 1, 1), v(0, 1, 1), c);
  quad(t, v(0, 0, 0), v(1, 0, 0), v(1, 0, 1), v(0, 0, 1), c);
  quad(t, v(0, 1, 0), v(1, 1, 0), v(1, 1, 1), v(0, 1, 1), c);
  quad(t, v(0, 0, 0), v(0, 1, 0), v(0, 1, 1), v(0, 0, 1), c);
  quad(t, v(1, 0, 0), v(1, 1, 0), v(1, 1, 1), v(1, 0, 1), c);
  return t;
}

// A UV sphere of about 2 * rings * segments triangles.
tri::Tris sphereTris(float r, int rings, int segments) {
  tri::Tris t;
  auto at = [&](int i, int j) {
    const double th = M_PI * i / rings, ph = 2 * M_PI * j / segments;
    return tri::Vertex{float(r * std::sin(th) * std::cos(ph)),
                       float(r * std::sin(th) * std::sin(ph)), float(r + r * std::cos(th))};
  };
  for (int i = 0; i < rings; ++i)
    for (int j = 0; j < segments; ++j) {
      const auto a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
      if (i > 0) t.InsertTri(a, d, b);
      if (i < rings - 1) t.InsertTri(b, d, c);
    }
  return t;
}

class Preview : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("preview_test_" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(Preview, BoxCameraAndSize) {
  const tri::Box box{{0, 0, 0}, {20, 10, 5}};
  const tri::Tris t = boxTris(box.Min, box.Max);
  const std::string out = dir / "3d.png";
  ASSERT_TRUE(Render(t, box, out, ""));
  const Settings s = CurrentSettings();
  EXPECT_EQ(s.Eye, (tri::Vertex{0, 120, 60}));
  EXPECT_EQ(s.Far, 160);
  EXPECT_EQ(s.Center, box.Min);
  auto image = testsupport::DecodePngFile(out);
  ASSERT_TRUE(image);
  EXPECT_TRUE((image->width == 200 && image->height <= 100) ||
              (image->height == 100 && image->width <= 200))
      << image->width << "x" << image->height;
  EXPECT_FALSE(fs::exists(out + ".tmp"));
}

TEST_F(Preview, ColourOfTheModel) {
  const tri::Box box{{0, 0, 0}, {20, 10, 5}};
  const tri::Tris t = boxTris(box.Min, box.Max);
  struct Case {
    const char* colour;
    bool red;
  } cases[] = {{"#FF0000", true}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.colour);
    const std::string out = dir / "colour.png";
    ASSERT_TRUE(Render(t, box, out, c.colour));
    auto image = testsupport::DecodePngFile(out);
    ASSERT_TRUE(image);
    int64_t visible = 0;
    for (size_t i = 0; i < image->rgba.size(); i += 4) {
      const uint8_t* p = &image->rgba[i];
      if (p[3] == 0) continue;
      ++visible;
      if (c.red) {
        ASSERT_GT(p[0], 0);
        ASSERT_EQ(p[1], 0);
        ASSERT_EQ(p[2], 0);
      } else {
        ASSERT_EQ(p[0], p[1]);
        ASSERT_EQ(p[1], p[2]);
      }
    }
    // The box fills most of its crop.
    EXPECT_GT(visible, image->width * image->height / 2);
  }
}

// A printer's 500 x 500 preview of a sphere: its crop shrinks by a factor of about 1.4, a ratio
// at which the image resizer used before ended the whole process with an assertion.
TEST_F(Preview, SphereAtAPrintersSize) {
  const tri::Tris t = sphereTris(15, 60, 120);
  const tri::Box box{{-15, -15, 0}, {15, 15, 30}};
  const std::string out = dir / "sphere.png";
  SetSize(500, 500);
  const bool rendered = bool(Render(t, box, out, ""));
  SetSize(200, 100);
  ASSERT_TRUE(rendered);
  auto image = testsupport::DecodePngFile(out);
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->width == 500 || image->height == 500) << image->width << "x" << image->height;
}

TEST_F(Preview, TimeOutLeavesNoFile) {
  const tri::Tris t = sphereTris(15, 400, 800);
  const tri::Box box{{-15, -15, 0}, {15, 15, 30}};
  const std::string out = dir / "slow.png";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RenderWithTimeout(0, t, box, out, ""));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(out + ".tmp"));
  // The flag left set by the time-out does not spoil the next rendering.
  EXPECT_TRUE(RenderWithTimeout(60, t, box, out, ""));
  EXPECT_TRUE(fs::exists(out));
}

TEST_F(Preview, NothingVisibleWritesNothing) {
  const tri::Box box{{0, 0, 0}, {20, 10, 5}};
  struct Case {
    const char* name;
    tri::Tris tris;
  } cases[] = {
      {"no triangles", tri::Tris{}},
      // Behind the eye at (0, 120, 60): every triangle has a vertex outside the view volume.
      {"behind the camera", boxTris({0, 200, 100}, {20, 210, 105})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir / "empty.png";
    EXPECT_FALSE(Render(c.tris, box, out, ""));
    EXPECT_FALSE(RenderWithTimeout(30, c.tris, box, out, "") && fs::exists(out));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".tmp"));
  }
  // An empty box gives no camera: refused, not drawn with a broken matrix.
  EXPECT_FALSE(Render(boxTris({0, 0, 0}, {1, 1, 1}), tri::Box{}, dir / "nobox.png", ""));
}

TEST_F(Preview, FaultsAreReportedNotFatal) {
  const tri::Box box{{0, 0, 0}, {20, 10, 5}};
  const tri::Tris t = boxTris(box.Min, box.Max);
  // Unwritable destination.
  EXPECT_FALSE(Render(t, box, (dir / "missing" / "3d.png").string(), ""));
  // A destination that is a directory: said in our words, not the C library's.
  fs::create_directories(dir / "taken.png" / "inside");
  auto taken = Render(t, box, dir / "taken.png", "");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            "cannot write " + (dir / "taken.png").string() + ": it is a directory");
  EXPECT_FALSE(fs::exists(dir / "taken.png.tmp"));
  // A preview size no memory could hold is refused; the settings stay usable.
  SetSize(1 << 20, 1 << 20);
  EXPECT_FALSE(Render(t, box, dir / "huge.png", ""));
  EXPECT_FALSE(fs::exists(dir / "huge.png"));
  SetSize(0, 50);  // refused
  EXPECT_EQ(CurrentSettings().Width, 1 << 20);
  SetSize(200, 100);
  EXPECT_TRUE(Render(t, box, dir / "ok.png", ""));
}

}  // namespace
}  // namespace preview
