// Every model input and the vector outputs through the agent's API, with printersim as the
// printer host, both as processes on free loopback ports: OBJ, SVG, SLC and nslice jobs from
// POST /slice/preview, the vector export of a tube, and save-as-nslice then slicing the saved file.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/slicer/slice/fixtures.hpp"
#include "tests/support/artifacts.hpp"
#include "tests/support/host_and_agent.hpp"

namespace {

namespace fs = std::filesystem;
using slice::fixtures::BinaryStl;
using slice::fixtures::Facets;

// A tube of 48 sides, hole radius 3 mm, outer radius 8 mm, 1 mm tall, centred on (0, 20).
Facets Tube() {
  Facets f = slice::fixtures::Tube(48, 3, 8, 0, 1);
  // A tube centred on the origin would look the same with Y mirrored. Moved 20 mm off centre, a
  // layer flipped top to bottom misses the pixels tested below.
  for (auto& v : f) v.Y += 20;
  return f;
}

// Writes three vertices of its own for each facet, so no shared corners have to be looked up:
// facet k, counted from 0, uses vertices 3k+1 to 3k+3.
std::string ObjText(const Facets& f) {
  std::ostringstream o;
  // Nine significant digits bring a 32-bit float back unchanged, and the pixel-for-pixel
  // comparison with the STL's layer leans on that. The stream's default of six would round.
  o.precision(9);
  for (const auto& v : f) o << "v " << v.X << ' ' << v.Y << ' ' << v.Z << '\n';
  // OBJ counts vertices from 1, so the first facet reads "f 1 2 3". Adding 2 to i, instead of
  // subtracting from the unsigned size, keeps an empty list from wrapping round.
  for (size_t i = 0; i + 2 < f.size(); i += 3)
    o << "f " << i + 1 << ' ' << i + 2 << ' ' << i + 3 << '\n';
  return o.str();
}

// The cube of 10 mm with a square hole of 4 mm, 20 layers.
std::string SvgStack() {
  std::string s = "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\">\n";
  for (int i = 0; i < 20; ++i) {
    // Both squares run the same way round, so the fill colour alone tells the hole from the solid.
    // The groups carry no height, just their order.
    s += "<g><polygon points=\"-5,-5 5,-5 5,5 -5,5\" style=\"fill: white\"/>"
         "<polygon points=\"-2,-2 2,-2 2,2 -2,2\" style=\"fill: black\"/></g>\n";
  }
  return s + "</svg>\n";
}

std::string SlcStack() {
  std::string s = "-SLCVER 2.0 -UNIT MM\r\n\x1a";
  // Appended by count, since a string literal would be cut at its first NUL. These 256 bytes are
  // the reserved block, and the single zero after them says that the sampling table has no
  // entries.
  s.append(256, '\0');
  s += '\0';
  // Appends the raw bytes of the value, as many as its type has. Hence the casts at the calls: a
  // size_t count would take 8 bytes on a 64-bit machine where the format has 4.
  auto put = [&s](auto v) { s.append(reinterpret_cast<const char*>(&v), sizeof v); };
  auto boundary = [&](std::vector<std::pair<float, float>> pts) {
    put(uint32_t(pts.size()));
    // The number of gaps in the outline, which follows the number of points.
    put(uint32_t(0));
    for (auto [x, y] : pts) {
      put(x);
      put(y);
    }
  };
  for (int i = 0; i < 20; ++i) {
    put(0.05f * float(i + 1));
    put(uint32_t(2));
    // An SLC boundary repeats its first point at the end, so a square has five points. With no
    // colour to go by, direction marks the hole: the outer square runs counter-clockwise, the
    // inner one clockwise.
    boundary({{-5, -5}, {5, -5}, {5, 5}, {-5, 5}, {-5, -5}});
    boundary({{-2, -2}, {-2, 2}, {2, 2}, {2, -2}, {-2, -2}});
  }
  // The end mark: the top height, then all ones where a layer would have its boundary count.
  put(1.0f);
  put(uint32_t(0xFFFFFFFF));
  return s;
}

class Readers : public testsupport::HostAndAgent {
 protected:
  std::string Write(const std::string& name, const std::string& data) {
    const std::string path = (fs::path(tmp_) / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to the agent.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // Starts a preview job and waits for its plate; the plate directory, or empty on failure.
  fs::path Preview(const std::string& model, const std::string& format) {
    auto client = agent_->Client();
    auto started = client.Post(
        "/slice/preview",
        httplib::Params{
            {"printer", printer_}, {"profile", "1"}, {"stl", model}, {"format", format}});
    // ASSERT needs a function that returns void, so the failure is recorded here and the empty
    // path tells the caller to stop.
    EXPECT_TRUE(started && started->status == 200) << agent_->Stdout();
    if (!started || started->status != 200) return {};
    const fs::path dir = nlohmann::json::parse(started->body)["path"].get<std::string>();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      auto res = client.Get("/slice");
      // The percentage does not name a job, and a test may run several previews in turn. Waiting
      // for plate.json in this job's own directory ties the result to it.
      if (res && nlohmann::json::parse(res->body)["percentage"] == "100" &&
          fs::exists(dir / "plate.json")) {
        return dir;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no plate for " << model << "\n" << agent_->Stderr();
    return {};
  }
  static int64_t Layers(const fs::path& dir) {
    std::ifstream in(dir / "plate.json");
    return nlohmann::json::parse(in)["LayersCount"].get<int64_t>();
  }
};

TEST_F(Readers, EveryModelTypeSlicesFromPreview) {
  // 35 µm pixels at the screen centre: the tube's ring and hole, the stacks' square and hole.
  const std::string stl = Write("tube.stl", BinaryStl(Tube()));
  // With 35 µm pixels, the tube's centre at Y = 20 mm lies 20 / 0.035 = 571 pixels above row 1200,
  // and rows count downwards. 157 pixels are 5.5 mm, between the radii 3 and 8; 100 pixels are 3.5
  // mm, between the half sides 2 and 5.
  struct Case {
    std::string format, model;
    int cx, cy;   // a pixel inside the hole
    int solidDx;  // a pixel that many to the right of it is solid
  } cases[] = {
      {"obj", Write("tube.obj", ObjText(Tube())), 1920, 1200 - 571, 157},
      {"svg", Write("cube.svg", SvgStack()), 1920, 1200, 100},
      {"slc", Write("cube.slc", SlcStack()), 1920, 1200, 100},
  };
  const fs::path reference = Preview(stl, "stl");
  ASSERT_FALSE(reference.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const fs::path dir = Preview(c.model, c.format);
    ASSERT_FALSE(dir.empty());
    // All the models are 1 mm tall: 1 / 0.05 = 20 layers.
    EXPECT_EQ(Layers(dir), 20);
    auto img = testsupport::DecodePngFile(dir / "10.png");
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 3840u);
    EXPECT_EQ(img->Red(c.cx, c.cy), 0);
    EXPECT_EQ(img->Red(c.cx + c.solidDx, c.cy), 255);
    // The OBJ alone holds the same solid as the STL, so it can be compared with the reference in
    // full and not just at two pixels.
    if (c.format == "obj") {
      EXPECT_TRUE(fs::exists(dir / "3d.png"));
      auto want = testsupport::DecodePngFile(reference / "10.png");
      ASSERT_TRUE(want);
      EXPECT_TRUE(img->rgba == want->rgba) << "the OBJ's layer differs from the STL's";
    }
  }
}

TEST_F(Readers, VectorExportOfATube) {
  auto client = agent_->Client();
  const std::string stl = Write("tube.stl", BinaryStl(Tube()));
  auto res = client.Post("/slice/vector", httplib::Params{{"stl", stl},
                                                          {"minZ", "0.05"},
                                                          {"maxZ", "0.95"},
                                                          {"layer_height", "0.1"},
                                                          {"name", "tube <1>"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Transfer-Encoding"), "chunked");
  ASSERT_FALSE(res->body.empty());
  EXPECT_EQ(res->body.back(), '\n');
  // Searched in the raw body, because parsing would turn the escapes back into angle brackets.
  EXPECT_NE(res->body.find("\"Name\":\"tube \\u003c1\\u003e\""), std::string::npos);
  const auto reply = nlohmann::json::parse(res->body);
  // Both ends count: 0.05, 0.15 and so on up to 0.95 make 10 heights.
  ASSERT_EQ(reply["Layers"].size(), 10u);
  for (const auto& layer : reply["Layers"]) {
    ASSERT_EQ(layer["Expolygons"].size(), 1u);
    const auto& e = layer["Expolygons"][0];
    ASSERT_EQ(e["Holes"].size(), 1u);
    // A lower bound, as a cut through the side facets may add points between the 48 corners.
    EXPECT_GE(e["Contour"].size(), 48u);
    // Model Y is 12 … 28 mm: the reply carries it negated.
    for (const auto& p : e["Contour"]) {
      EXPECT_LT(p["Y"].get<double>(), -11.9);
      EXPECT_GT(p["Y"].get<double>(), -28.1);
    }
    // The hole spans 20 ± 3 mm, so -23 to -17 once negated, with 0.1 mm of slack.
    for (const auto& p : e["Holes"][0]["Hole"]) {
      EXPECT_LT(p["Y"].get<double>(), -16.9);
      EXPECT_GT(p["Y"].get<double>(), -23.1);
    }
  }

  auto none = client.Post(
      "/slice/vector",
      httplib::Params{
          {"stl", stl}, {"minZ", "2"}, {"maxZ", "1"}, {"layer_height", "0.1"}, {"name", "n"}});
  ASSERT_TRUE(none);
  // An empty height range is no error: Layers is null, not an empty array. The body is compared as
  // bytes, so key order and the final newline count too.
  EXPECT_EQ(none->body, "{\"Layers\":null,\"Name\":\"n\"}\n");
  auto missing = client.Post("/slice/vector",
                             httplib::Params{{"stl", stl + ".gone"}, {"layer_height", "0.1"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 200);
  EXPECT_EQ(missing->body, "\"No triangles detected\"\n");

  // "nan" may parse as a number, and it compares false with everything, so a plain test for zero
  // or less would let it through.
  for (const char* height : {"0", "-0.1", "thin", "", "nan"}) {
    SCOPED_TRACE(height);
    auto refused = client.Post(
        "/slice/vector",
        httplib::Params{{"stl", stl}, {"minZ", "0"}, {"maxZ", "1"}, {"layer_height", height}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_NE(refused->body.find("layer_height"), std::string::npos);
  }
}

TEST_F(Readers, SaveAsNsliceThenSliceTheSavedFile) {
  auto client = agent_->Client();
  const std::string stl = Write("tube.stl", BinaryStl(Tube()));
  const std::string archive = (fs::path(tmp_) / "tube.nslice").string();
  auto saved =
      client.Post("/slice/save/nslice",
                  httplib::Params{{"file", stl}, {"export", archive}, {"thickness", "50"}});
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << agent_->Stdout() << agent_->Stderr();
  const auto names = testsupport::ZipNames(archive);
  // A thickness of 50 µm cuts the 1 mm tube into 20 layers, stored under their bare numbers from
  // 1.
  EXPECT_EQ(names.size(), 22u);  // 20 layers, options.json, 3d.png
  for (const char* name : {"1", "20", "options.json", "3d.png"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }

  const fs::path fromStl = Preview(stl, "stl");
  const fs::path fromNslice = Preview(archive, "nslice");
  ASSERT_FALSE(fromStl.empty());
  ASSERT_FALSE(fromNslice.empty());
  EXPECT_EQ(Layers(fromNslice), 20);
  EXPECT_TRUE(fs::exists(fromNslice / "3d.png"));
  auto a = testsupport::DecodePngFile(fromStl / "10.png");
  auto b = testsupport::DecodePngFile(fromNslice / "10.png");
  ASSERT_TRUE(a && b);
  // The archive's layer need not match the STL's exactly: for a Lit() of 50000 the two may differ
  // by 500. The two pixels below still pin the hole and the ring in place.
  EXPECT_NEAR(double(b->Lit()), double(a->Lit()), double(a->Lit()) * 0.01);
  EXPECT_EQ(b->Red(1920, 1200 - 571), 0);
  EXPECT_EQ(b->Red(1920 + 157, 1200 - 571), 255);

  // A model that cannot be sliced leaves no archive behind.
  const std::string nothing = (fs::path(tmp_) / "nothing.nslice").string();
  auto failed = client.Post(
      "/slice/save/nslice",
      httplib::Params{{"file", stl + ".gone"}, {"export", nothing}, {"thickness", "50"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_FALSE(fs::exists(nothing));
  EXPECT_NE(agent_->Stdout().find("Error generating n-slicing file: "), std::string::npos);
}

}  // namespace
