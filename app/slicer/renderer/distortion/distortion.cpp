#include "app/slicer/renderer/distortion/distortion.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "app/mlog/mlog.hpp"
#include "app/slicer/renderer/distortion/table.hpp"

namespace distortion {

using internal::GatherPlane;
using internal::GatherPlaneRow;
using internal::Table;

namespace {

// Bounds of the source positions cz + dz·t of the destinations of a row (or column) whose
// offset along it is dz, t ranging over the scales of that row: pixels lo … hi, one more on
// each side for rounding. The scale falls as the offset across grows, so its extremes lie at
// the ends of the row and at the pixels next to the centre; `across` is the centre's position
// across, `size` the row's length.
void boundsOf(const Table& t, double cz, double dz, double across, int64_t size, int64_t& lo,
              int64_t& hi) {
  double tLo = 2, tHi = -1;
  const double last = double(size - 1);
  for (double at : {0.0, last, std::clamp(std::floor(across), 0.0, last),
                    std::clamp(std::ceil(across), 0.0, last)}) {
    const double s = t.ScaleOf(at - across, dz);
    tLo = std::min(tLo, s);
    tHi = std::max(tHi, s);
  }
  const double a = cz + dz * tLo, b = cz + dz * tHi;
  lo = int64_t(std::floor(std::min(a, b))) - 1;
  hi = int64_t(std::floor(std::max(a, b) + 0.99)) + 1;
}

// The box of an RGBA buffer of w × h pixels holding every pixel whose R, G or B is not 0; empty
// when there is none.
png::Box colouredBox(const uint8_t* in, int64_t w, int64_t h) {
  png::Box b{w, h, 0, 0};
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* row = in + 4 * size_t(y * w);
    auto coloured = [row](int64_t x) {
      return (row[4 * x] | row[4 * x + 1] | row[4 * x + 2]) != 0;
    };
    int64_t x = 0;
    while (x < w && !coloured(x)) ++x;
    if (x == w) continue;
    int64_t last = w - 1;
    while (!coloured(last)) --last;
    b = {std::min(b.X0, x), std::min(b.Y0, y), std::max(b.X1, last + 1), std::max(b.Y1, y + 1)};
  }
  return b.X0 < b.X1 ? b : png::Box{};
}

std::shared_mutex tableLock;
Table table;

// Byte offset of pixel (x, y) clamped to the last pixel of a buffer of `len` bytes and to 0.
size_t clampedOffset(int64_t x, int64_t y, int64_t width, size_t len) {
  const int64_t off = 4 * (x + width * y);
  const int64_t last = int64_t(len) - 4;
  return size_t(std::clamp<int64_t>(off, 0, last));
}

// The bilinear samples of a source position (sx, sy ≥ 0, so truncation is floor): columns
// px0 … px1 and rows py0 … py1, one or two of each (a coordinate within 0.01 above a whole number
// takes one), weighted wx[i] · wy[j] = (1 − |sx − px|)(1 − |sy − py|), the factors computed once
// per column and row.
struct Samples {
  int64_t px0, px1, py0, py1;
  double wx[2], wy[2];
  int Columns() const { return int(px1 - px0) + 1; }
  int Rows() const { return int(py1 - py0) + 1; }
};

Samples samplesAt(double sx, double sy) {
  Samples m;
  m.px0 = int64_t(sx), m.px1 = int64_t(sx + 0.99);
  m.py0 = int64_t(sy), m.py1 = int64_t(sy + 0.99);
  m.wx[0] = 1 - std::fabs(sx - double(m.px0)), m.wx[1] = 1 - std::fabs(sx - double(m.px1));
  m.wy[0] = 1 - std::fabs(sy - double(m.py0)), m.wy[1] = 1 - std::fabs(sy - double(m.py1));
  return m;
}

}  // namespace

