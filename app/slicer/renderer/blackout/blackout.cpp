/*
 * Fills an RGBA buffer with a blank colour and rasterizes round-capped segments straight into it
 * with AGG, whose objects are rebuilt on each call, so strokes share only the image itself.
 */
#include "app/slicer/renderer/blackout/blackout.hpp"

#include <agg_conv_stroke.h>
#include <agg_path_storage.h>
#include <agg_pixfmt_rgba.h>
#include <agg_rasterizer_scanline_aa.h>
#include <agg_renderer_base.h>
#include <agg_renderer_scanline.h>
#include <agg_rendering_buffer.h>
#include <agg_scanline_p.h>

#include <algorithm>

namespace blackout {

Image NewColor(int width, int height, Color fill, Color blank) {
  Image im;
  im.Width = std::max(width, 0);
  im.Height = std::max(height, 0);
  im.Dest = img::Pixels(size_t(im.Width) * size_t(im.Height) * 4);
  uint8_t* p = im.Dest.data();
  for (size_t i = 0, n = size_t(im.Width) * size_t(im.Height); i < n; ++i, p += 4) {
    p[0] = blank.R, p[1] = blank.G, p[2] = blank.B, p[3] = blank.A;
  }
  // The alpha of `fill` is dropped: {200, 100, 50, 7} strokes as {200, 100, 50, 255}.
  im.Stroke = {fill.R, fill.G, fill.B, 255};
  return im;
}

void Image::Line(double size, double x0, double y0, double x1, double y1) {
  // Negated so that a NaN size returns too.
  if (!(size > 0) || Width == 0 || Height == 0) return;
  using PixFmt = agg::pixfmt_rgba32_plain;
  // Wraps Dest without copying; the positive stride puts y = 0 in the top row.
  agg::rendering_buffer rbuf(Dest.data(), unsigned(Width), unsigned(Height), Width * 4);
  PixFmt pf(rbuf);
  agg::renderer_base<PixFmt> rb(pf);
  agg::path_storage path;
  path.move_to(x0, y0);
  path.line_to(x1, y1);
  agg::conv_stroke<agg::path_storage> stroke(path);
  stroke.width(size);
  stroke.line_cap(agg::round_cap);
  agg::rasterizer_scanline_aa<agg::rasterizer_sl_clip_dbl> ras;
  // Clips in doubles before converting to fixed point, so far-off endpoints do not overflow it.
  ras.clip_box(0, 0, Width, Height);
  ras.add_path(stroke);
  agg::scanline_p8 sl;
  agg::render_scanlines_aa_solid(ras, sl, rb, agg::rgba8(Stroke.R, Stroke.G, Stroke.B, Stroke.A));
}

}  // namespace blackout
