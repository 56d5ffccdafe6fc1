#include "app/slicer/renderer/engine.hpp"

#include <algorithm>
#include <exception>
#include <semaphore>
#include <thread>

#include "app/compress/compress.hpp"
#include "app/img/pixels.hpp"
#include "app/mlog/mlog.hpp"
#include "app/slicer/renderer/adaptive/adaptive.hpp"
#include "app/slicer/renderer/layer/options.hpp"
#include "app/syserror/syserror.hpp"

namespace renderer {

namespace {

// Layers being drawn on screen-sized images at once, over every job of the process. Each holds
// an image until it is written and offered for reuse, so this bounds the drawing memory whatever
// the number of processors. Only coverage jobs whose layers never wait for a neighbour (no
// inter-layer anti-aliasing) take a ticket, so a holder always finishes.
constexpr int kScreensInFlight = 3;
std::counting_semaphore<kScreensInFlight> screens(kScreensInFlight);

class ScreenTicket {
 public:
  explicit ScreenTicket(bool take) : taken_(take) {
    if (taken_) screens.acquire();
  }
  ~ScreenTicket() {
    if (taken_) screens.release();
  }
  ScreenTicket(const ScreenTicket&) = delete;
  ScreenTicket& operator=(const ScreenTicket&) = delete;

