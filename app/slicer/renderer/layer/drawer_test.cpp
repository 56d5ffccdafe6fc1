/*
 * Drives LayerDrawer from contours to finished output and checks the written PNG files, the area
 * table, the faulty-layer list and the log. Tests adjust the shared settings first, build a drawer
 * on them, feed it contours and call Render, then read the files back from a fresh temporary
 * directory. The later tests render several layers on threads that share one anti-aliasing state,
 * with a time limit on the wait because a broken hand-over would show up as a hang rather than a
 * wrong pixel.
 */
#include "app/slicer/renderer/layer/drawer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <semaphore>
#include <thread>

#include "app/img/img.hpp"
#include "app/mlog/mlog.hpp"
#include "app/slicer/renderer/guard/guard.hpp"

namespace fs = std::filesystem;

namespace {

const layer::Color kWhite{255, 255, 255, 255}, kBlack{0, 0, 0, 255};

// Gives each test its own directory, a 200 × 150 screen with 0.05 mm pixels and an empty area
// table. Drawers keep a reference to `s`, so a test sets its options before it builds one.
class Drawer : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so the template has to be a
    // writable array.
    char tmpl[] = "/tmp/drawer_testXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    s.OutputPath = dir_;
    s.PWidth = 200;
    s.PHeight = 150;
    s.XPixelSize = s.YPixelSize = 0.05;
    s.Area = &table;
    // Layer N reports into Layers[N - 1], so the table must reach the highest layer number drawn
    // here, which is 24.
    table.Layers.resize(40);
    // The hook may be called from several render threads at once, hence the lock around the list.
    s.AddFaulty = [this](int64_t l) {
      std::lock_guard g(lock);
      faulty.push_back(l);
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Feeds the four corners without repeating the first one; CloseArea ends the contour.
  static void square(layer::LayerDrawer& d, float x0, float y0, float x1, float y1, bool filled) {
    d.AddPoint(x0, y0);
    d.AddPoint(x1, y0);
    d.AddPoint(x1, y1);
    d.AddPoint(x0, y1);
    d.CloseArea(filled);
  }

  // A file that cannot be read fails the test and yields an empty image, in which solidCount finds
  // 0 pixels.
  png::RGBA load(const std::string& name) {
    auto img = img::LoadPix(dir_ + "/" + name);
    EXPECT_TRUE(img) << name;
    return img ? *img : png::RGBA{};
  }
  // Reads the red byte alone, which is enough because the fill is white and the background black.
  static int at(const png::RGBA& img, int x, int y) {
    return img.Pix[size_t(4 * (y * img.Width + x))];
  }
  // Counts fully solid pixels; a partly covered edge pixel has a value below 255 and is left out.
  static int solidCount(const png::RGBA& img) {
    int n = 0;
    for (size_t i = 0; i < img.Pix.size(); i += 4) n += img.Pix[i] == 255;
    return n;
  }

  // Directory order is unspecified, so the names are sorted before they are compared with a fixed
  // list.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  layer::Settings s;
  area::AreaStruct table;
  std::mutex lock;
  std::vector<int64_t> faulty;
};

TEST_F(Drawer, NestedSquaresGiveMaskAndAreaTable) {
  layer::LayerDrawer d(s, 3);
  square(d, 45, 45, 95, 95, false);  // the hole first: Render sorts by area
  square(d, 20, 20, 120, 120, true);
  d.Render(nullptr);
  EXPECT_EQ(files(), std::vector<std::string>{"3.png"});
  auto img = load("3.png");
  ASSERT_EQ(img.Width, 200);
  for (int y = 0; y < 150; ++y)
    for (int x = 0; x < 200; ++x) {
      // Half-open ranges: an edge at x = 120 covers pixels up to 119.
      const bool solid =
          x >= 20 && x < 120 && y >= 20 && y < 120 && !(x >= 45 && x < 95 && y >= 45 && y < 95);
      ASSERT_EQ(at(img, x, y), solid ? 255 : 0) << x << "," << y;
    }
  const auto& e = table.Layers[2];
  // 100 × 100 less the 50 × 50 hole gives 7500 px². The hole lowers the total but takes no part in
  // the count, the largest or the smallest area.
  EXPECT_FLOAT_EQ(e.TotalSolidArea, 7500 * d.PxToML);
  EXPECT_FLOAT_EQ(e.LargestArea, 10000 * d.PxToML);
  EXPECT_FLOAT_EQ(e.SmallestArea, 10000 * d.PxToML);
  EXPECT_EQ(e.AreaCount, 1);
  // The bounds come from the contour's points, so the maximum is the edge position 120 and not the
  // last solid pixel, 119.
  EXPECT_EQ((std::vector<int64_t>{e.MinX, e.MinY, e.MaxX, e.MaxY}),
            (std::vector<int64_t>{20, 20, 120, 120}));
  EXPECT_TRUE(faulty.empty());
}

TEST_F(Drawer, ContoursFromSegmentsAndPoints) {
  s.XOffset = 10;
  s.YOffset = 100;
  layer::LayerDrawer d(s, 1);
  d.SegmentDraw({{0, 0, 1, 0, 0}}, true);  // one segment: ignored
  EXPECT_TRUE(d.Areas.Polygon.empty());
  // At 0.05 mm a pixel, 1 mm is 20 px, so the corner (1, 1) lands at x = 10 + 20 = 30 and y = 100
  // - 20 = 80. The eight segment ends shrink to five points because neighbouring segments share an
  // end.
  d.SegmentDraw({{0, 0, 1, 0, 1}, {1, 0, 1, 1, 2}, {1, 1, 0, 1, 3}, {0, 1, 0, 0, 4}}, true);
  ASSERT_EQ(d.Areas.Polygon.size(), 1u);
  EXPECT_EQ(
      d.Areas.Polygon[0].Points,
      (std::vector<poly::Point>{{10, 100}, {30, 100}, {30, 80}, {10, 80}, {10, 100}}));  // Y flips;
  // only consecutive repeats collapse, so the loop's closing point stays
  EXPECT_FLOAT_EQ(d.Areas.Polygon[0].Area, 400);

  d.AddPoint(5, 5);
  d.AddPoint(5, 5);
  d.AddPoint(5, 5);
  EXPECT_EQ(d.FirstPoint(), (poly::Point{5, 5}));
  d.CloseArea(true);
  EXPECT_EQ(d.Areas.Polygon[1].Points.size(), 1u);
  EXPECT_EQ(d.Areas.Polygon[1].Area, 0);
  d.CloseArea(false);  // an empty contour still becomes a polygon
  EXPECT_EQ(d.Areas.Polygon.size(), 3u);
  d.Render(nullptr);
  EXPECT_EQ(d.AreaCount, 1);  // the point polygon gets no statistics
  // The one-point contour is below the area threshold for statistics, yet it still widens the
  // layer's bounds to x = 5.
  EXPECT_EQ(table.Layers[0].MinX, 5);
}

TEST_F(Drawer, AngelOrientation) {
  layer::angelCount a;
  // Σ (x − prevX)(prevY + y): clockwise in model coordinates (Y up), counter-clockwise as seen on
  // the screen (Y down), is filled; the reverse is a hole.
  for (auto [x, y] : {std::pair{0.f, 0.f}, {0.f, 10.f}, {10.f, 10.f}, {10.f, 0.f}})
    a.AddPoint(x, y);
  // Only the step from (0, 10) to (10, 10) adds anything here: 10 × (10 + 10) = 200. The reversed
  // loop below ends at -200, under the -1 limit. IsClockwise also resets the sum, so the same
  // object can take the next loop.
  EXPECT_TRUE(a.IsClockwise(0, 0));
  for (auto [x, y] : {std::pair{0.f, 0.f}, {10.f, 0.f}, {10.f, 10.f}, {0.f, 10.f}})
    a.AddPoint(x, y);
  EXPECT_FALSE(a.IsClockwise(0, 0));
  a.AddPoint(3, 3);
  EXPECT_TRUE(a.IsClockwise(3, 3));  // degenerate: filled
}

// Mirroring on both axes sends x 10..14 to 200 - 14 = 186..190 and y 20..24 to 150 - 24 =
// 126..130, so the solid pixels run from (186, 126) to (189, 129).
TEST_F(Drawer, MirrorMovesTheMarker) {
  s.ImageMirror = 3;
  layer::LayerDrawer d(s, 1);
  square(d, 10, 20, 14, 24, true);
  d.Render(nullptr);
  auto img = load("1.png");
  EXPECT_EQ(solidCount(img), 16);
  EXPECT_EQ(at(img, 186, 126), 255);
  EXPECT_EQ(at(img, 189, 129), 255);
  EXPECT_EQ(at(img, 10, 20), 0);
}

// Layers up to SupportLayerNumber take SupportOffset and later ones take Offset. Every side moves,
// so +2 px turns a 10 px square into 14 px and -0.05 mm, one pixel, turns it into 8 px.
TEST_F(Drawer, OffsetFollowsLayerKind) {
  s.SupportLayerNumber = 2;
  s.Offset = 0.1f;  // 2 px at 0.05 mm
  struct Case {
    int64_t layer;
    float supportOffset;
    int solid;
  } cases[] = {{1, 0, 100}, {3, 0, 14 * 14}, {2, -0.05f, 8 * 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layer);
    s.SupportOffset = c.supportOffset;
    layer::LayerDrawer d(s, c.layer);
    square(d, 50, 50, 60, 60, true);
    d.Render(nullptr);
    EXPECT_EQ(solidCount(load(std::to_string(c.layer) + ".png")), c.solid);
  }
}

TEST_F(Drawer, MultiCureWritesOneFilePerCopy) {
  // The model's rectangle is 20 × 20 px at (10, 10), with copies starting at x = 10, 60 and 110.
  s.MC = {10, 10, 20, 20, {10, 60, 110}, {10, 10, 10}, 3};
  layer::LayerDrawer single(s, 16), d(s, 17);
  // The same job without copies gives the single-model figures that the tripled statistics are
  // compared with.
  layer::Settings plain = s;
  plain.MC = {};
  layer::LayerDrawer one(plain, 18);
  for (auto* dr : {&d, &one}) square(*dr, 10, 10, 30, 30, true);
  d.Render(nullptr);
  one.Render(nullptr);
  // In sorted order '-' comes before '.', so the suffixed names precede 17.png. The images hold
  // one, two and three copies for 17-2, 17-1 and 17, at 400 solid pixels a copy.
  EXPECT_EQ(files(), (std::vector<std::string>{"17-1.png", "17-2.png", "17.png", "18.png"}));
  EXPECT_EQ(solidCount(load("17-2.png")), 400);
  EXPECT_EQ(at(load("17-2.png"), 115, 15), 255);
  EXPECT_EQ(solidCount(load("17-1.png")), 800);
  EXPECT_EQ(solidCount(load("17.png")), 1200);
  EXPECT_EQ(at(load("17.png"), 65, 15), 255);
  EXPECT_FLOAT_EQ(table.Layers[16].TotalSolidArea, 3 * table.Layers[17].TotalSolidArea);
  EXPECT_EQ(table.Layers[16].AreaCount, 3);
}

TEST_F(Drawer, MidExposureWritesASmallerSecondImage) {
  s.Corrections.ElephantMidExposure = true;
  s.Corrections.SupportLayerNumber = 20;
  s.SupportLayerNumber = 20;
  layer::LayerDrawer d(s, 17);
  square(d, 20, 20, 80, 80, true);
  d.Render(nullptr);
  layer::Settings plain = s;
  plain.Corrections.ElephantMidExposure = false;
  layer::LayerDrawer p(plain, 18);
  square(p, 20, 20, 80, 80, true);
  p.Render(nullptr);
  EXPECT_EQ(files(), (std::vector<std::string>{"17-1.png", "17.png", "18.png"}));
  EXPECT_EQ(solidCount(load("17.png")), 3600);
  // The second image loses 5 px on every side of the 60 px square, leaving pixels 25 to 74.
  EXPECT_EQ(solidCount(load("17-1.png")), 50 * 50);
  EXPECT_EQ(at(load("17-1.png"), 25, 25), 255);
  EXPECT_EQ(at(load("17-1.png"), 24, 25), 0);
  // The smaller image does not enter the area table: layer 17 reports the same figures as layer
  // 18, drawn without it.
  EXPECT_FLOAT_EQ(table.Layers[16].TotalSolidArea, table.Layers[17].TotalSolidArea);
  EXPECT_EQ(table.Layers[16].AreaCount, table.Layers[17].AreaCount);
}

TEST_F(Drawer, ExportModeStoresPolygonsAndWritesNoImage) {
  s.ExportType = 1;
  std::vector<std::pair<std::string, size_t>> stored;
  // Stands in for the archive: it notes the entry name and the number of polygons, then reports
  // success.
  s.Export = [&](const std::string& entry, const poly::Area& a) -> status::Result<> {
    stored.emplace_back(entry, a.Polygon.size());
    return {};
  };
  layer::LayerDrawer d(s, 17);
  square(d, 20, 20, 80, 80, true);
  d.Render(nullptr);
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(stored, (std::vector<std::pair<std::string, size_t>>{{"17", 1}}));
  EXPECT_TRUE(d.Pixels().empty());
}

TEST_F(Drawer, UnwritableLayerIsLoggedAndFaulty) {
  s.OutputPath = dir_ + "/missing";
  layer::LayerDrawer d(s, 9);
  square(d, 20, 20, 80, 80, true);
  // The log is shared by the whole process, so the search below starts at this marker and cannot
  // match a message from an earlier test.
  mlog::Add("test", mlog::Info, "drawer_test unwritable marker");
  d.Render(nullptr);
  EXPECT_EQ(faulty, std::vector<int64_t>{9});
  const std::string log = mlog::Log.Display();
  EXPECT_NE(log.find("Cannot write layer 9", log.rfind("drawer_test unwritable marker")),
            std::string::npos);
}

// Screen sizes come from the printer host: one no buffer can hold makes faulty layers, not a
// crash, and the anti-aliasing hand-over still completes for every layer.
TEST_F(Drawer, ImpossibleScreenIsFaultyAndNobodyWaits) {
  // The first size breaks both limits. The second keeps its sides under kMaxSide, but its
  // 900,000,000 pixels exceed kMaxPixels, 268,435,456. The last two have no usable width.
  for (auto [w, h] :
       {std::pair<int64_t, int64_t>{100000, 100000}, {30000, 30000}, {0, 10}, {-5, 10}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    faulty.clear();
    s.PWidth = w;
    s.PHeight = h;
    s.AntiAlias3D = 1;
    // The hand-over state has a small size of its own, so it can be built although the screen
    // cannot.
    aa::AntiAlias state(64, 48, 3, 2, 255, 210, [] { return false; });
    auto all = std::async(std::launch::async, [&] {
      std::vector<std::thread> tasks;
      for (int l = 1; l <= 3; ++l) {
        // `l` is captured by value because the loop moves on while the thread runs.
        tasks.emplace_back([&, l] {
          layer::LayerDrawer d(s, l);
          square(d, 2, 2, 20, 20, true);
          d.Render(&state);
          EXPECT_TRUE(d.Pixels().empty());
        });
      }
      for (auto& t : tasks) t.join();
    });
    ASSERT_EQ(all.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Threads finish in no fixed order. After sorting, the exact comparison also proves that no
    // layer was reported twice.
    std::sort(faulty.begin(), faulty.end());
    EXPECT_EQ(faulty, (std::vector<int64_t>{1, 2, 3}));
    EXPECT_TRUE(files().empty());
  }
}

// Many layers rendered on 3 workers in order, with inter-layer anti-aliasing and the guard, as
// the render engine runs them; then the same with a kill in the middle. Every task must end, also
// with only 2 workers (a single-processor machine).
TEST_F(Drawer, ParallelLayersWithAntiAliasingAndGuard) {
  const int n = 24;
  s.AntiAlias3D = 1;
  // Layers count from 1, so killAt 0 means the run is never interrupted.
  for (auto [workers, killAt] : {std::pair{3, 0}, {3, 11}, {2, 0}, {2, 7}}) {
    SCOPED_TRACE(testing::Message() << workers << " workers, kill at " << killAt);
    std::atomic<bool> kill{false};
    auto killed = [&] { return kill.load(); };
    // Both shared objects get the kill check, so that a task waiting on a neighbouring layer can
    // give up once the job is cancelled.
    aa::AntiAlias state(int(s.PWidth), int(s.PHeight), n, 2, 255, 210, killed);
    guard::Guard g(int(s.PWidth), int(s.PHeight), n, 2, 255, 50, killed);
    std::atomic<int> started{0}, ended{0};
    auto all = std::async(std::launch::async, [&] {
      std::counting_semaphore<8> gate(workers);
      std::vector<std::thread> tasks;
      for (int l = 1; l <= n && !kill; ++l) {
        // Taking a slot before the thread is created starts the layers in order and keeps at most
        // `workers` of them running.
        gate.acquire();
        tasks.emplace_back([&, l] {
          ++started;
          if (l == killAt) kill = true;
          layer::LayerDrawer d(s, l);
          // A cone: each layer smaller than the one below; an island appears at layer 20.
          const float r = 60.0f - 2 * float(l);
          square(d, 100 - r, 75 - r / 2, 100 + r, 75 + r / 2, true);
          // At layer 19 the cone covers x 78 to 122, so this square has nothing beneath it and the
          // guard must report layer 20 alone.
          if (l == 20) square(d, 2, 2, 40, 40, true);
          d.Render(&state);
          // The guard needs the final pixels, so it runs after Render; the drawer is not used
          // again once its buffer has been moved out.
          g.Validate(l, std::move(d.Pixels()));
          ++ended;
          // The slot is held until the guard is done too, so its waiting counts against the worker
          // limit.
          gate.release();
        });
      }
      for (auto& t : tasks) t.join();
    });
    if (all.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "render tasks still blocked after 60 s";
      // The future of std::async blocks in its destructor until the task ends, so leaving the test
      // normally would hang on the stuck threads.
      std::_Exit(1);
    }
    EXPECT_EQ(started, ended);
    if (killAt == 0) {
      EXPECT_EQ(g.Faulty(), std::vector<int>{20});
      EXPECT_EQ(files().size(), size_t(n));
      // Layer 1 lies under a smaller layer 2: no gradient; with the layers swapped there would be.
      EXPECT_EQ(at(load("1.png"), 100, 75), 255);
    } else {
      // The loop tests `kill` before each new layer, so a cancelled run stops short of n.
      EXPECT_LT(started, n);
    }
    // Empties the directory, since the next run counts its files from zero.
    for (const auto& f : files()) fs::remove(dir_ + "/" + f);
  }
}

}  // namespace
