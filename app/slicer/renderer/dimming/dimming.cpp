#include "app/slicer/renderer/dimming/dimming.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "app/img/pixels.hpp"
#include "app/mlog/mlog.hpp"
#include "app/syserror/syserror.hpp"

namespace dimming {

namespace {

// The wall check of one pixel: its (2w + 1)² square all at 255 in the channel. Moving one pixel
// right after a pass only the square's new right column is read (w + 1 reads instead of (2w+1)²).
class WallCheck {
 public:
  WallCheck(int width, int height, int w, int channel, std::span<const uint8_t> pix)
      : width_(width), height_(height), w_(w), channel_(channel), pix_(pix) {}

  bool Pass(int x, int y) {
    const bool incremental = passed_ && y == prevY_ && x == prevX_ + 1;
    if (x - w_ < 0 || y - w_ < 0 || x + w_ >= width_ || y + w_ >= height_) return false;
    const int x0 = incremental ? x + w_ : x - w_;
    for (int yy = y - w_; yy <= y + w_; ++yy) {
      const uint8_t* row = &pix_[4 * (size_t(yy) * size_t(width_)) + size_t(channel_)];
      for (int xx = x0; xx <= x + w_; ++xx) {
        if (row[4 * size_t(xx)] != 255) return false;
      }
    }
    passed_ = true;
    prevX_ = x;
    prevY_ = y;
    return true;
  }

 private:
  const int width_, height_, w_, channel_;
  std::span<const uint8_t> pix_;
  bool passed_ = false;
  int prevX_ = 0, prevY_ = 0;
};

bool sectorFull(int sx, int sy, int h, int width, int channel, uint8_t ref,
                std::span<const uint8_t> pix) {
  for (int y = sy; y < sy + h; ++y)
    for (int x = sx; x < sx + h; ++x)
      if (pix[4 * (size_t(y) * size_t(width) + size_t(x)) + size_t(channel)] != ref) return false;
  return true;
}

// Calls `keep(x, y)` for each dimmable pixel in visiting order.
void visit(int width, int height, int wall, int channel, uint8_t ref, std::span<const uint8_t> pix,
           const std::function<void(int, int)>& keep) {
  if (width <= 0 || height <= 0 || channel < 0 || channel > 3) return;
  if (pix.size() / 4 / size_t(width) < size_t(height)) return;
  const int h = std::max(wall / 2, 1);
  const int w = wall / 2 >= 1 ? wall : 1;
  const int xEnd = h * (width / h - 2), yEnd = h * (height / h - 2);
  WallCheck check(width, height, w, channel, pix);
  for (int sx = 3 * h; sx + h <= xEnd; sx += h) {
    for (int sy = 3 * h; sy + h <= yEnd; sy += h) {
      if (!sectorFull(sx, sy, h, width, channel, ref, pix)) continue;
      for (int y = sy; y < sy + h; ++y)
        for (int x = sx; x < sx + h; ++x)
          if (check.Pass(x, y)) keep(x, y);
    }
  }
}

}  // namespace

std::vector<uint32_t> DimmablePos(int width, int height, int wall, int channel, uint8_t ref,
                                  std::span<const uint8_t> pixels) {
  std::vector<uint32_t> out;
  if (pixels.size() > UINT32_MAX) return out;
  visit(width, height, wall, channel, ref, pixels, [&](int x, int y) {
    out.push_back(uint32_t(4 * (size_t(y) * size_t(width) + size_t(x))));
  });
  return out;
}

namespace {

// Sets rowOK[x − w] (span = 2w + 1) for each pixel x of a row of `width` pixels `bpp` bytes
// apart that ends a run of at least span pixels at 255. Coverage rows are looked at sixteen
// pixels a step: most of a layer is long runs of 255 or of anything else.
void markRowOK(const uint8_t* row, int width, size_t bpp, int span, uint8_t* rowOK) {
  const int w = span / 2;
  int run = 0, x = 0;
#ifdef __SSE2__
  if (bpp == 1) {
    const __m128i full = _mm_set1_epi8(char(255));
    for (; x + 16 <= width; x += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
      const int at255 = _mm_movemask_epi8(_mm_cmpeq_epi8(v, full));
      if (at255 == 0) {
        run = 0;
      } else if (at255 == 0xffff && run + 1 >= span) {
        std::memset(rowOK + (x - w), 1, 16);
        run += 16;
      } else {
        for (int i = x; i < x + 16; ++i) {
          run = row[i] == 255 ? run + 1 : 0;
          if (run >= span) rowOK[i - w] = 1;
        }
      }
    }
  }
#endif
  for (; x < width; ++x) {
    run = row[bpp * size_t(x)] == 255 ? run + 1 : 0;
    if (run >= span) rowOK[x - w] = 1;
  }
}

// okSince[x] becomes y + 1 where row y is not row-OK, four columns a step.
void updateOkSince(const uint8_t* rowOK, int32_t* okSince, size_t n, int y) {
  size_t x = 0;
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128(), next = _mm_set1_epi32(y + 1);
  for (; x + 4 <= n; x += 4) {
    int32_t four;
    std::memcpy(&four, rowOK + x, 4);
    const __m128i ok = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero), zero);
    const __m128i notOK = _mm_cmpeq_epi32(ok, zero);
    __m128i* at = reinterpret_cast<__m128i*>(okSince + x);
    const __m128i since = _mm_loadu_si128(at);
    _mm_storeu_si128(at, _mm_or_si128(_mm_andnot_si128(notOK, since), _mm_and_si128(notOK, next)));
  }
#endif
  for (; x < n; ++x)
    if (!rowOK[x]) okSince[x] = y + 1;
}

