/*
 * Reads a binary stack of contour layers front to back and turns it into a bounding box with a
 * layer count, or into rendered layers. Both jobs put a Cursor behind the header with skipToData
 * and then hand callbacks to walk, which knows the record format and checks its lengths. Info
 * widens the box per vertex; SliceRender walks twice, first to refresh the layer count, then to
 * fill and submit one drawer per layer. Results go into the engine's shared Options, and an Ended
 * value tells why a walk stopped.
 */
#include "app/slicer/readers/slc/slc.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "app/mlog/mlog.hpp"
#include "app/slicer/readers/reader/text.hpp"
#include "app/slicer/renderer/engine.hpp"

namespace slc {

static_assert(std::endian::native == std::endian::little, "SLC numbers are read in place");

namespace {

constexpr uint32_t kEnd = 0xFFFFFFFF;  // in place of a boundary count: no more layers
constexpr uint64_t kHeaderSearch = 2048;
constexpr uint64_t kReserved = 256;
constexpr uint64_t kSampling = 16;
constexpr uint64_t kVertex = 8, kGap = 8;
constexpr size_t kBlock = 1 << 16;  // vertices decoded at once

// A buffered reader by offset that never goes past the end of the file.
class Cursor {
 public:
  // The buffer follows the file size between 4 KiB and 1 MiB. The file is held by reference and
  // must outlive the cursor.
  explicit Cursor(const reader::File& f)
      : f_(f), buf_(std::clamp<uint64_t>(f.size(), 4096, 1 << 20)) {}

  uint64_t Offset() const { return offset_; }
  uint64_t Left() const { return f_.size() > offset_ ? f_.size() - offset_ : 0; }
  // All n bytes, or false (the offset then stands at the end of the data).
  bool Read(void* out, size_t n) {
    auto* dst = static_cast<uint8_t*>(out);
    while (n > 0) {
      // The buffer mirrors file bytes from start_ up to start_ + len_. It is refilled only when
      // the offset lies outside that window, as on the first read, when len_ is 0, or after a long
      // Skip.
      if (offset_ < start_ || offset_ >= start_ + len_) {
        start_ = offset_;
        len_ = f_.Read(offset_, buf_.data(), buf_.size());
        if (len_ == 0) return false;
      }
      const size_t k = std::min<uint64_t>(n, start_ + len_ - offset_);
      std::memcpy(dst, buf_.data() + (offset_ - start_), k);
      dst += k;
      offset_ += k;
      n -= k;
    }
    return true;
  }
  bool Skip(uint64_t n) {
    // Comparing with Left() instead of adding first keeps a huge n from wrapping offset_. Nothing
    // is loaded here; the next Read refills if it has to.
    if (n > Left()) {
      offset_ += Left();
      return false;
    }
    offset_ += n;
    return true;
  }
  void Rewind() { offset_ = 0; }
  template <typename T>
  bool Get(T& v) {
    return Read(&v, sizeof v);
  }

