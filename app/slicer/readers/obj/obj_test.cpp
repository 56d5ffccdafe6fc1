/*
 * Checks the OBJ reader on small texts, on a mesh also written as STL, and on randomly damaged
 * files. The fixture's Read helper runs Info and Parse on one text and hands back the table, the
 * box and the skip count, which the parsing tests compare with values worked out by hand. The
 * slicing test goes on to rendered images and takes the STL reader's output as its reference.
 */
#include "app/slicer/readers/obj/obj.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "app/slicer/readers/reader/testing.hpp"
#include "app/slicer/readers/stl/stl.hpp"
#include "app/slicer/renderer/engine.hpp"
#include "app/slicer/slice/fixtures.hpp"
#include "tests/support/artifacts.hpp"

namespace obj {
namespace {

namespace fs = std::filesystem;
using slice::fixtures::BinaryStl;
using slice::fixtures::Facets;

class Obj : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("obj_test_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The temporary stream closes before the path is returned, so a reader sees the whole text.
  // Writing a name again replaces the earlier file.
  std::string Write(const std::string& name, const std::string& data) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  // Info and Parse of `text`: the table and the box.
  std::pair<slice::Tris, boundary::Boundaries> Read(const std::string& text,
                                                    int64_t* skipped = nullptr) {
    format::Options o;
    o.File = Write("m.obj", text);
    o.Thickness = 100;
    // The engine works on `o` itself, which is how the box that Info makes can be read from `o` at
    // the end.
    auto engine = *renderer::Engine::New(o);
    OBJ reader(engine);
    reader.Info();
    // Parse returns a reference to the engine's own table, so the table is moved out before the
    // engine goes away with this scope.
    slice::Tris t = std::move(reader.Parse(0, 0));
    if (skipped) *skipped = reader.Skipped();
    return {std::move(t), *o.Boundary};
  }

  fs::path dir;
};

// Writes three vertices of its own for every facet, sharing none, so the face at i = 3 is "f 4/1/1
// 5/1/1 6/1/1". The other statements are there to be ignored.
std::string ObjText(const Facets& f) {
  std::ostringstream o;
  // Nine significant digits bring any float back unchanged, which the image comparison with the
  // binary STL relies on.
  o.precision(9);
  o << "# written by the test\nmtllib none.mtl\no part\n";
  for (const auto& v : f) o << "v " << v.X << ' ' << v.Y << ' ' << v.Z << '\n';
  o << "vn 0 0 1\nvt 0.5 0.5\ng side\nusemtl none\n";
  for (size_t i = 0; i + 2 < f.size(); i += 3) {
    o << "f " << i + 1 << "/1/1 " << i + 2 << "/1/1 " << i + 3 << "/1/1\n";
  }
  return o.str();
}

TEST_F(Obj, FaceFormsAndFieldCounts) {
  const std::string vertices = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 2 0.5\n";
  struct Case {
    const char* name;
    std::string faces;
    uint32_t triangles;
  } cases[] = {
      {"plain references", "f 1 2 3\n", 1},
      {"texture and normal references", "f 1/4/7 2/5/8 3/6/9\n", 1},
      {"normal references only", "f 1//7 2//8 3//9\n", 1},
      {"a quad gives its first triangle", "f 1 2 3 4\n", 1},
      {"a last line without line feed is not read", "f 1 2 3", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [t, box] = Read(vertices + c.faces);
    ASSERT_EQ(t.Len(), c.triangles);
    if (c.triangles == 0) continue;
    // The weighted fourth vertex is sliced with its first three numbers but, having five
    // fields, does not widen the box.
    EXPECT_EQ(box.Zmax, 0);
    // Corners 1, 2, 3 (stored from the lowest, so compare them as a set).
    const auto tri = t.Tri(0);
    // Vertices 1, 2 and 3 have X of 0, 1, 0 and Y of 0, 0, 1, so each sum is 1 in whatever order
    // they are stored.
    EXPECT_EQ(tri[0].X + tri[1].X + tri[2].X, 1);
    EXPECT_EQ(tri[0].Y + tri[1].Y + tri[2].Y, 1);
    EXPECT_EQ(tri[0].Z + tri[1].Z + tri[2].Z, 0);
  }
  auto [t, box] = Read(vertices + "f 2 3 4\n");
  ASSERT_EQ(t.Len(), 1u);
  // Only vertex 4 lies off the ground, at Z = 2, so the sum shows that its position was read in
  // spite of the fifth field.
  EXPECT_EQ(t.Tri(0)[0].Z + t.Tri(0)[1].Z + t.Tri(0)[2].Z, 2);
}

TEST_F(Obj, FaultyLinesAreSkippedAndCounted) {
  int64_t skipped = 0;
  auto [t, box] = Read(
      "v 0 0 0\nv 1 0 0\nv 0 1 0\n"
      "f 1 2 3\n"
      "f 1 2 4\n"     // past the positions read so far
      "f 0 1 2\n"     // zero
      "f -1 -2 -3\n"  // relative references
      "f a 2 3\n"     // not a number
      "f 1 2\n"       // too few corners
      "v 1 2\n"       // too few numbers
      "f 1 2 99999999999999999999\n"
      "f 2 3 1\n",
      &skipped);
  // The first and last faces are kept. They name the same three corners in rotated order, and the
  // repeat is not dropped.
  EXPECT_EQ(t.Len(), 2u);
  // Six faces and the short "v" line; the long number fails because it does not fit the 32-bit
  // index.
  EXPECT_EQ(skipped, 7);
  EXPECT_EQ(box.Xmax, 1);
}

TEST_F(Obj, SlicesLikeTheSameMeshAsStl) {
  const Facets tube = slice::fixtures::Tube(40, 3, 8, 0, 1.2f);
  fs::create_directories(dir / "obj");
  fs::create_directories(dir / "stl");
  auto a = reader::testing::Job(Write("tube.obj", ObjText(tube)), "obj", (dir / "obj").string());
  auto b = reader::testing::Job(Write("tube.stl", BinaryStl(tube)), "stl", (dir / "stl").string());
  a->AntiAlias = b->AntiAlias = true;
  const auto ra = reader::testing::Run<OBJ>(*a, "OBJ");
  const auto rb = reader::testing::Run<stl::STL>(*b, "STL");
  ASSERT_TRUE(ra.first);
  EXPECT_EQ(ra, rb);
  for (int i = 1; i <= ra.second; ++i) {
    SCOPED_TRACE(i);
    const std::string name = std::to_string(i) + ".png";
    auto ia = testsupport::DecodePngFile(dir / "obj" / name);
    auto ib = testsupport::DecodePngFile(dir / "stl" / name);
    ASSERT_TRUE(ia && ib);
    // Keeps two blank images from passing as equal.
    EXPECT_GT(ia->Lit(), 10000u);
    EXPECT_EQ(ia->rgba, ib->rgba);
  }
}

TEST_F(Obj, HostileInputNeverReadsOutsideTheData) {
  const std::string good = ObjText(slice::fixtures::Box(-2, -2, 0, 2, 2, 1));
  std::mt19937 rng(12);
  // Characters that OBJ lines are made of, so damaged lines often still look like statements and
  // get past the first checks.
  const char alphabet[] = "vf/ -0123456789.\n#e+";
  for (int i = 0; i < 300; ++i) {
    std::string bad = good.substr(0, rng() % (good.size() + 1));
    for (int k = int(rng() % 8); k > 0 && !bad.empty(); --k) {
      // sizeof counts the terminating zero, hence the - 1.
      bad[rng() % bad.size()] = alphabet[rng() % (sizeof alphabet - 1)];
    }
    auto [t, box] = Read(bad);
    // Twelve is two triangles for each of the box's six sides.
    EXPECT_LE(t.Len(), 12u);
  }
}

}  // namespace
}  // namespace obj