// colRef[x] &= (pixel x of the row, `bpp` bytes apart, holds `ref`) for x < n; coverage rows
// sixteen pixels a step.
void holdsRef(const uint8_t* row, int n, size_t bpp, uint8_t ref, uint8_t* colRef) {
  int x = 0;
#ifdef __SSE2__
  if (bpp == 1) {
    const __m128i want = _mm_set1_epi8(char(ref)), one = _mm_set1_epi8(1);
    for (; x + 16 <= n; x += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
      __m128i* at = reinterpret_cast<__m128i*>(colRef + x);
      const __m128i held = _mm_and_si128(_mm_cmpeq_epi8(v, want), one);
      _mm_storeu_si128(at, _mm_and_si128(_mm_loadu_si128(at), held));
    }
  }
#endif
  for (; x < n; ++x) colRef[x] &= uint8_t(row[bpp * size_t(x)] == ref);
}

// marks[x] = 1 for x0 ≤ x < x1 where x's sector is full and its square is all 255 (the column's
// all-row-OK stretch began at or before row `since`), 0 elsewhere in that range; sixteen a step.
void markSquares(const uint8_t* fullAt, const int32_t* okSince, size_t x0, size_t x1, int32_t since,
                 uint8_t* marks) {
  size_t x = x0;
#ifdef __SSE2__
  const __m128i after = _mm_set1_epi32(since + 1), one = _mm_set1_epi8(1);
  for (; x + 16 <= x1; x += 16) {
    __m128i ok[4];
    for (int k = 0; k < 4; ++k) {
      const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(okSince + x + 4 * k));
      ok[k] = _mm_cmplt_epi32(s, after);  // okSince ≤ since
    }
    const __m128i both =
        _mm_packs_epi16(_mm_packs_epi32(ok[0], ok[1]), _mm_packs_epi32(ok[2], ok[3]));
    const __m128i full = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fullAt + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(marks + x),
                     _mm_and_si128(_mm_and_si128(both, full), one));
  }
#endif
  for (; x < x1; ++x) marks[x] = uint8_t(fullAt[x] && okSince[x] <= since);
}

