/*
 * Draws anti-aliased paths and one-pixel lines into a buffer of either four-byte RGBA pixels or
 * one-byte coverage values. FillPath picks the AGG pixel format for the buffer and hands over to
 * the fillPath template, while Line writes pixels itself; both grow the touched box through touch
 * before they write. That box is what makes reuse cheap: Recycle files a finished buffer with it
 * in a process-wide list under a mutex, and the next canvas with the same size, kind and
 * background clears just that box. A pixel changed outside the box would therefore show up in a
 * later image.
 */
#include "app/slicer/renderer/layer/canvas.hpp"

#include <agg_conv_stroke.h>
#include <agg_path_storage.h>
#include <agg_pixfmt_gray.h>
#include <agg_pixfmt_rgba.h>
#include <agg_rasterizer_scanline_aa.h>
#include <agg_renderer_base.h>
#include <agg_renderer_scanline.h>
#include <agg_rendering_buffer.h>
#include <agg_scanline_p.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace layer {

namespace {
// Non-premultiplied RGBA: layer pixels are plain colours. On opaque pixels it blends each
// channel as the grey format blends its one value, which is what makes coverage exact.
using RgbaFormat = agg::pixfmt_rgba32_plain;
using CoverageFormat = agg::pixfmt_gray8;

// Images offered for reuse, with the box outside which they still hold their background.
struct Spare {
  img::Pixels pix;
  int width, height;
  Color background;
  png::Box touched;
  int bytesPerPixel;
};
constexpr size_t kMaxSpares = 4;
std::mutex sparesLock;
std::vector<Spare>& spares() {
  static auto* list = new std::vector<Spare>();  // never destroyed: used until exit
  return *list;
}

// On a match the entry leaves the list, its place taken by the last one, so the order of spares is
// not kept. On a miss `out` stays as it was and the caller allocates.
bool takeSpare(int width, int height, Color background, int bytesPerPixel, Spare& out) {
  std::lock_guard l(sparesLock);
  auto& list = spares();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].width == width && list[i].height == height && list[i].background == background &&
        list[i].bytesPerPixel == bytesPerPixel) {
      out = std::move(list[i]);
      list[i] = std::move(list.back());
      list.pop_back();
      return true;
    }
  }
  return false;
}

// `n` counts pixels, not bytes. `p` must be aligned for 32-bit writes, which holds for offsets
// that are multiples of 4 from the start of a buffer.
void fillWords(uint8_t* p, size_t n, uint32_t word) {
  uint32_t* w = reinterpret_cast<uint32_t*>(p);
  std::fill(w, w + n, word);
}
}  // namespace

bool CoverageFits(Color fill, Color blank) {
  if (fill.A != 255 || blank.A != 255) return false;
  const uint8_t f[3] = {fill.R, fill.G, fill.B}, b[3] = {blank.R, blank.G, blank.B};
  bool differ = false;
  for (int c = 0; c < 3; ++c) {
    if (f[c] == b[c]) continue;
    if (!((f[c] == 255 && b[c] == 0) || (f[c] == 0 && b[c] == 255))) return false;
    // Identical colours pass the loop without reaching this, so they give false: a drawing in them
    // could not be told from the blank.
    differ = true;
  }
  return differ;
}

png::Palette CoveragePalette(Color fill, Color blank) {
  png::Palette p;
  const uint8_t f[3] = {fill.R, fill.G, fill.B}, b[3] = {blank.R, blank.G, blank.B};
  for (int v = 0; v < 256; ++v) {
    for (int c = 0; c < 3; ++c) {
      // With fill 0 and blank 255, coverage 64 gives 255 - 64 = 191; with fill 255 and blank 0 it
      // gives 64. A channel equal in both colours stays constant.
      p[size_t(v)][size_t(c)] = f[c] == b[c] ? f[c] : f[c] == 255 ? uint8_t(v) : uint8_t(255 - v);
    }
    p[size_t(v)][3] = 255;
  }
  return p;
}

Canvas Canvas::Coverage(int width, int height, Color fill, Color blank) {
  Canvas c;
  c.width_ = width < 0 ? 0 : width;
  c.height_ = height < 0 ? 0 : height;
  c.coverage_ = true;
  c.fill_ = fill;
  c.blank_ = blank;
  const size_t n = size_t(c.width_) * size_t(c.height_), w = size_t(c.width_);
  Spare spare;
  if (takeSpare(c.width_, c.height_, Color{}, 1, spare)) {
    c.pix_ = std::move(spare.pix);
    const png::Box& t = spare.touched;
    for (int64_t y = t.Y0; y < t.Y1; ++y) {
      std::memset(&c.pix_[size_t(y) * w + size_t(t.X0)], 0, size_t(t.X1 - t.X0));
    }
    return c;
  }
  c.pix_ = img::Pixels(n);
  std::memset(c.pix_.data(), 0, n);
  return c;
}

