#include "app/slicer/renderer/layer/canvas.hpp"

#include <agg_conv_stroke.h>
#include <agg_path_storage.h>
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

namespace layer {

namespace {
// Non-premultiplied RGBA: layer pixels are plain colours.
using PixFmt = agg::pixfmt_rgba32_plain;
using Renderer = agg::renderer_base<PixFmt>;
}  // namespace

Canvas::Canvas(int width, int height, Color background)
    : width_(width < 0 ? 0 : width),
      height_(height < 0 ? 0 : height),
      pix_(size_t(width_) * size_t(height_) * 4) {
  uint32_t word;
  std::memcpy(&word, &background, 4);
  uint32_t* p = reinterpret_cast<uint32_t*>(pix_.data());
  std::fill(p, p + size_t(width_) * size_t(height_), word);
}

Color Canvas::At(int64_t x, int64_t y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return {};
  const uint8_t* p = &pix_[4 * (size_t(y) * size_t(width_) + size_t(x))];
  return {p[0], p[1], p[2], p[3]};
}

void Canvas::FillPath(std::span<const poly::Point> points, Color fill, double lineWidth,
                      Color stroke) {
  if (points.empty() || pix_.empty()) return;
  for (const auto& p : points) {
    if (!std::isfinite(p.X) || !std::isfinite(p.Y)) return;
  }
  agg::rendering_buffer rbuf(pix_.data(), unsigned(width_), unsigned(height_), width_ * 4);
  PixFmt pf(rbuf);
  Renderer rb(pf);
  // Clipping in double precision keeps far-off or huge coordinates from overflowing AGG's
  // 24.8 fixed point.
  agg::rasterizer_scanline_aa<agg::rasterizer_sl_clip_dbl> ras;
  ras.clip_box(-1, -1, width_ + 1, height_ + 1);
  // Packed scanlines turn fully covered runs into solid spans: interior pixels are copied.
  agg::scanline_p8 sl;

  agg::path_storage path;
  path.move_to(points[0].X, points[0].Y);
  for (size_t i = 1; i < points.size(); ++i) path.line_to(points[i].X, points[i].Y);
  path.close_polygon();

  ras.filling_rule(agg::fill_even_odd);
  ras.add_path(path);
  agg::render_scanlines_aa_solid(ras, sl, rb, agg::rgba8(fill.R, fill.G, fill.B, fill.A));

  if (lineWidth > 0) {
    agg::conv_stroke<agg::path_storage> outline(path);
    outline.width(lineWidth);
    outline.line_join(agg::round_join);
    ras.reset();
    ras.filling_rule(agg::fill_non_zero);
    ras.add_path(outline);
    agg::render_scanlines_aa_solid(ras, sl, rb, agg::rgba8(stroke.R, stroke.G, stroke.B, stroke.A));
  }
}

void Canvas::Line(int64_t x0, int64_t y0, int64_t x1, int64_t y1, Color c) {
  // Clip to the image (one pixel of slack) first so that far-off endpoints cost nothing.
  double t0 = 0, t1 = 1;
  const double fx = double(x0), fy = double(y0), ddx = double(x1 - x0), ddy = double(y1 - y0);
  const double p[4] = {-ddx, ddx, -ddy, ddy};
  const double q[4] = {fx + 1, double(width_) - fx, fy + 1, double(height_) - fy};
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0) {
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
  if (t0 > 0) {
    x0 = int64_t(fx + t0 * ddx);
    y0 = int64_t(fy + t0 * ddy);
  }
  if (t1 < 1) {
    x1 = int64_t(fx + t1 * ddx);
    y1 = int64_t(fy + t1 * ddy);
  }

  const int64_t dx = std::llabs(x1 - x0), dy = -std::llabs(y1 - y0);
  const int64_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int64_t err = dx + dy;
  for (;;) {
    if (x0 >= 0 && y0 >= 0 && x0 < width_ && y0 < height_) {
      std::memcpy(&pix_[4 * (size_t(y0) * size_t(width_) + size_t(x0))], &c, 4);
    }
    if (x0 == x1 && y0 == y1) return;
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