// A coverage plane of a white fill on black holds R (= G = B) of each RGBA pixel: its correction is
// the grey path of `gather` and `gatherRow`, one byte a pixel, black 0.
uint8_t internal::GatherPlane(const Table& t, const uint8_t* in, size_t len, int64_t x, int64_t y) {
  const int64_t w = t.width, h = t.height;
  const auto [sx, sy] = t.At(x, y);
  if (sx < 0 || int64_t(sx) >= w || sy < 0 || int64_t(sy) >= h) return 0;
  const Samples m = samplesAt(sx, sy);
  int acc = 0;
  for (int i = 0; i < m.Columns(); ++i)
    for (int j = 0; j < m.Rows(); ++j) {
      const int64_t at = std::clamp<int64_t>(m.px0 + i + w * (m.py0 + j), 0, int64_t(len) - 1);
      acc = std::min(int(double(acc) + m.wx[i] * m.wy[j] * double(in[at])), 255);
    }
  return uint8_t(acc);
}

void Calc(int width, int height, double cx, double cy, double factor) {
  std::unique_lock l(tableLock);
  table = Table{};
  if (factor == 0 || width <= 0 || height <= 0) return;
  // Sizes come from the printer host: a table that cannot be held means no correction, logged.
  if (int64_t(width) * height > (int64_t(1) << 28)) {
    mlog::Add("Render", mlog::Error, "Distortion table not built: screen too large", width, height);
    return;
  }
  table.fx = internal::Fold::For(cx, width);
  table.fy = internal::Fold::For(cy, height);
  table.stride = table.fx.Span(width);
  const int64_t rows = table.fy.Span(height);
  try {
    table.scale.resize(size_t(table.stride * rows));
  } catch (const std::bad_alloc&) {
    table = Table{};
    mlog::Add("Render", mlog::Error, "Distortion table not built: out of memory", width, height);
    return;
  }
  table.width = width;
  table.height = height;
  table.factor = factor;
  table.cx = cx;
  table.cy = cy;
  table.R = std::sqrt((double(width) * width + double(height) * height) / std::fabs(factor));
  table.bands =
      std::make_unique<std::once_flag[]>(size_t((rows + Table::kBand - 1) / Table::kBand));
  table.rowLo.resize(size_t(height));
  table.rowHi.resize(size_t(height));
  table.colLo.resize(size_t(width));
  table.colHi.resize(size_t(width));
  for (int y = 0; y < height; ++y)
    boundsOf(table, cy, y - cy, cx, width, table.rowLo[size_t(y)], table.rowHi[size_t(y)]);
  for (int x = 0; x < width; ++x)
    boundsOf(table, cx, x - cx, cy, height, table.colLo[size_t(x)], table.colHi[size_t(x)]);
}

Source SourceOf(int x, int y) {
  std::shared_lock l(tableLock);
  if (table.scale.empty() || x < 0 || y < 0 || x >= table.width || y >= table.height)
    return {-1, -1};
  table.Ready(y);
  return table.At(x, y);
}

