/*
 * Reads STL meshes, binary or text, for the slicing engine. Info measures the model's extent into
 * the options and updates the layer count, while Parse fills the engine's mesh; each opens the
 * file named in the options anew and lets its first bytes choose the decoder. Binary records are
 * read in blocks at computed offsets, and text goes line by line through one scanner. SliceRender
 * hands Info to the engine as a callback, and Load runs Parse on an engine of its own.
 */
#include "app/slicer/format/stl/stl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "app/mlog/mlog.hpp"

namespace stl {

static_assert(std::endian::native == std::endian::little, "binary STL is decoded in place");

namespace {

constexpr size_t kHead = 5 + 4096;     // "solid" and the look-ahead of the read buffer
constexpr uint32_t kChunk = 8192;      // triangles decoded per block
constexpr size_t kRecord = 50;         // normal, three vertices, attribute word
// 80 header bytes, the 4-byte count and the first normal. Starting here puts each record's 36
// vertex bytes at the front of its 50-byte stride.
constexpr size_t kFirstVertex = 84 + 12;

// A file read by offset; closes itself.
class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) {
      error_ = std::strerror(errno);
      return;
    }
    struct stat st;
    // If fstat fails the size stays 0, and trianglesHeld then admits no binary triangle.
    if (::fstat(fd_, &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  uint64_t size() const { return size_; }
  // Reads up to n bytes at offset; answers the count read (short at the end of the file or on an
  // error).
  size_t Read(uint64_t offset, void* buf, size_t n) const {
    size_t done = 0;
    while (done < n) {
      const ssize_t r = ::pread(fd_, static_cast<char*>(buf) + done, n - done,
                                static_cast<off_t>(offset + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  }

 private:
  int fd_;
  uint64_t size_ = 0;
  std::string error_;
};

bool detect(const File& f) {
  uint8_t head[kHead];
  // Passes the count really read, so the unfilled tail of head is not examined for a short file.
  return isBinary(head, f.Read(0, head, sizeof head));
}

// Triangles whose normal and vertices lie wholly within a file of `size` bytes.
uint64_t trianglesHeld(uint64_t size) {
  // The comparison comes first because the unsigned subtraction would wrap. The last attribute
  // word is not required: 132 bytes hold one triangle, 181 still one, 182 two.
  return size < kFirstVertex + 36 ? 0 : (size - kFirstVertex - 36) / kRecord + 1;
}

// Calls visit(lines) for every complete line (ending in a line feed), in order; a last line
// without line feed is not visited, as a line reader that stops at the end of the file would.
template <typename Visit>
void forEachLine(const File& f, Visit visit) {
  std::vector<char> buf(1 << 20);
  std::string carry;
  uint64_t offset = 0;
  for (;;) {
    const size_t n = f.Read(offset, buf.data(), buf.size());
    if (n == 0) return;
    offset += n;
    std::string_view data(buf.data(), n);
    size_t start = 0;
    for (size_t nl = data.find('\n'); nl != std::string_view::npos;
         nl = data.find('\n', start)) {
      // A line cut by the block's end waits in carry and is joined here. The view passed to visit
      // is valid only during the call, as both buffers are reused.
      if (!carry.empty()) {
        carry.append(data.substr(start, nl - start));
        visit(std::string_view(carry));
        carry.clear();
      } else {
        visit(data.substr(start, nl - start));
      }
      start = nl + 1;
    }
    carry.append(data.substr(start));
    // A short read before the known size does not end the scan; the next read decides.
    if (n < buf.size() && offset >= f.size()) return;
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits a line into up to 5 whitespace-separated fields; answers the field count (5 = more).
int fields(std::string_view line, std::string_view (&out)[5]) {
  int count = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    if (i == line.size()) break;
    const size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    // Reached only when a sixth field starts, so 5 means five or more; callers compare with 4 or
    // test for at least 1.
    if (count == 5) return 5;
    out[count++] = line.substr(start, i - start);
  }
  return count;
}

// A number field; anything that is not wholly a number reads as 0.
template <typename T>
T number(std::string_view s) {
  // from_chars takes no leading plus sign.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  T v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

// Without the "solid" prefix the data counts as binary; with it, a byte above 127 in the examined
// range decides.
bool isBinary(const uint8_t* head, size_t n) {
  if (n < 5 || std::memcmp(head, "solid", 5) != 0) return true;
  size_t from = 5;
  const size_t visible = n - 5;
  // Given more than 1000 bytes after the prefix, the first 1000 are skipped, so a non-ASCII solid
  // name there does not make a text file binary.
  if (visible > 1000) from += 1000;
  for (size_t i = from; i < n; ++i) {
    if (head[i] > 127) return true;
  }
  return false;
}

void STL::Info() {
  format::Options& o = Engine().Options();
  // Set before the file is opened, so a failed read still leaves a new box in the options instead
  // of an earlier one.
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
      // Blocks start 12 bytes into a record, so the file's last block comes up short: two final
      // triangles give 88 bytes, and (88 - 36) / 50 + 1 is still 2.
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
    // Capped before Allocate, so the announced count cannot reserve more triangles than the file
    // has room for.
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
      const size_t got = f.Read(kFirstVertex + uint64_t(filled) * kRecord, buf.data(),
                                size_t(k) * kRecord);
      const uint32_t whole = got >= 36 ? uint32_t((got - 36) / kRecord + 1) : 0;
      const uint32_t m = std::min(k, whole);
      for (uint32_t i = 0; i < m; ++i) {
        // Fills three vertices at once, which relies on tri::Vertex being exactly three packed
        // floats.
        std::memcpy(&corners[size_t(i) * 3], buf.data() + size_t(i) * kRecord, 36);
      }
      // The span covers only this block's m triangles; corners may still hold older ones behind
      // them.
      t.AddTris(filled, std::span<const tri::Vertex>(corners.data(), size_t(m) * 3));
      filled += m;
      if (m < k) break;
    }
    if (filled < n) {
      // The file shrank or failed under us: keep only the triangles read.
      mlog::Add("STL", mlog::Error, "STL read stopped early", filled, n);
      // T has three entries per triangle, so 10 triangles read out of 12 leave 30 entries, in step
      // with TriCount.
      t.T.resize(size_t(filled) * 3);
    }
    t.TriCount = filled;
  } else {
    mlog::Add("STL", mlog::Notice, "Start Reading ASCII STL File");
    t = slice::Tris();
    std::vector<tri::Vertex> corners;
    corners.reserve(size_t(kChunk) * 3);
    // The first two corners outlive a single line: each vertex arrives in its own visit, and the
    // triangle is stored once the third is there.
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
        corners.insert(corners.end(), {a, b, v});
        // Corners arrive in threes, so a batch is handed over at exactly 24576, the reserved
        // capacity, and no triangle is split between batches.
        if (corners.size() >= size_t(kChunk) * 3) {
          t.InsertTris(corners);
          corners.clear();
        }
      }
      ++vertex;
    });
    // Hands over the last, partly filled batch.
    t.InsertTris(corners);
  }
  t.Finalized();
  return t;
}

std::pair<bool, int64_t> STL::SliceRender(const std::string& fileType) {
  // The callback captures this, so the reader must stay alive while the engine may call it.
  return Engine().SliceFile(fileType, [this] { Info(); });
}

// Only a failed engine becomes an error result; a file that cannot be opened is logged by Parse,
// and the engine's mesh is returned as it stands.
status::Result<slice::Tris> Load(const std::string& file) {
  format::Options o;
  o.File = file;
  o.XPixelSize = o.YPixelSize = 1;
  auto engine = renderer::Engine::New(o);
  if (!engine) return std::unexpected(engine.error());
  STL reader(*engine);
  // Parse answers a reference to the engine's mesh, so the move avoids copying it.
  return std::move(reader.Parse(-3.4028235e38f, 3.4028235e38f));
}

}  // namespace stl
