/*
 * Turns STL models into a bounding box or a triangle table. Info and Parse each open the file
 * named in the engine's options and let its first bytes choose between block reads of fixed-size
 * records and a scan by lines. Neither pass hands data to the other: Info writes to the options,
 * Parse to the engine's Tris. Info refuses a binary file whose size and count disagree, while
 * Parse logs a shortfall and keeps the triangles that are there.
 */
#include "app/slicer/readers/stl/stl.hpp"

#include <bit>
#include <cstring>
#include <string_view>
#include <vector>

#include "app/mlog/mlog.hpp"
#include "app/slicer/readers/reader/text.hpp"
#include "app/slicer/renderer/engine.hpp"

namespace stl {

// The triangle count and the coordinates are stored low byte first and copied unchanged into
// integers and floats, so a big-endian build would misread them.
static_assert(std::endian::native == std::endian::little, "binary STL is decoded in place");

namespace {

using reader::fields;
using reader::File;
using reader::forEachLine;
using reader::number;

constexpr size_t kHead = 5 + 4096;  // "solid" and the look-ahead of the read buffer
constexpr uint32_t kChunk = 8192;   // triangles decoded per block
constexpr size_t kRecord = 50;      // normal, three vertices, attribute word
constexpr size_t kFirstVertex = 84 + 12;

bool detect(const File& f) {
  uint8_t head[kHead];
  return isBinary(head, f.Read(0, head, sizeof head));
}

// Triangles whose normal and vertices lie wholly within a file of `size` bytes.
uint64_t trianglesHeld(uint64_t size) {
  // The attribute word of the last record may be missing. 684 bytes give (684 - 132) / 50 + 1 = 12
  // triangles, 654 bytes give 11. The test for less than 132 bytes also keeps the unsigned
  // subtraction from wrapping.
  return size < kFirstVertex + 36 ? 0 : (size - kFirstVertex - 36) / kRecord + 1;
}

}  // namespace

bool isBinary(const uint8_t* head, size_t n) {
  if (n < 5 || std::memcmp(head, "solid", 5) != 0) return true;
  size_t from = 5;
  const size_t visible = n - 5;
  // With the full 4101 bytes the scan starts at index 1005; with exactly 1000 bytes of look-ahead
  // it still starts at 5.
  if (visible > 1000) from += 1000;
  for (size_t i = from; i < n; ++i) {
    if (head[i] > 127) return true;
  }
  return false;
}

void STL::Info() {
  format::Options& o = Engine().Options();
  o.Boundary = std::make_shared<boundary::Boundaries>(boundary::NewBoundaries());
  boundary::Boundaries& box = *o.Boundary;
  File f(o.File);
  if (!f.ok()) {
    mlog::Add("STL", mlog::Error, "STL Problem", f.error(), o.File);
    return;
  }
  if (detect(f)) {
    uint32_t count = 0;
    if (f.Read(80, &count, 4) != 4 || static_cast<uint32_t>(f.size()) != count * 50u + 84u) {
      mlog::Add("STL", mlog::Error, "File is not binary STL file");
      return;
    }
    // The size test is modulo 2^32: a hostile count can pass it, so never walk past the data.
    const uint64_t n = std::min<uint64_t>(count, trianglesHeld(f.size()));
    std::vector<uint8_t> buf(size_t(kChunk) * kRecord);
    for (uint64_t first = 0; first < n; first += kChunk) {
      const uint64_t k = std::min<uint64_t>(kChunk, n - first);
      const size_t got = f.Read(kFirstVertex + first * kRecord, buf.data(), k * kRecord);
      // Blocks start at a vertex, not at a normal, so the last block of a complete file comes 12
      // bytes short: 12 triangles ask for 600 bytes and get 588, and (588 - 36) / 50 + 1 is still
      // 12.
      const uint64_t whole = got >= 36 ? (got - 36) / kRecord + 1 : 0;
      for (uint64_t t = 0; t < std::min(k, whole); ++t) {
        float v[9];
        std::memcpy(v, buf.data() + t * kRecord, sizeof v);
        for (int c = 0; c < 3; ++c) box.Update(v[3 * c], v[3 * c + 1], v[3 * c + 2]);
      }
      if (whole < k) break;
    }
  } else {
    forEachLine(f, [&](std::string_view line) {
      std::string_view fs[5];
      if (fields(line, fs) == 4 && fs[0] == "vertex") {
        box.Update(static_cast<float>(number<double>(fs[1])),
                   static_cast<float>(number<double>(fs[2])),
                   static_cast<float>(number<double>(fs[3])));
      }
    });
  }
  o.UpdateLayerCount();
}

slice::Tris& STL::Parse(float, float) {
  format::Options& o = Engine().Options();
  slice::Tris& t = Engine().Tris();
  File f(o.File);
  if (!f.ok()) {
    mlog::Add("STL", mlog::Error, "STL Problem", f.error(), o.File);
    return t;
  }
  if (detect(f)) {
    mlog::Add("STL", mlog::Notice, "Start Preparing Memory Structure");
    uint32_t count = 0;
    if (f.Read(80, &count, 4) != 4) count = 0;
    const uint64_t held = trianglesHeld(f.size());
    uint32_t n = count;
    if (held < count) {
      n = static_cast<uint32_t>(held);
      mlog::Add("STL", mlog::Error, "File holds fewer triangles than announced", count, n);
    }
    t = slice::Tris();
    t.Allocate(n);
    mlog::Add("STL", mlog::Notice, "Start Reading Binary STL File");
    std::vector<uint8_t> buf(size_t(kChunk) * kRecord);
    std::vector<tri::Vertex> corners(size_t(kChunk) * 3);
    uint32_t filled = 0;
    while (filled < n) {
      const uint32_t k = std::min(kChunk, n - filled);
      // The offset is computed in 64 bits: from triangle 85899346 on, filled * 50 no longer fits
      // in 32.
      const size_t got =
          f.Read(kFirstVertex + uint64_t(filled) * kRecord, buf.data(), size_t(k) * kRecord);
      const uint32_t whole = got >= 36 ? uint32_t((got - 36) / kRecord + 1) : 0;
      const uint32_t m = std::min(k, whole);
      for (uint32_t i = 0; i < m; ++i) {
        // Takes the three corners in one copy, which relies on tri::Vertex being three packed
        // floats, 12 bytes.
        std::memcpy(&corners[size_t(i) * 3], buf.data() + size_t(i) * kRecord, 36);
      }
      t.AddTris(filled, std::span<const tri::Vertex>(corners.data(), size_t(m) * 3));
      filled += m;
      if (m < k) break;
    }
    if (filled < n) {
      // The file shrank or failed under us: keep only the triangles read.
      mlog::Add("STL", mlog::Error, "STL read stopped early", filled, n);
      t.T.resize(size_t(filled) * 3);
    }
    t.TriCount = filled;
  } else {
    mlog::Add("STL", mlog::Notice, "Start Reading ASCII STL File");
    t = slice::Tris();
    std::vector<tri::Vertex> corners;
    corners.reserve(size_t(kChunk) * 3);
    tri::Vertex a, b;
    int vertex = 0;
    forEachLine(f, [&](std::string_view line) {
      std::string_view fs[5];
      const int count = fields(line, fs);
      if (count >= 1 && fs[0] == "outer") {
        ++t.TriCount;
        vertex = 0;
        return;
      }
      if (count != 4 || fs[0] != "vertex") return;
      const tri::Vertex v{number<float>(fs[1]), number<float>(fs[2]), number<float>(fs[3])};
      if (vertex == 0) a = v;
      if (vertex == 1) b = v;
      if (vertex >= 2) {
        // Each vertex after the second closes a triangle with the first two, so P, Q, R, S gives
        // (P, Q, R) and (P, Q, S).
        corners.insert(corners.end(), {a, b, v});
        // The list grows by three and is emptied at 24576 corners, so it does not outgrow the
        // reserved space.
        if (corners.size() >= size_t(kChunk) * 3) {
          t.InsertTris(corners);
          corners.clear();
        }
      }
      ++vertex;
    });
    t.InsertTris(corners);
  }
  t.Finalized();
  return t;
}

std::pair<bool, int64_t> STL::SliceRender(const std::string& fileType) {
  return Engine().SliceFile(fileType, [this] { Info(); });
}

status::Result<slice::Tris> Load(const std::string& file) {
  return reader::LoadMesh(file, [](auto engine) { return std::make_unique<STL>(engine); });
}

}  // namespace stl