namespace {

constexpr uint8_t kOpaqueBlack[4] = {0, 0, 0, 255};

png::Box clampBox(const png::Box& b, int64_t w, int64_t h) {
  return {std::clamp<int64_t>(b.X0, 0, w), std::clamp<int64_t>(b.Y0, 0, h),
          std::clamp<int64_t>(b.X1, 0, w), std::clamp<int64_t>(b.Y1, 0, h)};
}

// Writes destination pixel (x, y) of a positive (gathering) correction of `in`, `len` bytes, to
// `out`: the bilinear sample at its source, opaque black when the source is off the screen.
void gather(const Table& t, const uint8_t* in, size_t len, int64_t x, int64_t y, uint8_t* out) {
  const int64_t w = t.width, h = t.height;
  const auto [sx, sy] = t.At(x, y);
  if (sx < 0 || int64_t(sx) >= w || sy < 0 || int64_t(sy) >= h) {
    std::memcpy(out, kOpaqueBlack, 4);
    return;
  }
  // The weights are those of the plain double loop.
  const Samples m = samplesAt(sx, sy);
  const int nx = m.Columns(), ny = m.Rows();
  const uint8_t* p[2][2];
  // Masks are grey: with R = G = B in every sample one channel's sums serve all three, and a
  // blank neighbourhood (most of a mask) samples to black. Both give the same bytes as the full
  // sums.
  uint32_t any = 0;
  bool grey = true;
  for (int i = 0; i < nx; ++i)
    for (int j = 0; j < ny; ++j) {
      const uint8_t* q = p[i][j] = in + clampedOffset(m.px0 + i, m.py0 + j, w, len);
      any |= uint32_t(q[0] | q[1] | q[2]);
      grey = grey && q[0] == q[1] && q[1] == q[2];
    }
  const int channels = grey ? 1 : 3;
  uint8_t acc[4] = {0, 0, 0, 255};
  for (int i = 0; i < nx && any; ++i) {
    for (int j = 0; j < ny; ++j) {
      const double weight = m.wx[i] * m.wy[j];
      for (int c = 0; c < channels; ++c) {
        const double v = double(acc[c]) + weight * double(p[i][j][c]);
        // v lies in [0, 510]: truncate first, then saturate on integers (a cmov; the double
        // compare became an unpredictable branch on mask edges)
        acc[c] = uint8_t(std::min(int(v), 255));
      }
    }
  }
  if (grey) acc[1] = acc[2] = acc[0];
  std::memcpy(out, acc, 4);
}

// Writes destinations x0 … x1 − 1 of row y to `out`, 4 bytes each, as `gather` does. The usual
// destination (grey or black neighbours inside the screen) is batched: its four weighted
// sums are a chain of dependent steps, and running the chains of several destinations side by
// side keeps the processor busy instead of waiting on each step. Same arithmetic, same order.
void gatherRow(const Table& t, const uint8_t* in, size_t len, int64_t y, int64_t x0, int64_t x1,
               uint8_t* out) {
  if (x0 >= x1) return;
  t.Ready(y);
  constexpr int kBatch = 8;
  const int64_t w = t.width, h = t.height;
  double weight[4][kBatch];
  int value[4][kBatch];
  uint8_t* at[kBatch];
  int n = 0;
  auto flush = [&] {
    int acc[kBatch] = {};
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < n; ++i)
        acc[i] = std::min(int(double(acc[i]) + weight[k][i] * double(value[k][i])), 255);
    for (int i = 0; i < n; ++i) {
      const uint8_t v = uint8_t(acc[i]);
      const uint8_t grey[4] = {v, v, v, 255};
      std::memcpy(at[i], grey, 4);
    }
    n = 0;
  };
  for (int64_t x = x0; x < x1; ++x) {
    uint8_t* dst = out + 4 * (x - x0);
    const auto [sx, sy] = t.At(x, y);
    if (!(sx >= 0 && sy >= 0 && int64_t(sx + 0.99) < w && int64_t(sy + 0.99) < h)) {
      gather(t, in, len, x, y, dst);
      continue;
    }
    // One, two or four samples; a missing sample is a step adding 0 × 0, which changes no sum.
    const Samples m = samplesAt(sx, sy);
    uint32_t any = 0, notGrey = 0;
    int k = 0;
    for (int i = 0; i < m.Columns(); ++i)
      for (int j = 0; j < m.Rows(); ++j, ++k) {
        uint32_t q;
        std::memcpy(&q, in + 4 * size_t((m.py0 + j) * w + m.px0 + i), 4);
        any |= q & 0xffffffu;
        notGrey |= (q ^ (q >> 8)) & 0xffffu;  // R ≠ G or G ≠ B
        weight[k][n] = m.wx[i] * m.wy[j];
        value[k][n] = int(q & 0xffu);
      }
    if (any == 0) {
      std::memcpy(dst, kOpaqueBlack, 4);
      continue;
    }
    if (notGrey != 0) {
      gather(t, in, len, x, y, dst);
      continue;
    }
    for (; k < 4; ++k) weight[k][n] = 0, value[k][n] = 0;
    at[n++] = dst;
    if (n == kBatch) flush();
  }
  flush();
}