Canvas::Canvas(int width, int height, Color background)
    : width_(width < 0 ? 0 : width), height_(height < 0 ? 0 : height) {
  uint32_t word;
  // The colour's bytes are copied in memory order, so writing the word back gives R, G, B, A on
  // any byte order.
  std::memcpy(&word, &background, 4);
  const size_t w = size_t(width_);
  Spare spare;
  if (takeSpare(width_, height_, background, 4, spare)) {
    pix_ = std::move(spare.pix);
    const png::Box& t = spare.touched;
    for (int64_t y = t.Y0; y < t.Y1; ++y) {
      // The offset is in bytes (four a pixel) but the length is in pixels, as fillWords expects.
      fillWords(&pix_[4 * (size_t(y) * w + size_t(t.X0))], size_t(t.X1 - t.X0), word);
    }
    return;
  }
  pix_ = img::Pixels(w * size_t(height_) * 4);
  fillWords(pix_.data(), w * size_t(height_), word);
}

void Canvas::Recycle(img::Pixels pix, int width, int height, Color background, png::Box touched,
                     int bytesPerPixel) noexcept {
  const int64_t w = width, h = height;
  if (bytesPerPixel != 1 && bytesPerPixel != 4) return;
  // A buffer whose size does not match its stated dimensions is dropped here, since a later canvas
  // would index it by those dimensions.
  if (w <= 0 || h <= 0 || pix.size() != size_t(w) * size_t(h) * size_t(bytesPerPixel)) return;
  // Coverage spares are filed under the zero colour, the key Coverage() asks for: value 0 is blank
  // whatever the two colours are, so a plane can serve another colour pair.
  if (bytesPerPixel == 1) background = {};
  // The constructors clear this box without checking bounds, so it has to lie within the image.
  touched = {std::clamp<int64_t>(touched.X0, 0, w), std::clamp<int64_t>(touched.Y0, 0, h),
             std::clamp<int64_t>(touched.X1, 0, w), std::clamp<int64_t>(touched.Y1, 0, h)};
  if (touched.X0 >= touched.X1 || touched.Y0 >= touched.Y1) touched = {};
  std::lock_guard l(sparesLock);
  auto& list = spares();
  if (list.size() >= kMaxSpares) return;  // `pix` is freed on return
  // Growing the list can throw, which would end the process in a noexcept function. Losing a spare
  // merely costs the next canvas a full clear.
  try {
    list.push_back({std::move(pix), width, height, background, touched, bytesPerPixel});
  } catch (...) {
  }
}

void Canvas::ReleaseRecycled() noexcept {
  // Declared outside the locked block so that the buffers are freed after the lock is released.
  std::vector<Spare> list;
  {
    std::lock_guard l(sparesLock);
    list.swap(spares());
  }
}

void Canvas::touch(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  x0 = std::max<int64_t>(x0 - 1, 0);
  y0 = std::max<int64_t>(y0 - 1, 0);
  // One pixel turns the inclusive end into an exclusive one and the other is slack: columns 10 to
  // 12 become the half-open range 9 to 14.
  x1 = std::min<int64_t>(x1 + 2, width_);
  y1 = std::min<int64_t>(y1 + 2, height_);
  if (x0 >= x1 || y0 >= y1) return;
  // An empty box is replaced, not merged, because its corners would otherwise stretch the result
  // towards them.
  if (touched_.X0 >= touched_.X1 || touched_.Y0 >= touched_.Y1) {
    touched_ = {x0, y0, x1, y1};
    return;
  }
  touched_ = {std::min(touched_.X0, x0), std::min(touched_.Y0, y0), std::max(touched_.X1, x1),
              std::max(touched_.Y1, y1)};
}

void Canvas::Widen(int64_t by) {
  if (touched_.X0 >= touched_.X1 || touched_.Y0 >= touched_.Y1) return;
  // The - 1 turns the exclusive end back into the inclusive one touch takes. touch adds its own
  // slack, so columns 10 to 20 widened by 2 become 7 to 23.
  touch(touched_.X0 - by, touched_.Y0 - by, touched_.X1 - 1 + by, touched_.Y1 - 1 + by);
}

Color Canvas::At(int64_t x, int64_t y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  const size_t i = size_t(y) * size_t(width_) + size_t(x);
  if (coverage_) {
    // One entry of the palette, without building all 256.
    const uint8_t v = pix_[i];
    // Must agree with CoveragePalette, which gives the same colours when the plane is written.
    auto mix = [v](uint8_t f, uint8_t b) { return f == b ? f : f == 255 ? v : uint8_t(255 - v); };
    return {mix(fill_.R, blank_.R), mix(fill_.G, blank_.G), mix(fill_.B, blank_.B), 255};
  }
  const uint8_t* p = &pix_[4 * i];
  return {p[0], p[1], p[2], p[3]};
}