// The same pixels as `visit`, as a plane of flags (1 = dim), in one pass over the rows: the wall
// check is an erosion, so it counts, along each row, how many pixels at 255 end at each pixel
// (a pixel whose row holds 2w + 1 of them centred on it is row-OK) and, down each column, how
// many row-OK pixels end at each row (2w + 1 of them centred on a pixel: its square is all 255).
// A pixel is known once the row w below it is counted. Squares must lie inside the image, which
// the counts see: they start at 0 at the image's edges.
// `pix` holds the image's rows `stride` pixels apart (the image's width when 0).
img::Pixels dimPlane(int width, int height, int wall, int channel, uint8_t ref,
                     std::span<const uint8_t> pix, size_t stride = 0, size_t bpp = 4) {
  const size_t W = size_t(width), H = size_t(height), n = W * H;
  const size_t S = stride != 0 ? stride : W;
  img::Pixels plane(n, 0);
  if (width <= 0 || height <= 0 || channel < 0 || channel > 3 || S < W ||
      pix.size() / bpp < (H - 1) * S + W)
    return plane;
  const int h = std::max(wall / 2, 1);
  const int w = wall / 2 >= 1 ? wall : 1;
  const int span = 2 * w + 1;
  const int xEnd = h * (width / h - 2), yEnd = h * (height / h - 2);
  // A coverage plane's one byte stands for every channel.
  const uint8_t* c = pix.data() + (bpp == 4 ? channel : 0);

  std::vector<uint8_t> rowOK(W), colRef(W), fullAt(W, 0);
  bool anyFull = false;
  // Per column, the first of the rows down to the current one that are all row-OK there: the
  // pixel span − 1 rows up has an all-255 square when it is span or more rows up.
  std::vector<int32_t> okSince(W, 0);
  for (int y = 0; y < height; ++y) {
    // rowOK[x]: the span pixels centred on x, within the row, are all 255.
    std::fill(rowOK.begin(), rowOK.end(), 0);
    markRowOK(c + bpp * size_t(y) * S, width, bpp, span, rowOK.data());
    updateOkSince(rowOK.data(), okSince.data(), W, y);
    // The row whose squares are now complete. Sectors start 3h ≥ w rows down, so its squares
    // lie wholly inside the image when it is in one.
    const int cy = y - w;
    if (cy < 3 * h) continue;
    if ((cy - 3 * h) % h == 0 && cy + h <= yEnd) {
      // A new row of sectors starts: which of them hold `ref` in every pixel. colRef[x]: the
      // column holds it in each of the sectors' rows; fullAt[x]: x's sector is full.
      std::fill(colRef.begin(), colRef.end(), 1);
      for (int yy = cy; yy < cy + h; ++yy)
        holdsRef(c + bpp * size_t(yy) * S, xEnd, bpp, ref, colRef.data());
      anyFull = false;
      for (int sx = 3 * h; sx + h <= xEnd; sx += h) {
        uint8_t all = 1;
        for (int x = sx; x < sx + h; ++x) all &= colRef[size_t(x)];
        std::memset(&fullAt[size_t(sx)], all, size_t(h));
        anyFull |= all != 0;
      }
    }
    const int rowOfSectors = 3 * h + (cy - 3 * h) / h * h;
    if (rowOfSectors + h > yEnd || !anyFull) continue;
    markSquares(fullAt.data(), okSince.data(), size_t(3 * h), size_t(std::max(xEnd, 0)),
                y + 1 - span, &plane[size_t(cy) * W]);
  }
  // The last rows' squares complete only past the bottom edge, where they cannot pass.
  return plane;
}

}  // namespace

int Channel(uint8_t r, uint8_t g, uint8_t b) {
  return (b > r && b > g) ? 2 : (r > b && r > g) ? 0 : 1;
}

namespace {

// The part of the image the search must see when every pixel outside `only` is known not to be
// at 255 in the compared channel: `only` widened to the sector grid (which starts 3h from the
// image's border and ends 2h before it) so that the part, searched as an image of its own, has
// its sectors where the whole image has them. The whole image when that cannot be.
png::Box searchPart(int64_t width, int64_t height, int wall, const png::Box& only) {
  const int64_t h = std::max(wall / 2, 1);
  auto along = [h](int64_t lo, int64_t hi, int64_t size, int64_t& from, int64_t& to) {
    from = std::max<int64_t>(0, (lo / h - 3) * h);
    to = (hi + h - 1) / h * h + 2 * h;
    if (to > size / h * h) to = size;
  };
  png::Box r;
  along(only.X0, only.X1, width, r.X0, r.X1);
  along(only.Y0, only.Y1, height, r.Y0, r.Y1);
  return r;
}

// Whether any of the h rows of w pixels at `at`, `stride` pixels apart, is at 255 in `channel`.
bool anyAt255(const uint8_t* at, int w, int h, size_t stride, size_t bpp, int channel) {
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = at + bpp * size_t(y) * stride;
    if (bpp == 1) {
      if (std::memchr(row, 255, size_t(w))) return true;
      continue;
    }
    for (int x = 0; x < w; ++x)
      if (row[bpp * size_t(x) + size_t(channel)] == 255) return true;
  }
  return false;
}

// Dims the marked bytes of a coverage row of n bytes sixteen a step, every other one from the
// first when `checkered` (from the second unless `firstDims`), to `dimmed`: a marked byte is at
// 255, its square being all 255. Returns how many bytes it did; a step with a marked byte not at
// 255 is left to the caller, as is the rest of the row.
size_t dimCoverageRow(const uint8_t* marks, uint8_t* row, size_t n, bool checkered, bool firstDims,
                      uint8_t dimmed) {
  size_t x = 0;
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128(), full = _mm_set1_epi8(char(255));
  const __m128i to = _mm_set1_epi8(char(dimmed));
  const __m128i even = _mm_set1_epi16(0x00ff);  // the first byte of each pair
  const __m128i lanes = !checkered ? full : firstDims ? even : _mm_slli_epi16(even, 8);
  for (; x + 16 <= n; x += 16) {
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(marks + x));
    const __m128i marked = _mm_andnot_si128(_mm_cmpeq_epi8(m, zero), full);
    if (_mm_movemask_epi8(marked) == 0) continue;
    __m128i* at = reinterpret_cast<__m128i*>(row + x);
    const __m128i v = _mm_loadu_si128(at);
    if (_mm_movemask_epi8(_mm_andnot_si128(_mm_cmpeq_epi8(v, full), marked)) != 0) break;
    const __m128i dim = _mm_and_si128(marked, lanes);
    _mm_storeu_si128(at, _mm_or_si128(_mm_and_si128(dim, to), _mm_andnot_si128(dim, v)));
  }