void fillOpaqueBlack(uint8_t* at, int64_t pixels) {
  for (int64_t i = 0; i < pixels; ++i) std::memcpy(at + 4 * i, kOpaqueBlack, 4);
}

// The destinations of a gathering correction that can sample a box of the source: columns
// xa … xb − 1 of the rows for which `Reaches`; `Box` bounds them (empty when none).
struct Reach {
  const Table& t;
  png::Box c;
  int64_t xa, xb;
  png::Box Box;
  bool Reaches(int64_t y) const {
    return xa < xb && t.rowHi[size_t(y)] >= c.Y0 && t.rowLo[size_t(y)] < c.Y1;
  }
};

Reach reachOf(const Table& t, const png::Box& c) {
  Reach r{t, c, t.width, 0, {}};
  if (c.Empty()) return r;
  for (int64_t x = 0; x < t.width; ++x) {
    if (t.colHi[size_t(x)] >= c.X0 && t.colLo[size_t(x)] < c.X1) {
      r.xa = std::min(r.xa, x);
      r.xb = x + 1;
    }
  }
  int64_t ya = t.height, yb = 0;
  for (int64_t y = 0; y < t.height; ++y) {
    if (r.Reaches(y)) {
      ya = std::min(ya, y);
      yb = y + 1;
    }
  }
  if (ya < yb) r.Box = {r.xa, ya, r.xb, yb};
  return r;
}

// Gathers the reached destinations into a copy that is opaque black everywhere else.
img::Pixels limitedCopy(const Reach& r, const img::Pixels& pixels) {
  const Table& t = r.t;
  const int64_t w = t.width;
  img::Pixels out(pixels.size());  // every pixel is written below
  for (int64_t y = 0; y < t.height; ++y) {
    uint8_t* row = out.data() + 4 * size_t(y * w);
    const bool reaches = r.Reaches(y);
    const int64_t from = reaches ? r.xa : w, to = reaches ? r.xb : w;
    fillOpaqueBlack(row, from);
    gatherRow(t, pixels.data(), pixels.size(), y, from, to, row + 4 * from);
    fillOpaqueBlack(row + 4 * to, w - to);
  }
  return out;
}

// The same result made in `pixels` itself, which is opaque black outside `r.c`: the reached
// destinations are gathered into a copy of their box, the box `r.c` is cleared to opaque black,
// then the copy is put in place. Work and memory follow the boxes, not the screen.
void limitedInPlace(const Reach& r, img::Pixels& pixels) {
  const Table& t = r.t;
  const png::Box& b = r.Box;
  const int64_t w = t.width, bw = b.Width();
  img::Pixels moved(4 * size_t(bw) * size_t(b.Height()));
  for (int64_t y = b.Y0; y < b.Y1; ++y) {
    uint8_t* row = moved.data() + 4 * size_t((y - b.Y0) * bw);
    if (!r.Reaches(y)) {
      fillOpaqueBlack(row, bw);
      continue;
    }
    gatherRow(t, pixels.data(), pixels.size(), y, b.X0, b.X1, row);
  }
  for (int64_t y = r.c.Y0; y < r.c.Y1; ++y)
    fillOpaqueBlack(pixels.data() + 4 * size_t(y * w + r.c.X0), r.c.Width());
  for (int64_t y = b.Y0; y < b.Y1; ++y) {
    std::memcpy(pixels.data() + 4 * size_t(y * w + b.X0),
                moved.data() + 4 * size_t((y - b.Y0) * bw), 4 * size_t(bw));
  }
}

