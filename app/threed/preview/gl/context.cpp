#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "app/threed/preview/gl/gl.hpp"

namespace gl {

namespace {

// Read once per triangle by every worker; an atomic gives the reader-writer semantics without a
// lock on the hot path.
std::atomic<bool> terminated{false};

}  // namespace

void Terminate(bool flag) { terminated.store(flag, std::memory_order_release); }
bool IsTerminated() { return terminated.load(std::memory_order_acquire); }

Context::Context(int width, int height)
    : Width(width),
      Height(height),
      ColorBuffer(size_t(width) * size_t(height) * 4, 0),
      DepthBuffer(size_t(width) * size_t(height), std::numeric_limits<float>::max()),
      BufferLen(int64_t(width) * int64_t(height)) {
  const float w = float(width), h = float(height);
  // clang-format off
  screenMatrix = {w / 2, 0,      0,   w / 2,
                  0,     -h / 2, 0,   h / 2,
                  0,     0,      0.5f, 0.5f,
                  0,     0,      0,   1};
  // clang-format on
}

std::unique_ptr<Context> Context::NewContext(int width, int height) {
  return std::unique_ptr<Context>(new Context(std::max(width, 0), std::max(height, 0)));
}

void Context::ClearDepthBufferWith(float value) {
  std::fill(DepthBuffer.begin(), DepthBuffer.end(), value);
}

RasterizeInfo Context::DrawTriangles(const tri::Tris& tris) {
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  const uint32_t count = tris.Len();
  std::vector<RasterizeInfo> reports(n);
  std::vector<std::thread> workers;
  for (unsigned k = 0; k < n; ++k) {
    if (IsTerminated()) break;
    workers.emplace_back([this, &tris, &reports, k, n, count] {
      RasterizeInfo sum;
      for (uint32_t i = k; i < count; i += n) {
        if (IsTerminated()) break;
        const auto t = tris.Tri(i);
        sum = sum.Add(DrawTriangle(t[0], t[1], t[2]));
      }
      reports[k] = sum;
    });
  }
  RasterizeInfo total;
  for (size_t k = 0; k < workers.size(); ++k) {
    workers[k].join();
    total = total.Add(reports[k]);
  }
  return total;
}

RasterizeInfo Context::DrawTriangle(tri::Vertex p0, tri::Vertex p1, tri::Vertex p2) {
  if (!Shader) return {};
  tri::Vertex p[3] = {p0, p1, p2};
  tri::VectorW c[3];
  tri::Vertex d[3];
  for (int k = 0; k < 3; ++k) {
    c[k] = Shader->Vertex(p[k]);
    if (c[k].Outside()) return {};
  }
  for (int k = 0; k < 3; ++k) d[k] = c[k].Vector().DivScalar(c[k].W);
  float a = (d[1].X - d[0].X) * (d[2].Y - d[0].Y) - (d[2].X - d[0].X) * (d[1].Y - d[0].Y);
  if (a >= 0) {
    // The model positions travel with their clip data so that every weight meets its own vertex.
    std::swap(c[0], c[2]);
    std::swap(d[0], d[2]);
    std::swap(p[0], p[2]);
  }
  if (Cull != CullNone) {
    if (Cull == CullFront) a = -a;
    if (FrontFace == FaceCW) a = -a;
    if (a <= 0) return {};
  }
  tri::Vertex s[3];
  for (int k = 0; k < 3; ++k) s[k] = d[k].Transform(screenMatrix);
  // The face normal keeps the order given: it must point out of the model whatever the swap.
  return rasterize(c, s, p, tri::NormalCalc(p0, p1, p2));
}

}  // namespace gl