 private:
  const reader::File& f_;
  std::vector<uint8_t> buf_;
  uint64_t start_ = 0, len_ = 0, offset_ = 0;
};

// Past the text header, the reserved block and the sampling table. False when the file ends
// first.
bool skipToData(Cursor& c) {
  // Counts the bytes passed without completing the terminator 0D 0A 1A, so that a file lacking it
  // is not scanned to its end.
  uint64_t counter = 0;
  while (counter <= kHeaderSearch) {
    uint8_t b = 0;
    if (!c.Get(b)) return false;
    if (b != 0x0D) {
      counter += 1;
      continue;
    }
    if (!c.Get(b)) return false;
    if (b != 0x0A) {
      counter += 2;
      continue;
    }
    if (!c.Get(b)) return false;
    if (b == 0x1A) break;
    counter += 3;
  }
  uint8_t entries = 0;
  // The table size is a single byte, so at most 255 * 16 = 4080 bytes are skipped. With a
  // terminator that ends at byte 100 and an empty table, the layers start at offset 100 + 256 + 1
  // = 357.
  return c.Skip(kReserved) && c.Get(entries) && c.Skip(entries * kSampling);
}

// Only Mark is a regular end. Cut covers both running out of bytes and a count that claims more
// bytes than are left.
enum class Ended { Mark, Cut, TooMany, Killed, Stopped };

// Walks the layer records. For each boundary calls point(x, y) per vertex and then close(count);
// begin(n, z, boundaries) before a layer and end(n) after it, where n counts from 1. `ended`
// receives why the walk stopped; the answer is the number of complete layers.
template <typename Begin, typename Point, typename Close, typename End, typename Killed>
int64_t walk(Cursor& c, Ended& ended, Begin begin, Point point, Close close, End end,
             Killed killed) {
  // One block of 65536 vertices serves every boundary, so memory does not grow with the counts in
  // the file: 100000 vertices arrive as 65536 and then 34464.
  std::vector<float> xy(kBlock * 2);
  int64_t n = 0;
  for (;;) {
    if (killed()) {
      ended = Ended::Killed;
      return n;
    }
    float z = 0;
    uint32_t boundaries = 0;
    if (!c.Get(z) || !c.Get(boundaries)) {
      ended = Ended::Cut;
      return n;
    }
    // Must come before the size check below, which would take the mark for a huge boundary count
    // and report a cut file.
    if (boundaries == kEnd) {
      ended = Ended::Mark;
      return n;
    }
    // Each boundary record takes at least its two counts.
    if (uint64_t(boundaries) * (kVertex) > c.Left()) {
      // Moves to the end of the data so that cutText reports where the file ends, not where the
      // bad count was.
      c.Skip(c.Left());
      ended = Ended::Cut;
      return n;
    }
    if (!begin(n + 1, z, boundaries)) {
      ended = Ended::Stopped;
      return n;
    }
    for (uint32_t b = 0; b < boundaries; ++b) {
      uint32_t vertices = 0, gaps = 0;
      if (!c.Get(vertices) || !c.Get(gaps)) {
        ended = Ended::Cut;
        return n;
      }
      // Tested before the remaining bytes, so an oversized count gives TooMany even when the file
      // also ends early.
      if (vertices > kMaxVertices) {
        ended = Ended::TooMany;
        return n;
      }
      // The products need 64 bits: 0x20000000 gaps times 8 would wrap to 0 in 32 bits and pass the
      // check.
      if (uint64_t(vertices) * kVertex + uint64_t(gaps) * kGap > c.Left()) {
        c.Skip(c.Left());
        ended = Ended::Cut;
        return n;
      }
      for (uint32_t done = 0; done < vertices;) {
        const uint32_t k = std::min<uint32_t>(uint32_t(kBlock), vertices - done);
        if (!c.Read(xy.data(), size_t(k) * kVertex)) {
          ended = Ended::Cut;
          return n;
        }
        for (uint32_t i = 0; i < k; ++i) point(xy[2 * i], xy[2 * i + 1]);
        done += k;
      }
      c.Skip(uint64_t(gaps) * kGap);
      close(vertices);
    }
    // Reached only after the last boundary of the layer, so a layer broken off midway is not
    // counted.
    ++n;
    end(n);
  }
}

std::string cutText(const Cursor& c, int64_t layers) {
  return "SLC file ends at byte " + std::to_string(c.Offset()) +
         " before its end-of-layers mark; complete layers: " + std::to_string(layers);
}

}  // namespace

void SLC::Info() {
  format::Options& o = Engine().Options();
  // Set before the file is opened, so callers find a box even when reading fails.
  o.Boundary = std::make_shared<boundary::Boundaries>(boundary::NewBoundaries());
  boundary::Boundaries& box = *o.Boundary;
  reader::File f(o.File);
  if (!f.ok()) {
    mlog::Add("SLC", mlog::Error, "SLC Problem", f.error());
    return;
  }
  Cursor c(f);
  // Stays Cut when skipToData fails, so a file that ends inside its header is logged as cut with 0
  // layers.
  Ended ended = Ended::Cut;
  int64_t vertices = 0;
  int64_t layers = 0;
  if (skipToData(c)) {
    layers = walk(
        c, ended, [](int64_t, float, uint32_t) { return true; },
        [&](float x, float y) {
          ++vertices;
          // Two separate tests per axis, because the first vertex has to replace both limits of
          // the inverted box. A NaN coordinate fails every comparison and leaves the box as it
          // was.
          if (x < box.Xmin) box.Xmin = x;
          if (x > box.Xmax) box.Xmax = x;
          if (y < box.Ymin) box.Ymin = y;
          if (y > box.Ymax) box.Ymax = y;
        },
        [](uint32_t) {}, [](int64_t) {}, [] { return false; });
  }
  if (ended == Ended::TooMany) {
    mlog::Add("SLC", mlog::Error, "SLC Layer has too many points, possible SLC format problem");
    return;
  }
  if (ended == Ended::Cut) mlog::Add("SLC", mlog::Warning, cutText(c, layers));
  o.LayerCount = layers;
  if (vertices == 0) mlog::Add("SLC", mlog::Error, "Invalid Size");
}

slice::Tris& SLC::Parse(float, float) {
  Engine().Tris() = slice::Tris();
  return Engine().Tris();
}

std::pair<bool, int64_t> SLC::SliceRender(const std::string&) {
  format::Options& o = Engine().Options();
  renderer::Engine& engine = Engine();
  o.Running = true;
  // Every return below goes through this, so Running is cleared on failure as well as on success.
  auto finish = [&o](bool ok, int64_t layers = 0) {
    o.Running = false;
    mlog::Add("SLC", mlog::Debug, "SLC Converted");
    return std::pair<bool, int64_t>{ok, layers};
  };
  reader::File f(o.File);
  if (!f.ok()) {
    mlog::Add("SLC", mlog::Error, "SLC File Problem", f.error());
    return finish(false);
  }
  if (o.IsKilled()) return finish(false);
  // The counting pass refreshes the layer count.
  {
    Cursor c(f);
    Ended ended = Ended::Cut;
    const int64_t layers =
        skipToData(c)
            ? walk(
                  c, ended, [](int64_t, float, uint32_t) { return true; }, [](float, float) {},
                  [](uint32_t) {}, [](int64_t) {}, [] { return false; })
            : 0;
    // Stored before rendering starts. A cut file still yields its complete layers here and fails
    // only in the second walk.
    if (ended != Ended::TooMany) o.LayerCount = layers;
  }
  if (o.IsKilled()) return finish(false);

  Cursor c(f);
  if (!skipToData(c)) {
    mlog::Add("SLC", mlog::Error, cutText(c, 0));
    return finish(false);
  }
  const float xPixel = float(o.XPixelSize), yPixel = float(o.YPixelSize);
  // Holds the layer being filled. If the walk stops inside a layer, the drawer is never submitted
  // and is dropped here.
  std::unique_ptr<layer::LayerDrawer> drawer;
  bool skipped = false;
  float firstX = 0, firstY = 0;
  bool first = true;
  Ended ended = Ended::Cut;
  const int64_t layers = walk(
      c, ended,
      [&](int64_t n, float z, uint32_t boundaries) {
        drawer = engine.NewLayer(n);
        skipped = n < o.StartLayer;
        if (skipped) {
          mlog::Add("SLC", mlog::Notice, "Skipping Layer", n);
        } else {
          mlog::Add("SLC", mlog::Notice, "Extracting Layer", n, "- Z Level", z, "- Boundries",
                    boundaries);
        }
        first = true;
        return true;
      },
      [&](float x, float y) {
        if (skipped) return;
        // Millimetres become pixels, and y is subtracted because image rows grow downwards. With
        // offsets (200, 150) and 0.1 mm pixels, the point (5, 5) lands at about (250, 100).
        const float px = o.XOffset + x / xPixel, py = o.YOffset - y / yPixel;
        if (first) {
          firstX = px;
          firstY = py;
          first = false;
        }
        drawer->AddPoint(px, py);
        drawer->Angel.AddPoint(px, py);
      },
      [&](uint32_t vertices) {
        if (skipped || vertices == 0) return;
        // The direction is judged from pixel coordinates, after y was negated, and needs the first
        // point of this same boundary.
        drawer->CloseArea(drawer->Angel.IsClockwise(firstX, firstY));
        first = true;
      },
      [&](int64_t n) {
        if (skipped) {
          engine.Skip(n);
        } else {
          engine.Submit(std::move(drawer), false);
        }
      },
      [&o] { return o.IsKilled(); });
  switch (ended) {
    case Ended::Mark:
      return finish(true, layers);
    case Ended::TooMany:
      mlog::Add("SLC", mlog::Error, "SLC Layer has too many points");
      return finish(false);
    case Ended::Cut:
      mlog::Add("SLC", mlog::Error, cutText(c, layers));
      return finish(false);
    // A killed job ends here without an error in the log.
    default:
      return finish(false);
  }
}

}  // namespace slc