// The first and last byte of each row of `c` in a plane `w` bytes wide that is not 0: lo > hi
// for a row of zeros.
struct Span {
  int64_t lo, hi;
};
std::vector<Span> spansOf(const uint8_t* plane, int64_t w, const png::Box& c) {
  std::vector<Span> spans(size_t(c.Height()), Span{c.X1, c.X0 - 1});
  for (int64_t y = c.Y0; y < c.Y1; ++y) {
    const uint8_t* row = plane + size_t(y * w);
    int64_t lo = c.X0, hi = c.X1 - 1;
    while (lo <= hi && row[lo] == 0) ++lo;
    while (hi >= lo && row[hi] == 0) --hi;
    if (lo <= hi) spans[size_t(y - c.Y0)] = {lo, hi};
  }
  return spans;
}

// `limitedInPlace` for a coverage plane, which is 0 outside `r.c`. Destinations whose samples
// all lie beside the part (away from every non-zero byte of the source rows they can sample) are
// 0 without gathering: a round or irregular part leaves much of its box so.
void limitedInPlacePlane(const Reach& r, img::Pixels& plane) {
  const Table& t = r.t;
  const png::Box& b = r.Box;
  const int64_t w = t.width, bw = b.Width();
  const std::vector<Span> spans = spansOf(plane.data(), w, r.c);
  img::Pixels moved(size_t(bw) * size_t(b.Height()), 0);
  for (int64_t y = b.Y0; y < b.Y1; ++y) {
    if (!r.Reaches(y)) continue;
    // The non-zero columns of the source rows this row can sample.
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    const int64_t from = std::max(t.rowLo[size_t(y)], r.c.Y0);
    const int64_t to = std::min(t.rowHi[size_t(y)], r.c.Y1 - 1);
    for (int64_t sy = from; sy <= to; ++sy) {
      const Span& s = spans[size_t(sy - r.c.Y0)];
      if (s.lo <= s.hi) lo = std::min(lo, s.lo), hi = std::max(hi, s.hi);
    }
    if (lo > hi) continue;
    // The destinations whose columns of samples can meet them.
    int64_t x0 = b.X0, x1 = b.X1;
    while (x0 < x1 && t.colHi[size_t(x0)] < lo) ++x0;
    while (x1 > x0 && t.colLo[size_t(x1 - 1)] > hi) --x1;
    uint8_t* row = moved.data() + size_t((y - b.Y0) * bw);
    GatherPlaneRow(t, plane.data(), plane.size(), y, x0, x1, row + (x0 - b.X0));
  }
  for (int64_t y = r.c.Y0; y < r.c.Y1; ++y)
    std::memset(plane.data() + size_t(y * w + r.c.X0), 0, size_t(r.c.Width()));
  for (int64_t y = b.Y0; y < b.Y1; ++y)
    std::memcpy(plane.data() + size_t(y * w + b.X0), moved.data() + size_t((y - b.Y0) * bw),
                size_t(bw));
}

// `wholeWalk` for a coverage plane.
img::Pixels wholeWalkPlane(const Table& t, const img::Pixels& plane) {
  const int64_t len = int64_t(plane.size()), w = t.width;
  img::Pixels out(plane.size(), 0);
  for (int64_t y = 0; y < t.height; ++y) {
    t.Ready(y);
    for (int64_t x = 0; x < w; ++x) {
      const size_t dst = size_t(std::clamp<int64_t>(x + w * y, 0, len - 1));
      if (t.factor > 0) {
        out[dst] = GatherPlane(t, plane.data(), plane.size(), x, y);
        continue;
      }
      const auto [sx, sy] = t.At(x, y);
      if (sx < 0 || int64_t(sx) >= w || sy < 0 || int64_t(sy) >= t.height) {
        out[dst] = 0;
      } else {
        const int64_t to = int64_t(sx) + w * int64_t(sy);
        out[size_t(std::clamp<int64_t>(to, 0, len - 1))] = plane[dst];
      }
    }
  }
  return out;
}

