#include "app/slicer/renderer/distortion/distortion.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "app/mlog/mlog.hpp"

namespace distortion {

namespace {

struct Table {
  int width = 0, height = 0;
  double factor = 0;
  std::vector<double, img::PoolAllocator<double>> src;  // x, y per destination pixel, row-major
  // The source rows a destination row samples (over its columns) and the source columns a
  // destination column samples (over its rows): lowest and highest, pixel neighbours included;
  // lo > hi when none.
  std::vector<int64_t> rowLo, rowHi, colLo, colHi;
};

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

}  // namespace

void Calc(int width, int height, double cx, double cy, double factor) {
  std::unique_lock l(tableLock);
  table = Table{};
  if (factor == 0 || width <= 0 || height <= 0) return;
  // Sizes come from the printer host: a table that cannot be held means no correction, logged.
  if (int64_t(width) * height > (int64_t(1) << 28)) {
    mlog::Add("Render", mlog::Error, "Distortion table not built: screen too large", width, height);
    return;
  }
  try {
    table.src.resize(2 * size_t(width) * size_t(height));
  } catch (const std::bad_alloc&) {
    table = Table{};
    mlog::Add("Render", mlog::Error, "Distortion table not built: out of memory", width, height);
    return;
  }
  table.width = width;
  table.height = height;
  table.factor = factor;
  const double R = std::sqrt((double(width) * width + double(height) * height) / std::fabs(factor));
  double* out = table.src.data();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x, out += 2) {
      const double dx = x - cx, dy = y - cy;
      const double r = std::sqrt(dx * dx + dy * dy) / R;
      const double t = r == 0 ? 1 : std::atan(r) / r;
      const double sx = cx + dx * t, sy = cy + dy * t;
      if (sx < 0 || sx >= width || sy < 0 || sy >= height) {
        out[0] = out[1] = -1;
      } else {
        out[0] = sx;
        out[1] = sy;
      }
    }
  }
  table.rowLo.assign(size_t(height), INT64_MAX);
  table.rowHi.assign(size_t(height), -1);
  table.colLo.assign(size_t(width), INT64_MAX);
  table.colHi.assign(size_t(width), -1);
  const double* src = table.src.data();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x, src += 2) {
      if (src[0] < 0) continue;
      const int64_t px0 = int64_t(src[0]), px1 = int64_t(src[0] + 0.99);
      const int64_t py0 = int64_t(src[1]), py1 = int64_t(src[1] + 0.99);
      table.rowLo[size_t(y)] = std::min(table.rowLo[size_t(y)], py0);
      table.rowHi[size_t(y)] = std::max(table.rowHi[size_t(y)], py1);
      table.colLo[size_t(x)] = std::min(table.colLo[size_t(x)], px0);
      table.colHi[size_t(x)] = std::max(table.colHi[size_t(x)], px1);
    }
  }
}

Source SourceOf(int x, int y) {
  std::shared_lock l(tableLock);
  if (table.src.empty() || x < 0 || y < 0 || x >= table.width || y >= table.height) return {-1, -1};
  const size_t i = 2 * (size_t(y) * size_t(table.width) + size_t(x));
  return {table.src[i], table.src[i + 1]};
}