#endif
  return x;
}

}  // namespace

void Dimming(const Settings& s, int layer, std::span<uint8_t> pixels, const png::Box* only,
             int bytesPerPixel) {
  const int width = s.Width, height = s.Height, wall = s.Wall, type = s.Type;
  const uint8_t amount = s.Amount, r = s.Fill[0], g = s.Fill[1], b = s.Fill[2];
  if (type == 0 || layer <= s.Skip || wall == 0) return;
  if (bytesPerPixel != 1 && bytesPerPixel != 4) return;
  const size_t bpp = size_t(bytesPerPixel);
  if (width <= 0 || height <= 0 || pixels.size() / bpp / size_t(width) < size_t(height)) return;
  const int channel = Channel(r, g, b);
  const float factor = float(amount) / 255.0f;
  // Sectors must hold `r` in the channel, and only pixels at 255 pass the wall check, so with
  // r = 255 nothing outside `only` can be dimmed.
  png::Box part{0, 0, width, height};
  if (only && r == 255) {
    if (only->Empty()) return;
    part = searchPart(width, height, wall, *only);
  }
  const int pw = int(part.Width()), ph = int(part.Height());
  const size_t origin = bpp * (size_t(part.Y0) * size_t(width) + size_t(part.X0));
  // Only pixels at 255 pass the wall check: a layer without one (a masked layer, often) has
  // nothing to dim, which a quick look finds sooner than the search.
  if (!anyAt255(pixels.data() + origin, pw, ph, size_t(width), bpp, channel)) return;
  // Marks first, dims after: dimming while searching would fail the wall checks of later pixels.
  img::Pixels dim;
  try {
    dim = dimPlane(pw, ph, wall, channel, r, std::span<const uint8_t>(pixels).subspan(origin),
                   size_t(width), bpp);
  } catch (const std::exception& e) {
    mlog::Add("Render", mlog::Error, "Panic on dimming", syserror::Describe(e));
    return;
  }
  // Checkerboard (type 1): a pixel keeps its exposure when the parity of its index in the
  // image differs from that of its row, flipped on odd layers. Dimmed channels go through a
  // table of trunc(v × factor), the same float product for every value.
  const int layerOdd = ((layer % 2) + 2) % 2;
  uint8_t scaled[256];
  for (int v = 0; v < 256; ++v) scaled[v] = uint8_t(float(v) * factor);
  for (int64_t qy = 0; qy < ph; ++qy) {
    const uint8_t* marks = &dim[size_t(qy) * size_t(pw)];
    const size_t y = size_t(part.Y0 + qy);
    const size_t rowStart = y * size_t(width) + size_t(part.X0);
    const bool rowOdd = int(y % 2) != layerOdd;
    size_t qx = 0;
    if (bpp == 1)
      qx = dimCoverageRow(marks, &pixels[rowStart], size_t(pw), type == 1,
                          (rowStart % 2 == 1) == rowOdd, scaled[255]);
    for (; qx < size_t(pw); ++qx) {
      if (!marks[qx]) continue;
      const size_t p = rowStart + qx;
      if (type == 1 && ((p % 2 == 1) != rowOdd)) continue;  // f = 1: unchanged
      uint8_t* px = &pixels[bpp * p];
      px[0] = scaled[px[0]];
      if (bpp == 4) px[1] = scaled[px[1]], px[2] = scaled[px[2]];
    }
  }
}

std::vector<uint32_t> DimPlanePositions(int width, int height, int wall, int channel, uint8_t ref,
                                        std::span<const uint8_t> pixels) {
  std::vector<uint32_t> out;
  const img::Pixels plane = dimPlane(width, height, wall, channel, ref, pixels);
  for (size_t i = 0; i < plane.size(); ++i)
    if (plane[i]) out.push_back(uint32_t(4 * i));
  return out;
}

}  // namespace dimming
