#include "app/slicer/readers/stl/stl.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "app/slicer/renderer/engine.hpp"
#include "app/slicer/slice/fixtures.hpp"

namespace stl {
namespace {

namespace fs = std::filesystem;
using slice::fixtures::Facets;

std::string Binary(const Facets& f, uint32_t count, const std::string& header = "") {
  std::string s(80, '\0');
  std::memcpy(s.data(), header.data(), std::min<size_t>(header.size(), 80));
  s.append(reinterpret_cast<const char*>(&count), 4);
  for (size_t i = 0; i + 2 < f.size(); i += 3) {
    const float n[3] = {0, 0, 1};
    s.append(reinterpret_cast<const char*>(n), 12);
    for (int c = 0; c < 3; ++c) s.append(reinterpret_cast<const char*>(&f[i + c]), 12);
    s.append(2, '\0');
  }
  return s;
}

std::string Ascii(const Facets& f) {
  std::ostringstream o;
  o.precision(9);
  o << "solid test\n";
  for (size_t i = 0; i + 2 < f.size(); i += 3) {
    o << "  facet normal 0 0 1\n    outer loop\n";
    for (int c = 0; c < 3; ++c) {
      o << "      vertex " << f[i + c].X << " " << f[i + c].Y << " " << f[i + c].Z << "\n";
    }
    o << "    endloop\n  endfacet\n";
  }
  o << "endsolid test";  // no line feed at the end
  return o.str();
}

class StlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("stl_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string Write(const std::string& name, const std::string& data) {
    const std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  struct Read {
    format::Options o;
    std::shared_ptr<renderer::Engine> engine;
    slice::Tris* t = nullptr;
  };
  // Runs both passes over path, as the job driver does.
  std::unique_ptr<Read> Both(const std::string& path) {
    auto r = std::make_unique<Read>();
    r->o.File = path;
    r->o.Thickness = 50;
    r->engine = *renderer::Engine::New(r->o);
    STL reader(r->engine);
    reader.Info();
    r->t = &reader.Parse(0, 0);
    return r;
  }

  fs::path dir;
};

TEST_F(StlTest, BinaryAndAsciiOfTheSameMeshAgree) {
  const Facets cube = slice::fixtures::Box(-1, 2, 0.5f, 3, 4.25f, 2);
  // The binary file's header starts with "solid", and its data holds bytes above 127.
  const auto bin = Both(Write("a.stl", Binary(cube, 12, "solid but binary")));
  const auto asc = Both(Write("b.stl", Ascii(cube)));
  for (const auto* r : {bin.get(), asc.get()}) {
    EXPECT_EQ(r->t->Len(), 12u);
    EXPECT_EQ(r->t->TriCount, 12u);
    EXPECT_EQ(r->t->V.size(), 8u);
    const auto& b = *r->o.Boundary;
    EXPECT_EQ(b.Xmin, -1);
    EXPECT_EQ(b.Xmax, 3);
    EXPECT_EQ(b.Ymax, 4.25f);
    EXPECT_EQ(b.Zmin, 0.5f);
    EXPECT_EQ(b.Zmax, 2);
    EXPECT_EQ(r->o.LayerCount, 30);  // trunc((2 - 0.525) * 1000 / 50) + 1
  }
  EXPECT_EQ(bin->t->T, asc->t->T);
  EXPECT_EQ(bin->t->V, asc->t->V);
}

TEST_F(StlTest, CountBeyondTheData) {
  const Facets cube = slice::fixtures::Box(0, 0, 0, 1, 1, 1);
  struct Case {
    const char* name;
    uint32_t count;
    size_t cut;  // bytes dropped from the end
    uint32_t expect;
  };
  // 0x051EB852 * 50 wraps to 0x100000004 - 4 modulo 2^32: with 12 real facets (684 bytes) the
  // size test passes although the count announces 85 million triangles.
  const uint32_t wraps = 85899358u;  // 85899358 * 50 + 84 = 4294967984 = 2^32 + 688
  for (const Case& c : {Case{"larger count", 1000, 0, 12}, Case{"truncated", 12, 30, 11},
                        Case{"wrapping count", wraps, 0, 12}, Case{"empty", 0, 0, 0}}) {
    SCOPED_TRACE(c.name);
    std::string data = Binary(cube, c.count);
    if (c.count == wraps) data.append(4, '\0');  // size 688 = low 32 bits of the wrapped count
    data.resize(data.size() - c.cut);
    const auto r = Both(Write("c.stl", data));
    EXPECT_EQ(r->t->Len(), c.expect);
    EXPECT_EQ(r->t->TriCount, c.expect);
    for (uint32_t v : r->t->T) EXPECT_LT(v, r->t->V.size());
    if (c.count == wraps) {
      // Passes the size test, and the box comes from the 12 facets only.
      EXPECT_EQ(r->o.Boundary->Zmax, 1);
    } else if (c.count != 0) {
      EXPECT_GT(r->o.Boundary->Zmin, r->o.Boundary->Zmax);  // refused: inverted box
    }
  }
}

TEST_F(StlTest, AsciiDetails) {
  // A four-vertex facet gives (P, Q, R) and (P, Q, S); junk numbers read as 0; a last vertex
  // line without line feed is ignored.
  const std::string text =
      "solid x\nfacet normal 0 0 0\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 1 1 1\n"
      "vertex\t0 1 2\nendloop\nendfacet\nfacet\n outer loop\n vertex abc 0 5\n vertex 1 0 5\n"
      " vertex 0 1 6\nendloop\nouter loop\nvertex 0 0 9\nvertex 1 0 9\nvertex 1 1 9";
  const auto r = Both(Write("d.stl", text));
  ASSERT_EQ(r->t->Len(), 3u);
  EXPECT_EQ(r->t->TriCount, 3u);
  // Stored lowest vertex first: (P, Q, S) = (0 0 0, 1 0 0, 0 1 2) becomes (Q, S, P).
  EXPECT_EQ(r->t->Tri(1), (std::array<tri::Vertex, 3>{{{1, 0, 0}, {0, 1, 2}, {0, 0, 0}}}));
  EXPECT_EQ(r->t->Tri(2), (std::array<tri::Vertex, 3>{{{1, 0, 5}, {0, 1, 6}, {0, 0, 5}}}));
  EXPECT_EQ(r->o.Boundary->Zmax, 9);  // the line "vertex 1 1 9" has no line feed
}

TEST(Stl, Detection) {
  std::string head = "solid " + std::string(2000, 'a');
  EXPECT_FALSE(isBinary(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  head[500] = char(200);  // within the first 1000 look-ahead bytes: not examined
  EXPECT_FALSE(isBinary(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  head[1500] = char(200);
  EXPECT_TRUE(isBinary(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  std::string small = "solid" + std::string(300, 'b');
  small[100] = char(130);  // short files are examined whole
  EXPECT_TRUE(isBinary(reinterpret_cast<const uint8_t*>(small.data()), small.size()));
  EXPECT_TRUE(isBinary(reinterpret_cast<const uint8_t*>("sol"), 3));
  EXPECT_TRUE(isBinary(reinterpret_cast<const uint8_t*>("SOLID abc"), 9));
}

TEST_F(StlTest, MissingFileAndLoad) {
  const auto r = Both((dir / "none.stl").string());
  EXPECT_EQ(r->t->Len(), 0u);
  EXPECT_GT(r->o.Boundary->Zmin, r->o.Boundary->Zmax);
  auto t = Load(Write("e.stl", Binary(slice::fixtures::Box(0, 0, 0, 1, 1, 1), 12)));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Len(), 12u);
}

// Damaged files of both kinds: random bytes overwritten (NaN, infinities and huge counts
// included), cut anywhere. Both passes must end with a table whose indices are all valid.
TEST_F(StlTest, DamagedFilesNeverBreakTheReader) {
  const Facets cube = slice::fixtures::Box(-1, 2, 0.5f, 3, 4.25f, 2);
  const std::string sources[] = {Binary(cube, 12), Ascii(cube)};
  const uint8_t specials[] = {0x00, 0xff, 0x7f, 0x80, 0xc0, '-', 'e', '9', '.', '\n', ' '};
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::string data = sources[round % 2];
    const int edits = 1 + int(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      data[rng() % data.size()] = char(rng() % 2 ? specials[rng() % sizeof specials] : rng());
    }
    if (rng() % 3 == 0) data.resize(rng() % data.size());
    const auto r = Both(Write("f.stl", data));
    ASSERT_LE(r->t->Len(), std::max<size_t>(24, data.size() / 50));  // read as either kind
    for (uint32_t v : r->t->T) ASSERT_LT(v, r->t->V.size());
  }
}

}  // namespace
}  // namespace stl