img::Pixels ApplyFix(img::Pixels pixels, std::optional<png::Box> coloured,
                     std::optional<png::Box>* black) {
  if (black) black->reset();
  std::shared_lock l(tableLock);
  if (table.src.empty() || pixels.size() < 4) return pixels;
  const size_t len = pixels.size();
  const int64_t w = table.width, h = table.height;
  // A limited walk writes every pixel, so its copy needs no clearing first.
  const bool whole = len == size_t(w * h * 4);
  img::Pixels out = table.factor > 0 && whole ? img::Pixels(len) : img::Pixels(len, 0);
  if (table.factor < 0) {
    for (size_t i = 3; i < len; i += 4) out[i] = 255;
  }
  const uint8_t* in = pixels.data();
  // Gathering from black pixels gives opaque black, so only the destinations that can sample
  // the coloured part of the layer need the table. Content at a screen edge may be reached
  // through the offset clamping; such layers take the whole walk.
  bool limited = false;  // only the destinations in rows meeting c.Y0 … c.Y1, columns xa … xb
  png::Box c;
  int64_t xa = w, xb = 0;
  if (table.factor > 0 && whole) {
    c = coloured ? png::Box{std::clamp<int64_t>(coloured->X0, 0, w),
                            std::clamp<int64_t>(coloured->Y0, 0, h),
                            std::clamp<int64_t>(coloured->X1, 0, w),
                            std::clamp<int64_t>(coloured->Y1, 0, h)}
                 : colouredBox(in, w, h);
    limited = c.Empty() || (c.X0 > 0 && c.Y0 > 0 && c.X1 < w && c.Y1 < h);
    for (int64_t x = 0; limited && !c.Empty() && x < w; ++x) {
      if (table.colHi[size_t(x)] >= c.X0 && table.colLo[size_t(x)] < c.X1) {
        xa = std::min(xa, x);
        xb = x + 1;
      }
    }
  }
  if (!limited && table.factor > 0 && whole) std::fill(out.begin(), out.end(), 0);
  png::Box written{w, h, 0, 0};  // of the limited walk's computed destinations
  for (int64_t y = 0; y < h; ++y) {
    int64_t from = 0, to = w;
    if (limited) {
      const bool reaches =
          !c.Empty() && table.rowHi[size_t(y)] >= c.Y0 && table.rowLo[size_t(y)] < c.Y1;
      from = reaches ? xa : w;
      to = reaches ? xb : w;
      if (from < to) {
        written = {std::min(written.X0, from), std::min(written.Y0, y), std::max(written.X1, to),
                   y + 1};
      }
    }
    if (limited) {  // the whole screen is in the buffer here
      uint32_t* row = reinterpret_cast<uint32_t*>(out.data()) + y * w;
      constexpr uint32_t kOpaqueBlack = 0xff000000u;  // R, G, B 0 and alpha 255, little-endian
      std::fill(row, row + from, kOpaqueBlack);
      std::fill(row + to, row + w, kOpaqueBlack);
    }
    for (int64_t x = from; x < to; ++x) {
      const double* src = &table.src[2 * size_t(y * w + x)];
      const double sx = src[0], sy = src[1];
      const size_t dst = clampedOffset(x, y, w, len);
      if (sx < 0 || int64_t(sx) >= w || sy < 0 || int64_t(sy) >= h) {
        const uint8_t black[4] = {0, 0, 0, 255};
        std::memcpy(&out[dst], black, 4);
      } else if (table.factor > 0) {
        // sx, sy ≥ 0 here, so truncation is floor. The weights are those of the plain double loop
        // (1 − |sx − px|)(1 − |sy − py|), computed once per column and row.
        const int64_t px0 = int64_t(sx), px1 = int64_t(sx + 0.99);
        const int64_t py0 = int64_t(sy), py1 = int64_t(sy + 0.99);
        const double wx[2] = {1 - std::fabs(sx - double(px0)), 1 - std::fabs(sx - double(px1))};
        const double wy[2] = {1 - std::fabs(sy - double(py0)), 1 - std::fabs(sy - double(py1))};
        const int nx = int(px1 - px0) + 1, ny = int(py1 - py0) + 1;
        const uint8_t* p[2][2];
        // Masks are grey: with R = G = B in every sample one channel's sums serve all three, and
        // a blank neighbourhood (most of a mask) samples to black. Both give the same bytes as
        // the full sums.
        uint32_t any = 0;
        bool grey = true;
        for (int i = 0; i < nx; ++i)
          for (int j = 0; j < ny; ++j) {
            const uint8_t* q = p[i][j] = in + clampedOffset(px0 + i, py0 + j, w, len);
            any |= uint32_t(q[0] | q[1] | q[2]);
            grey = grey && q[0] == q[1] && q[1] == q[2];
          }
        const int channels = grey ? 1 : 3;
        uint8_t acc[4] = {0, 0, 0, 255};
        for (int i = 0; i < nx && any; ++i) {
          for (int j = 0; j < ny; ++j) {
            const double weight = wx[i] * wy[j];
            for (int c = 0; c < channels; ++c) {
              const double v = double(acc[c]) + weight * double(p[i][j][c]);
              // v lies in [0, 510]: truncate first, then saturate on integers (a cmov; the
              // double compare became an unpredictable branch on mask edges)
              acc[c] = uint8_t(std::min(int(v), 255));
            }
          }
        }
        if (grey) acc[1] = acc[2] = acc[0];
        std::memcpy(&out[dst], acc, 4);
      } else {
        std::memcpy(&out[clampedOffset(int64_t(sx), int64_t(sy), w, len)], in + dst, 4);
      }
    }
  }
  if (limited && black) *black = written.Empty() ? png::Box{} : written;
  return out;
}

}  // namespace distortion