void Canvas::FillPath(std::span<const poly::Point> points, Color fill, double lineWidth,
                      Color stroke) {
  if (points.empty() || pix_.empty()) return;
  // One NaN or infinite coordinate rejects the whole path before anything is drawn or touched.
  for (const auto& p : points) {
    if (!std::isfinite(p.X) || !std::isfinite(p.Y)) return;
  }
  if (coverage_) {
    fillPath<CoverageFormat>(points, agg::gray8(coverageOf(fill)), lineWidth,
                             agg::gray8(coverageOf(stroke)), 1);
  } else {
    fillPath<RgbaFormat>(points, agg::rgba8(fill.R, fill.G, fill.B, fill.A), lineWidth,
                         agg::rgba8(stroke.R, stroke.G, stroke.B, stroke.A), 4);
  }
}

template <typename PixFmt, typename Colour>
void Canvas::fillPath(std::span<const poly::Point> points, Colour fill, double lineWidth,
                      Colour stroke, int bytesPerPixel) {
  agg::rendering_buffer rbuf(pix_.data(), unsigned(width_), unsigned(height_),
                             width_ * bytesPerPixel);
  PixFmt pf(rbuf);
  agg::renderer_base<PixFmt> rb(pf);
  // Clipping in double precision keeps far-off or huge coordinates from overflowing AGG's
  // 24.8 fixed point.
  agg::rasterizer_scanline_aa<agg::rasterizer_sl_clip_dbl> ras;
  // The box is a pixel larger than the image on each side, so edges that clipping moves onto its
  // border fall outside the visible pixels.
  ras.clip_box(-1, -1, width_ + 1, height_ + 1);
  // Packed scanlines turn fully covered runs into solid spans: interior pixels are copied.
  agg::scanline_p8 sl;

  agg::path_storage path;
  path.move_to(points[0].X, points[0].Y);
  for (size_t i = 1; i < points.size(); ++i) path.line_to(points[i].X, points[i].Y);
  path.close_polygon();

  ras.filling_rule(agg::fill_even_odd);
  ras.add_path(path);
  // With no cells to draw, AGG reports a minimum above its maximum, which must not reach touch as
  // a range.
  if (ras.min_x() <= ras.max_x()) touch(ras.min_x(), ras.min_y(), ras.max_x(), ras.max_y());
  agg::render_scanlines_aa_solid(ras, sl, rb, fill);

  if (lineWidth > 0) {
    agg::conv_stroke<agg::path_storage> outline(path);
    outline.width(lineWidth);
    outline.line_join(agg::round_join);
    // Without the reset the fill's cells would be drawn again in the stroke colour.
    ras.reset();
    // A stroke's outline can overlap itself at joins and tight corners; even-odd would leave holes
    // there.
    ras.filling_rule(agg::fill_non_zero);
    ras.add_path(outline);
    if (ras.min_x() <= ras.max_x()) touch(ras.min_x(), ras.min_y(), ras.max_x(), ras.max_y());
    agg::render_scanlines_aa_solid(ras, sl, rb, stroke);
  }
}

void Canvas::Line(int64_t x0, int64_t y0, int64_t x1, int64_t y1, Color c) {
  // Clip to the image (one pixel of slack) first so that far-off endpoints cost nothing.
  double t0 = 0, t1 = 1;
  const double fx = double(x0), fy = double(y0), ddx = double(x1 - x0), ddy = double(y1 - y0);
  const double p[4] = {-ddx, ddx, -ddy, ddy};
  // The limits are -1 to width_ and -1 to height_. On an image 120 wide, the line (-40, 20) to
  // (200, 21) keeps t from 39/240 to 160/240.
  const double q[4] = {fx + 1, double(width_) - fx, fy + 1, double(height_) - fy};
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0) {
      // The line runs parallel to this border and lies beyond it.
      if (q[i] < 0) return;
      continue;
    }
    const double r = q[i] / p[i];
    if (p[i] < 0)
      t0 = std::max(t0, r);
    else
      t1 = std::min(t1, r);
  }
  if (t0 > t1) return;
  // An endpoint that needs no clipping keeps its exact integers. Both ends are computed from the
  // original start and deltas, so moving the first does not shift the second.
  if (t0 > 0) {
    x0 = int64_t(fx + t0 * ddx);
    y0 = int64_t(fy + t0 * ddy);
  }
  if (t1 < 1) {
    x1 = int64_t(fx + t1 * ddx);
    y1 = int64_t(fy + t1 * ddy);
  }

  touch(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1));
  const uint8_t value = coverageOf(c);
  const int64_t dx = std::llabs(x1 - x0), dy = -std::llabs(y1 - y0);
  const int64_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int64_t err = dx + dy;
  for (;;) {
    // Still needed after clipping, whose slack lets through -1 and width_ or height_.
    if (x0 >= 0 && y0 >= 0 && x0 < width_ && y0 < height_) {
      const size_t i = size_t(y0) * size_t(width_) + size_t(x0);
      if (coverage_) {
        pix_[i] = value;
      } else {
        std::memcpy(&pix_[4 * i], &c, 4);
      }
    }
    if (x0 == x1 && y0 == y1) return;
    // Taken once for both tests, so a step can move in x and y together. From (0, 0) to (3, 1) the
    // pixels are (0, 0), (1, 0), (2, 1), (3, 1).
    const int64_t e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

}  // namespace layer
