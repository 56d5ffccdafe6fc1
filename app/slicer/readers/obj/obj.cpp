#include "app/slicer/readers/obj/obj.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "app/mlog/mlog.hpp"
#include "app/slicer/readers/reader/text.hpp"
#include "app/slicer/renderer/engine.hpp"

namespace obj {

namespace {

using reader::fields;
using reader::File;
using reader::forEachLine;
using reader::number;

constexpr size_t kBatch = 4096;  // positions looked up together

// The 1-based position a corner reference names ("7", "7/2", "7//3"), or 0 when it names none
// of the `known` positions read so far (not a number, zero, negative, past the list).
uint32_t corner(std::string_view ref, size_t known) {
  const size_t slash = ref.find('/');
  if (slash != std::string_view::npos) ref = ref.substr(0, slash);
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), n);
  if (ec != std::errc() || end != ref.data() + ref.size() || n == 0 || n > known) return 0;
  return n;
}

// 'v' for a vertex line, 'f' for a face line, 0 for any other: tells them apart before the
// line is split, since most lines of a large file are one or the other.
char statement(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && reader::isSpace(line[i])) ++i;
  if (i + 1 >= line.size() || !reader::isSpace(line[i + 1])) return 0;
  return line[i] == 'v' || line[i] == 'f' ? line[i] : 0;
}

}  // namespace

void OBJ::Info() {
  format::Options& o = Engine().Options();
  o.Boundary = std::make_shared<boundary::Boundaries>(boundary::NewBoundaries());
  boundary::Boundaries& box = *o.Boundary;
  File f(o.File);
  if (!f.ok()) {
    mlog::Add("OBJ", mlog::Error, "OBJ Problem", f.error(), o.File);
    return;
  }
  vertexLines_ = faceLines_ = 0;
  forEachLine(f, [&](std::string_view line) {
    std::string_view fs[5];
    const char kind = statement(line);
    if (kind == 'f') ++faceLines_;
    if (kind != 'v') return;
    ++vertexLines_;
    if (fields(line, fs) == 4) {
      box.Update(static_cast<float>(number<double>(fs[1])),
                 static_cast<float>(number<double>(fs[2])),
                 static_cast<float>(number<double>(fs[3])));
    }
  });
  o.UpdateLayerCount();
}

slice::Tris& OBJ::Parse(float, float) {
  format::Options& o = Engine().Options();
  slice::Tris& t = Engine().Tris();
  File f(o.File);
  if (!f.ok()) {
    mlog::Add("OBJ", mlog::Error, "File problem", f.error(), o.File);
    return t;
  }
  mlog::Add("OBJ", mlog::Notice, "Start Reading ASCII OBJ File");
  t = slice::Tris();
  // Table index of every position read so far: each position is looked up once.
  std::vector<uint32_t> ids;
  // Positions wait in a batch until a face needs them, so their lookups can overlap.
  std::vector<tri::Vertex> pending;
  pending.reserve(kBatch);
  auto resolve = [&] {
    t.AddVertices(pending, ids);
    pending.clear();
  };
  // Sizes from the information pass, when it ran on this reader (bounded by the file's size).
  const uint64_t most = f.size() / 4;
  t.Sort.Reserve(std::min(vertexLines_, most));
  ids.reserve(std::min(vertexLines_, most));
  t.T.reserve(std::min(faceLines_, most) * 3);
  skipped_ = 0;
  int64_t lineNo = 0, firstSkipped = 0;
  auto skip = [&] {
    if (skipped_++ == 0) firstSkipped = lineNo;
  };
  forEachLine(f, [&](std::string_view line) {
    ++lineNo;
    const char kind = statement(line);
    if (kind == 0) return;
    std::string_view fs[5];
    const int count = fields(line, fs);
    if (kind == 'v') {
      if (count < 4) return skip();
      pending.push_back({number<float>(fs[1]), number<float>(fs[2]), number<float>(fs[3])});
      if (pending.size() == kBatch) resolve();
    } else {
      if (count < 4) return skip();
      if (!pending.empty()) resolve();
      const uint32_t a = corner(fs[1], ids.size());
      const uint32_t b = corner(fs[2], ids.size());
      const uint32_t c = corner(fs[3], ids.size());
      if (a == 0 || b == 0 || c == 0) return skip();
      t.InsertTriIDs(ids[a - 1], ids[b - 1], ids[c - 1]);
      ++t.TriCount;
    }
  });
  if (skipped_ > 0) {
    mlog::Add("OBJ", mlog::Warning,
              "Lines skipped: faces naming vertices that are not defined before them, or lines "
              "with too few fields; count and first line:",
              skipped_, firstSkipped);
  }
  t.Finalized();
  return t;
}

std::pair<bool, int64_t> OBJ::SliceRender(const std::string& fileType) {
  return Engine().SliceFile(fileType, [this] { Info(); });
}

status::Result<slice::Tris> Load(const std::string& file) {
  return reader::LoadMesh(file, [](auto engine) { return std::make_unique<OBJ>(engine); });
}

}  // namespace obj
