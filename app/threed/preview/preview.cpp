#include "app/threed/preview/preview.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "app/mlog/mlog.hpp"
#include "app/outfile/outfile.hpp"
#include "app/png/encode.hpp"
#include "app/syserror/syserror.hpp"
#include "app/threed/preview/scale.hpp"

namespace preview {

namespace {

std::mutex settingsMutex;
Settings settings;
// Camera settings and the termination flag are process-wide: one rendering at a time.
std::mutex renderMutex;

// The largest supersampled image (4 colour + 4 depth bytes a pixel: 128 MiB). The default
// 200 x 100 preview keeps its factor of 16; a printer asking for 800 x 500 gets a factor of 4
// (still 16 samples a pixel) instead of drawing 100 million pixels for a thumbnail.
constexpr int64_t maxPixels = int64_t(1) << 24;

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 exclusive
};

// The box of pixels with non-zero alpha, without its last row and column (the crop keeps the
// first visible and cuts at the last one). Empty when nothing or a single line is visible.
Rect cropRect(const gl::Context& ctx) {
  const int w = ctx.Width, h = ctx.Height;
  const uint8_t* pix = ctx.ColorBuffer.data();
  auto rowVisible = [&](int y) {
    const uint8_t* row = pix + size_t(y) * w * 4;
    for (int x = 0; x < w; ++x)
      if (row[x * 4 + 3]) return true;
    return false;
  };
  int top = 0, bottom = 0;
  for (int y = 0; y < h; ++y)
    if (rowVisible(y)) {
      top = y;
      break;
    }
  for (int y = h - 1; y >= 0; --y)
    if (rowVisible(y)) {
      bottom = y;
      break;
    }
  // Columns only within the visible rows: the rest of the image is known to be empty.
  int left = w, right = -1;
  for (int y = std::min(top, bottom); y <= std::max(top, bottom); ++y) {
    const uint8_t* row = pix + size_t(y) * w * 4;
    for (int x = 0; x < left; ++x)
      if (row[x * 4 + 3]) {
        left = x;
        break;
      }
    for (int x = w - 1; x > right; --x)
      if (row[x * 4 + 3]) {
        right = x;
        break;
      }
  }
  if (right < 0) left = right = 0;
  return {std::min(left, right), std::min(top, bottom), std::max(left, right),
          std::max(top, bottom)};
}

// Set by a time-out for its own rendering; checked together with the rasteriser's flag, which
// the rendering itself clears when it starts.
using Cancel = std::atomic<bool>;

bool stopped(const Cancel* cancel) { return gl::IsTerminated() || (cancel && cancel->load()); }

status::Result<> writePng(const std::string& output, int w, int h, const std::vector<uint8_t>& pix,
                          const Cancel* cancel) {
  auto file = outfile::Replacing::Open(output);
  if (!file) return std::unexpected(file.error());
  struct Sink : png::Writer {
    explicit Sink(outfile::Replacing& f) : file(f) {}
    status::Result<> Write(std::span<const uint8_t> b) override {
      return file.Write({reinterpret_cast<const char*>(b.data()), b.size()});
    }
    outfile::Replacing& file;
  } sink(*file);
  // Dropped uncommitted (an error, or terminated meanwhile), the file leaves `output` as it was.
  STATUS_RETURN_IF_ERROR(png::Encoder{}.EncodeWithAlpha(sink, pix, w, h));
  if (stopped(cancel)) return status::Fail("terminated");
  return file->Commit();
}

status::Result<> render(const tri::Tris& tris, const tri::Box& box, const std::string& output,
                        const std::string& colour, Timings& timings, const Cancel* cancel) {
  gl::Terminate(false);
  if (stopped(cancel)) return status::Fail("terminated");
  Settings s;
  {
    std::lock_guard lock(settingsMutex);
    const tri::Vertex size = box.Size();
    const float f = std::max({size.X, size.Y, size.Z});
    if (!(f > 0) || !std::isfinite(f)) return status::Fail("empty model box");
    settings.Far = 8 * f;
    settings.Eye = {0, 6 * f, 3 * f};
    settings.Center = box.Min;
    s = settings;
  }
  int factor = s.Factor;
  while (factor > 1 && int64_t(s.Width) * s.Height * factor * factor > maxPixels) factor /= 2;
  if (int64_t(s.Width) * s.Height > maxPixels) return status::Fail("preview size too large");

  auto start = Clock::now();
  auto ctx = gl::Context::NewContext(s.Width * factor, s.Height * factor);
  auto shader = std::make_shared<gl::PhongShader>();
  shader->Matrix = tri::Perspective(s.Fovy, float(s.Width) / float(s.Height), s.Near, s.Far)
                       .Mul(tri::LookAt(s.Eye, s.Center, s.Up));
  shader->LightDirection = s.Light;
  shader->CameraPosition = s.Eye;
  shader->AmbientColor = s.Ambient;
  shader->DiffuseColor = s.Diffuse;
  shader->SpecularColor = s.Specular;
  shader->SpecularPower = s.SpecularPower;
  shader->ObjectColor = gl::HexColor(colour.empty() ? s.Color : colour);
  ctx->Shader = shader;
  ctx->DrawTriangles(tris);
  timings.Draw = since(start);
  if (stopped(cancel)) return status::Fail("terminated");

  start = Clock::now();
  const Rect r = cropRect(*ctx);
  timings.Crop = since(start);
  const int cw = r.x1 - r.x0, ch = r.y1 - r.y0;
  if (cw <= 0 || ch <= 0) return status::Fail("nothing visible");

  start = Clock::now();
  int ow, oh;
  if (float(cw) / float(ch) > float(s.Width) / float(s.Height)) {
    ow = s.Width;
    oh = std::max(1, int(std::lround(double(s.Width) * ch / cw)));
  } else {
    oh = s.Height;
    ow = std::max(1, int(std::lround(double(s.Height) * cw / ch)));
  }
  const uint8_t* src = ctx->ColorBuffer.data() + (size_t(r.y0) * ctx->Width + r.x0) * 4;
  // The linear kernel widened to the scale factor: each output pixel averages its supersampled
  // block, which is what smooths the edges.
  const std::vector<uint8_t> out = ScaleRGBA(src, cw, ch, size_t(ctx->Width) * 4, ow, oh);
  timings.Scale = since(start);
  ctx.reset();
  if (stopped(cancel)) return status::Fail("terminated");

  start = Clock::now();
  STATUS_RETURN_IF_ERROR(writePng(output, ow, oh, out, cancel));
  timings.Write = since(start);
  return {};
}

status::Result<> guardedRender(const tri::Tris& tris, const tri::Box& box,
                               const std::string& output, const std::string& colour,
                               Timings* timings, const Cancel* cancel) {
  std::lock_guard lock(renderMutex);
  Timings local;
  try {
    auto result = render(tris, box, output, colour, timings ? *timings : local, cancel);
    if (!result) mlog::Add("Preview", mlog::Warning, "3D preview not written:", result.error());
    return result;
  } catch (const std::exception& e) {
    mlog::Add("Preview", mlog::Error, "3D preview generator has been failed and terminated",
              syserror::Describe(e));
    return status::Fail("3D preview generator has been failed and terminated: " +
                        syserror::Describe(e));
  } catch (...) {
    mlog::Add("Preview", mlog::Error, "3D preview generator has been failed and terminated");
    return status::Fail("3D preview generator has been failed and terminated");
  }
}

}  // namespace

Settings CurrentSettings() {
  std::lock_guard lock(settingsMutex);
  return settings;
}

void SetSize(int width, int height) {
  if (width < 1 || height < 1) return;
  std::lock_guard lock(settingsMutex);
  settings.Width = width;
  settings.Height = height;
}

status::Result<> Render(const tri::Tris& tris, const tri::Box& box, const std::string& output,
                        const std::string& colour, Timings* timings) {
  return guardedRender(tris, box, output, colour, timings, nullptr);
}

bool RenderWithTimeout(int sec, const tri::Tris& tris, const tri::Box& box,
                       const std::string& output, const std::string& colour) {
  Cancel cancel{false};
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread task([&] {
    (void)guardedRender(tris, box, output, colour, nullptr, &cancel);
    done.set_value();
  });
  if (finished.wait_for(std::chrono::seconds(std::max(sec, 0))) == std::future_status::ready) {
    task.join();
    return true;
  }
  cancel = true;
  gl::Terminate(true);
  // Waiting for the task (it stops at its next triangle or phase) rather than a fixed pause
  // keeps the caller's triangle table alive for as long as the drawing reads it.
  task.join();
  return false;
}

}  // namespace preview