 private:
  bool taken_;
};

}  // namespace

status::Result<std::shared_ptr<Engine>> Engine::New(format::Options& options) {
  if (options.ExportType == 1) {
    auto storage = compress::Storage::NewStorage(options.ExportPath);
    if (!storage) return std::unexpected(storage.error());
    options.DFile = *storage;
  }
  return std::make_shared<Engine>(options);
}

void Engine::Start(const std::string& fileType) {
  format::Options& o = Options();
  o.Running = true;
  FileType = fileType;
  if (o.SliceFromZero) {
    mlog::Add(fileType, mlog::Notice, "Slicing file from zero not from minimum Z height.");
  }
}

std::pair<bool, int64_t> Engine::SliceFile(const std::string& fileType,
                                           const std::function<void()>& info) {
  format::Options& o = Options();
  Start(fileType);
  if (!o.Boundary || !(o.Boundary->Zmax > o.Boundary->Zmin)) {
    mlog::Add(fileType, mlog::Notice, "Boundary backward compatibility being used.");
    if (info) info();
  }
  if (auto packed = o.PackMultiCure(); !packed) {
    mlog::Add(fileType, mlog::Warning, "Multi-cure layout failed", packed.error());
  }
  if (o.IsKilled()) {
    Done();
    return {false, o.LayerCount};
  }
  AdaptiveSlicing();
  o.UpdateLayerCount();
  prepare();
  auto [count, ok] = RenderLayers();
  Done();
  return {ok, count};
}

void Engine::prepare() {
  format::Options& o = Options();
  // The area table gets one entry per layer; its entries are empty until the tasks fill them,
  // so a layer count changed by adaptive heights can still resize it here.
  if (o.Area && o.LayerCount >= 0 && o.Area->Layers.size() != size_t(o.LayerCount)) {
    o.Area->Layers.resize(size_t(o.LayerCount));
  }
  {
    std::lock_guard lock(settingsLock_);
    settings_ = std::make_unique<layer::Settings>(layer::FromOptions(o));
    settings_->TakeLayer = sink_.Take;
  }
  const int layers = static_cast<int>(std::clamp<int64_t>(o.LayerCount, 0, INT32_MAX));
  const int first = static_cast<int>(std::clamp<int64_t>(o.StartLayer, 1, INT32_MAX));
  const int w = static_cast<int>(std::clamp<int64_t>(o.PWidth, 0, INT32_MAX));
  const int h = static_cast<int>(std::clamp<int64_t>(o.PHeight, 0, INT32_MAX));
  const uint8_t b = o.FillColor.B;
  auto killed = [&o] { return o.IsKilled(); };
  aa_ = std::make_unique<aa::AntiAlias>(w, h, layers, 2, b, uint8_t(b / 6 * 5), killed, first);
  // The newest drawn layer waits for the next one to be drawn before it can go on: one more task
  // keeps the processors busy.
  gate_->SetWaiters(o.AntiAlias3D != 0 ? 1 : 0);
  guard_ = std::make_unique<guard::Guard>(w, h, layers, 2, b, o.XRes, killed, first);
}

std::pair<int64_t, bool> Engine::RenderLayers() {
  format::Options& o = Options();
  mlog::Add(FileType, mlog::Notice, "Rendering Layers");
  auto count = o.CountLayers();
  if (!count) {
    mlog::Add(FileType, mlog::Error, count.error());
    return {0, false};
  }
  uint32_t start = 0, end = 0;
  for (int64_t i = 1; i <= *count; ++i) {
    if (o.IsKilled()) return {i, false};
    if (i < o.StartLayer) {
      if (sink_.Ended) sink_.Ended(i);
      continue;
    }
    if (sink_.Throttle) sink_.Throttle(i);
    auto z = o.LayerToZ(i);
    if (!z) {
      mlog::Add(FileType, mlog::Error, z.error());
      return {i, false};
    }
    std::tie(start, end) = RenderLayer(i, *z, start, end);
  }
  return {*count, true};
}

std::pair<uint32_t, uint32_t> Engine::RenderLayer(int64_t layerID, float zLevel, uint32_t startTri,
                                                  uint32_t endTri) {
  format::Options& o = Options();
  o.PauseEnforce();
  std::tie(startTri, endTri) = Tris().SameHeight(zLevel, startTri, endTri);
  gate_->Add();
  try {
    std::thread([this, layerID, zLevel, startTri, endTri] {
      renderTask(layerID, zLevel, startTri, endTri);
    }).detach();
  } catch (const std::exception& e) {
    // Without its task the layer's neighbours would wait for it forever: end the job.
    mlog::Add("Engine", mlog::Error, "Cannot start render task", layerID, syserror::Describe(e));
    o.KillKey = true;
    gate_->Remove();
  }
  return {startTri, endTri};
}

void Engine::renderTask(int64_t layerID, float zLevel, uint32_t startTri, uint32_t endTri) {
  format::Options& o = Options();
  try {
    std::unique_ptr<layer::LayerDrawer> drawer = NewLayer(layerID);
    layer::LayerDrawer& d = *drawer;
    const bool clean =
        Tris().SliceLayer([&d](const point::Points& p, bool filled) { d.SegmentDraw(p, filled); },
                          layerID, zLevel, startTri, endTri);
    if (!clean) o.AddFaulty(layerID);
    ScreenTicket ticket(takesTicket());
    img::Pixels pixels = Render(d);
    const std::optional<png::Box> content = d.Content();
    const int width = d.Dest.Width(), height = d.Dest.Height(), bpp = d.Dest.BytesPerPixel();
    const png::Palette* colours = d.Colours();       // the job's, outliving the drawer
    const std::span<const uint8_t> mask = d.Mask();  // the job's too
    drawer.reset();
    const layer::Color blank = settings().BlankColor;
    if (guard_)
      guard_->Validate(static_cast<int>(layerID), pixels, content, blank.R, colours, mask);
    // Mostly background: the next layer's canvas only needs this one's drawn box cleared.
    if (content) layer::Canvas::Recycle(std::move(pixels), width, height, blank, *content, bpp);
  } catch (const std::exception& e) {
    // A task that dies before its anti-aliasing hand-over leaves its neighbours waiting until
    // the kill flag is set, so a fault here ends the job.
    mlog::Add("Engine", mlog::Error, "Render task failed on layer", layerID, syserror::Describe(e));
    o.AddFaulty(layerID);
    o.KillKey = true;
  }
  if (sink_.Ended) sink_.Ended(layerID);
  gate_->Remove();
}

bool Engine::takesTicket() {
  const layer::Settings& s = settings();
  return s.Coverage.has_value() && s.AntiAlias3D == 0;
}

const layer::Settings& Engine::settings() {
  std::lock_guard lock(settingsLock_);
  if (!settings_) {
    settings_ = std::make_unique<layer::Settings>(layer::FromOptions(Options()));
    settings_->TakeLayer = sink_.Take;
  }
  return *settings_;
}

std::unique_ptr<layer::LayerDrawer> Engine::NewLayer(int64_t layerID) {
  return std::make_unique<layer::LayerDrawer>(settings(), layerID);
}

img::Pixels Engine::Render(layer::LayerDrawer& drawer) {
  SetLayerNumber(drawer.LayerID);
  drawer.Render(aa_.get());
  // Screen buffers come from img's reuse pool, so no forced reclamation after even layers.
  return std::move(drawer.Pixels());
}

void Engine::Rasterize(layer::LayerDrawer& drawer) {
  SetLayerNumber(drawer.LayerID);
  drawer.RasterizeSave(nullptr);
}

void Engine::Submit(std::unique_ptr<layer::LayerDrawer> drawer, bool stored) {
  format::Options& o = Options();
  const int64_t layerID = drawer->LayerID;
  if (sink_.Throttle) sink_.Throttle(layerID);
  o.PauseEnforce();
  gate_->Add();
  std::shared_ptr<layer::LayerDrawer> d(std::move(drawer));
  auto task = [this, d, stored, layerID] {
    try {
      ScreenTicket ticket(takesTicket());
      img::Pixels pixels;
      if (stored) {
        Rasterize(*d);
        pixels = std::move(d->Pixels());
      } else {
        pixels = Render(*d);
      }
      // As for sliced layers: the next layer's canvas only needs this one's drawn box cleared.
      const std::optional<png::Box> content = d->Content();
      if (content) {
        layer::Canvas::Recycle(std::move(pixels), d->Dest.Width(), d->Dest.Height(),
                               settings().BlankColor, *content, d->Dest.BytesPerPixel());
      }
    } catch (const std::exception& e) {
      mlog::Add("Engine", mlog::Error, "Render task failed on layer", layerID,
                syserror::Describe(e));
      Options().AddFaulty(layerID);
    }
    if (sink_.Ended) sink_.Ended(layerID);
    gate_->Remove();
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::exception& e) {
    mlog::Add("Engine", mlog::Error, "Cannot start render task", layerID, syserror::Describe(e));
    o.KillKey = true;
    if (sink_.Ended) sink_.Ended(layerID);
    gate_->Remove();
  }
}

void Engine::Skip(int64_t layerID) {
  if (sink_.Ended) sink_.Ended(layerID);
}

void Engine::Done() {
  Options().Running = false;
  if (file) {
    file->close();
    file.reset();
  }
  mlog::Add("Engine", mlog::Debug, "Sliced");
}

void Engine::Finish() {
  if (guard_) {
    const std::vector<int> faulty = guard_->Faulty();
    Options().OverhangLayers.assign(faulty.begin(), faulty.end());
  }
  layer::Canvas::ReleaseRecycled();
  img::PoolRelease();
}

void Engine::AdaptiveSlicing() { adaptive::AdaptiveSlicing(Tris(), Options(), FileType); }

}  // namespace renderer
