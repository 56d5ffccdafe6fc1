/*
 * Reads text OBJ models for the slicing engine in two separate passes over the file named in the
 * engine's options. Info finds the bounding box and from it the layer count; Parse collects vertex
 * positions and turns faces into the engine's triangle table. SliceRender hands Info to the engine
 * as a callback, while Load runs Parse alone on an engine of its own.
 */
#include "app/slicer/format/obj/obj.hpp"

#include <charconv>
#include <string_view>
#include <vector>

#include "app/mlog/mlog.hpp"
#include "app/slicer/format/source/text.hpp"

namespace obj {

namespace {

using source::fields;
using source::File;
using source::forEachLine;
using source::number;

constexpr size_t kChunk = 8192;  // triangles handed to the table at once

// The 1-based position a corner reference names ("7", "7/2", "7//3"), or 0 when it names none
// of the `known` positions read so far (not a number, zero, negative, past the list).
uint32_t corner(std::string_view ref, size_t known) {
  const size_t slash = ref.find('/');
  if (slash != std::string_view::npos) ref = ref.substr(0, slash);
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), n);
  // The whole reference must be digits, so "7x" gives 0, and so does a number too large for 32
  // bits.
  if (ec != std::errc() || end != ref.data() + ref.size() || n == 0 || n > known) return 0;
  return n;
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
  forEachLine(f, [&](std::string_view line) {
    std::string_view fs[5];
    if (fields(line, fs) == 4 && fs[0] == "v") {
      box.Update(static_cast<float>(number<double>(fs[1])),
                 static_cast<float>(number<double>(fs[2])),
                 static_cast<float>(number<double>(fs[3])));
    }
  });
  // The count is derived from Zmin and Zmax, so it has to wait until the last vertex has widened
  // the box.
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
  // Triangles from an earlier parse are dropped only once the file is open; if opening fails, the
  // table is returned as it was.
  t = slice::Tris();
  std::vector<tri::Vertex> positions;
  std::vector<tri::Vertex> corners;
  corners.reserve(kChunk * 3);
  skipped_ = 0;
  int64_t lineNo = 0, firstSkipped = 0;
  auto skip = [&] {
    if (skipped_++ == 0) firstSkipped = lineNo;
  };
  forEachLine(f, [&](std::string_view line) {
    ++lineNo;
    std::string_view fs[5];
    const int count = fields(line, fs);
    // Blank lines, and keywords other than v and f, are passed over without counting as skipped.
    if (count == 0) return;
    if (fs[0] == "v") {
      if (count < 4) return skip();
      positions.push_back({number<float>(fs[1]), number<float>(fs[2]), number<float>(fs[3])});
    } else if (fs[0] == "f") {
      if (count < 4) return skip();
      const uint32_t a = corner(fs[1], positions.size());
      const uint32_t b = corner(fs[2], positions.size());
      const uint32_t c = corner(fs[3], positions.size());
      // Positions are numbered from 1, so a 0 has to be caught here, before the subtraction below
      // would wrap round.
      if (a == 0 || b == 0 || c == 0) return skip();
      corners.insert(corners.end(), {positions[a - 1], positions[b - 1], positions[c - 1]});
      ++t.TriCount;
      if (corners.size() >= kChunk * 3) {
        t.InsertTris(corners);
        corners.clear();
      }
    }
  });
  // The last, partly filled chunk is still waiting here; it must go in before Finalized is called.
  t.InsertTris(corners);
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
  format::Options o;
  o.File = file;
  o.XPixelSize = o.YPixelSize = 1;
  auto engine = renderer::Engine::New(o);
  if (!engine) return std::unexpected(engine.error());
  OBJ reader(*engine);
  // Parse returns a reference into the local engine, so the table is moved out before that engine
  // is destroyed.
  return std::move(reader.Parse(-3.4028235e38f, 3.4028235e38f));
}

}  // namespace obj