// The box of a plane's bytes that are not 0; empty when there is none.
png::Box nonZeroBox(const uint8_t* in, int64_t w, int64_t h) {
  png::Box b{w, h, 0, 0};
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t* row = in + size_t(y * w);
    int64_t x = 0;
    while (x < w && row[x] == 0) ++x;
    if (x == w) continue;
    int64_t last = w - 1;
    while (row[last] == 0) --last;
    b = {std::min(b.X0, x), std::min(b.Y0, y), std::max(b.X1, last + 1), std::max(b.Y1, y + 1)};
  }
  return b.X0 < b.X1 ? b : png::Box{};
}

// The correction of every destination: gathered for positive factors, scattered (each source
// pixel moved to where the table sends it, the last one winning) for negative ones.
img::Pixels wholeWalk(const Table& t, const img::Pixels& pixels) {
  const size_t len = pixels.size();
  const int64_t w = t.width, h = t.height;
  img::Pixels out(len, 0);
  if (t.factor < 0) {
    for (size_t i = 3; i < len; i += 4) out[i] = 255;
  }
  const uint8_t* in = pixels.data();
  for (int64_t y = 0; y < h; ++y) {
    t.Ready(y);
    for (int64_t x = 0; x < w; ++x) {
      const size_t dst = clampedOffset(x, y, w, len);
      if (t.factor > 0) {
        gather(t, in, len, x, y, &out[dst]);
        continue;
      }
      const auto [sx, sy] = t.At(x, y);
      if (sx < 0 || int64_t(sx) >= w || sy < 0 || int64_t(sy) >= h) {
        std::memcpy(&out[dst], kOpaqueBlack, 4);
      } else {
        std::memcpy(&out[clampedOffset(int64_t(sx), int64_t(sy), w, len)], in + dst, 4);
      }
    }
  }
  return out;
}

}  // namespace

img::Pixels ApplyFix(img::Pixels pixels, std::optional<png::Box> blackAround,
                     std::optional<png::Box>* black) {
  if (black) black->reset();
  std::shared_lock l(tableLock);
  if (table.scale.empty() || pixels.size() < 4) return pixels;
  const int64_t w = table.width, h = table.height;
  // Gathering from black pixels gives opaque black, so only the destinations that can sample the
  // coloured part of the layer need the table. Content at a screen edge may be reached through
  // the offset clamping; such layers take the whole walk.
  if (table.factor > 0 && pixels.size() == size_t(w * h * 4)) {
    const png::Box c =
        blackAround ? clampBox(*blackAround, w, h) : colouredBox(pixels.data(), w, h);
    if (c.Empty() || (c.X0 > 0 && c.Y0 > 0 && c.X1 < w && c.Y1 < h)) {
      const Reach r = reachOf(table, c);
      if (black) *black = r.Box;
      if (!blackAround) return limitedCopy(r, pixels);
      limitedInPlace(r, pixels);
      return pixels;
    }
  }
  return wholeWalk(table, pixels);
}

std::optional<png::Box> ApplyFixToCoverage(img::Pixels& plane, std::optional<png::Box> content) {
  std::shared_lock l(tableLock);
  if (table.scale.empty() || plane.empty()) return content;
  const int64_t w = table.width, h = table.height;
  // As for RGBA: only the destinations that can sample the drawn part need the table, unless it
  // reaches a screen edge.
  if (table.factor > 0 && plane.size() == size_t(w * h)) {
    const png::Box c = content ? clampBox(*content, w, h) : nonZeroBox(plane.data(), w, h);
    if (c.Empty() || (c.X0 > 0 && c.Y0 > 0 && c.X1 < w && c.Y1 < h)) {
      const Reach r = reachOf(table, c);
      limitedInPlacePlane(r, plane);
      return r.Box;
    }
  }
  plane = wholeWalkPlane(table, plane);
  return std::nullopt;
}

}  // namespace distortion
