// The scanline walk of one triangle: edge functions stepped per pixel, a per-row start offset,
// early depth rejection before the fragment stage, and the locked write.
#include <algorithm>
#include <cmath>

#include "app/threed/preview/gl/gl.hpp"

namespace gl {

namespace {

double edge(const tri::Vertex& a, const tri::Vertex& b, double cx, double cy) {
  return (double(b.X) - cx) * (double(a.Y) - cy) - (double(b.Y) - cy) * (double(a.X) - cx);
}

// "Over" in 16-bit integer arithmetic on non-premultiplied 8-bit pixels.
void blend(uint8_t* dst, const std::array<uint8_t, 4>& src) {
  const uint64_t sa = uint64_t(src[3]) * 257;
  for (int k = 0; k < 3; ++k) {
    const uint64_t sc = uint64_t(src[k]) * 257 * src[3] / 255;
    dst[k] = uint8_t((uint64_t(dst[k]) * (65535 - sa) * 257 / 65535 + sc) >> 8);
  }
  dst[3] = uint8_t((sa + uint64_t(dst[3]) * (65535 - sa) * 257 / 65535) >> 8);
}

}  // namespace

void Context::writePixel(int64_t i, Color colour) {
  const auto rgba = colour.NRGBA();
  uint8_t* dst = &ColorBuffer[size_t(i) * 4];
  if (AlphaBlend && colour.A < 1) {
    blend(dst, rgba);
  } else {
    std::copy(rgba.begin(), rgba.end(), dst);
  }
}

RasterizeInfo Context::rasterize(const tri::VectorW c[3], const tri::Vertex s[3],
                                 const tri::Vertex p[3], tri::Vertex normal) {
  RasterizeInfo info;
  if (IsTerminated() || Width <= 0 || Height <= 0) return info;
  // The box is clamped to the image: a pixel past the right edge would otherwise land on the
  // next row's first pixel, which only the linear index bound would not catch.
  const double minX = std::min({s[0].X, s[1].X, s[2].X}), maxX = std::max({s[0].X, s[1].X, s[2].X});
  const double minY = std::min({s[0].Y, s[1].Y, s[2].Y}), maxY = std::max({s[0].Y, s[1].Y, s[2].Y});
  if (!(maxX >= 0 && maxY >= 0 && minX <= Width && minY <= Height)) return info;
  const int x0 = std::max(0, int(std::floor(minX))), x1 = std::min(Width - 1, int(std::ceil(maxX)));
  const int y0 = std::max(0, int(std::floor(minY))),
            y1 = std::min(Height - 1, int(std::ceil(maxY)));

  double area = edge(s[0], s[1], s[2].X, s[2].Y);
  if (!(std::fabs(area) > 0) || !std::isfinite(area)) return info;
  // The walk below assumes inside means all edge values >= 0; a triangle of the other
  // orientation is walked with every edge value and step negated, which covers the same pixels.
  const double sign = area < 0 ? -1 : 1;
  const double ra = 1 / (area * sign);
  const double px = x0 + 0.5, py = y0 + 0.5;
  double w0r = sign * edge(s[1], s[2], px, py);
  double w1r = sign * edge(s[2], s[0], px, py);
  double w2r = sign * edge(s[0], s[1], px, py);
  const double ax0 = sign * (double(s[2].Y) - s[1].Y), ax1 = sign * (double(s[0].Y) - s[2].Y),
               ax2 = sign * (double(s[1].Y) - s[0].Y);
  const double by0 = sign * (double(s[1].X) - s[2].X), by1 = sign * (double(s[2].X) - s[0].X),
               by2 = sign * (double(s[0].X) - s[1].X);
  const double rw0 = 1 / double(c[0].W), rw1 = 1 / double(c[1].W), rw2 = 1 / double(c[2].W);
  const gl::Shader& shader = *Shader;

  for (int y = y0; y <= y1; ++y, w0r += by0, w1r += by1, w2r += by2) {
    // Start offset: pixels before every negative edge value has turned non-negative are
    // outside; an edge that is negative and does not grow to the right rules out the row.
    double d = 0;
    bool empty = false;
    auto offset = [&](double w, double step) {
      if (w >= 0) return;
      if (step > 0) {
        d = std::max(d, -w / step);
      } else {
        empty = true;
      }
    };
    offset(w0r, ax0);
    offset(w1r, ax1);
    offset(w2r, ax2);
    if (empty || d > x1 - x0) continue;
    const int skip = int(d);
    double w0 = w0r + ax0 * skip, w1 = w1r + ax1 * skip, w2 = w2r + ax2 * skip;
    bool wasInside = false;
    for (int x = x0 + skip; x <= x1; ++x, w0 += ax0, w1 += ax1, w2 += ax2) {
      const double b0 = w0 * ra, b1 = w1 * ra, b2 = w2 * ra;
      if (b0 < 0 || b1 < 0 || b2 < 0) {
        if (wasInside) break;
        continue;
      }
      wasInside = true;
      const int64_t i = int64_t(y) * Width + x;
      const float z = float(b0 * s[0].Z + b1 * s[1].Z + b2 * s[2].Z);
      const float bz = z + DepthBias;
      std::mutex& lock = locks[(x + y) & 255];
      float stored;
      {
        std::lock_guard guard(lock);
        stored = DepthBuffer[size_t(i)];
      }
      ++info.TotalPixels;
      if (ReadDepth && bz > stored) continue;
      double q0 = b0 * rw0, q1 = b1 * rw1, q2 = b2 * rw2;
      const double qs = q0 + q1 + q2;
      q0 /= qs, q1 /= qs, q2 /= qs;
      const tri::Vertex position{float(q0 * p[0].X + q1 * p[1].X + q2 * p[2].X),
                                 float(q0 * p[0].Y + q1 * p[1].Y + q2 * p[2].Y),
                                 float(q0 * p[0].Z + q1 * p[1].Z + q2 * p[2].Z)};
      const Color colour = shader.Fragment(position, normal);
      if (colour == Discard) continue;
      std::lock_guard guard(lock);
      if (bz <= DepthBuffer[size_t(i)] || !ReadDepth) {
        if (WriteDepth) DepthBuffer[size_t(i)] = z;
        if (WriteColor) writePixel(i, colour);
        ++info.UpdatedPixels;
      }
    }
  }
  return info;
}

}  // namespace gl
