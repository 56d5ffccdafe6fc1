// The render engine of one slice job: computes every layer's height, slices the layer from the
// height-sorted triangle table and renders it on a task of its own, at most processors + 1 tasks
// at once (balance), with inter-layer anti-aliasing, the overhang guard, progress, pause and kill.
//
// How a job driver uses it:
//   auto engine = renderer::Engine::New(options);      // options outlive the engine
//   reader.Parse(...) fills engine->Tris(); Finalized; SortByZ   (the reader contract)
//   distortion::Calc(...)                              // the driver prepares the correction
//   auto [ok, layers] = engine->SliceFile("STL", info); // returns once every task started
//   engine->Gate().Wait();                              // every task of this job has ended
//   engine->Finish();                                   // overhang layers, buffers released
// The engine must outlive its render tasks: drop it only after Gate().Wait().
// Readers that produce their own contours (SVG, SLC, nslice) instead call NewLayer, fill the
// drawer and hand it to Submit, which renders it on a task admitted by this job's worker gate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/img/pixels.hpp"
#include "app/slicer/format/format.hpp"
#include "app/slicer/mesh/mesh.hpp"
#include "app/slicer/renderer/aa/aa.hpp"
#include "app/slicer/renderer/balance/balance.hpp"
#include "app/slicer/renderer/guard/guard.hpp"
#include "app/slicer/renderer/layer/drawer.hpp"
#include "app/slicer/renderer/progress.hpp"
#include "app/status/status.hpp"

namespace renderer {

// Where a hatched job's finished layers go instead of their files (see infill::Handoff).
struct LayerSink {
  // As layer::Settings::TakeLayer: takes a layer's image, or declines it (false).
  std::function<bool(int64_t layerID, const img::Pixels& pixels,
                     const std::optional<png::Box>& content)>
      Take;
  // Layer layerID's task has ended, or the layer will not be started (below StartLayer).
  std::function<void(int64_t layerID)> Ended;
  // Blocks until layer layerID may start; called before its task is admitted.
  std::function<void(int64_t layerID)> Throttle;
};

class Engine {
 public:
  // An engine over `options`, which must outlive it. With ExportType 1 it first opens the vector
  // layer archive at ExportPath into options.DFile; that failure is the error.
  [[nodiscard]] static status::Result<std::shared_ptr<Engine>> New(format::Options& options);
  explicit Engine(format::Options& options) : mesh_(options) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Sends the layers to `sink` instead of their files; before SliceFile.
  void SetLayerSink(LayerSink sink) { sink_ = std::move(sink); }

  // Running = true and the file type (also the module name of the engine's log lines).
  void Start(const std::string& fileType);

  // Slices and renders the loaded, sorted mesh. `info` is the reader's information pass, run
  // when Options.Boundary is missing or empty. Runs the adaptive layer heights, sizes the area
  // table, creates the anti-aliasing state and the guard, and starts one render task per layer.
  // Returns (ok, layer count) once every task has been started, not finished: false when the job
  // was killed. Running is false again on return.
  std::pair<bool, int64_t> SliceFile(const std::string& fileType,
                                     const std::function<void()>& info);

  // Starts the render task of every layer from max(StartLayer, 1) to the last, in order.
  // Returns (count, true), or (first layer not started, false) after a kill.
  std::pair<int64_t, bool> RenderLayers();

  // Waits while paused, moves the triangle window to zLevel, admits a task through the worker
  // gate (may block) and starts the layer's task: slice, record a fault, render, guard.
  // Returns the window for the next layer.
  std::pair<uint32_t, uint32_t> RenderLayer(int64_t layerID, float zLevel, uint32_t startTri,
                                            uint32_t endTri);

  // A drawer for layer layerID, writing OutputPath/<layerID>.png. Thread-safe.
  std::unique_ptr<layer::LayerDrawer> NewLayer(int64_t layerID);

  // Publishes the layer number, runs the drawer's whole pipeline with the job's anti-aliasing
  // state and hands back the final pixels (empty when no image was made).
  img::Pixels Render(layer::LayerDrawer& drawer);
  // The same for polygon lists stored already transformed: rasterise and save only.
  void Rasterize(layer::LayerDrawer& drawer);

  // For readers that fill drawers themselves (SVG, SLC, nslice): waits while the job is paused,
  // admits a task through the worker gate (may block) and renders the drawer on it, with Render,
  // or with Rasterize when `stored` (polygons already transformed). A fault of the task is logged
  // and the layer recorded as faulty.
  void Submit(std::unique_ptr<layer::LayerDrawer> drawer, bool stored);
  // A layer such a reader read but does not render (below StartLayer).
  void Skip(int64_t layerID);

  // Fills Options.DynamicThickness from the mesh when AdaptSlicing is on (else empties it).
  void AdaptiveSlicing();

  // Running = false; closes the engine's open file, if any.
  void Done();

  // The job's worker gate: every task of the job (render tasks, the preview, hollowing writes)
  // is admitted through it, and the driver waits on it. Shared so detached tasks keep it.
  balance::Group& Gate() { return *gate_; }
  std::shared_ptr<balance::Group> SharedGate() { return gate_; }

  // After every render task has ended (Gate().Wait()): stores the guard's overhang layers in
  // Options.OverhangLayers and returns idle screen buffers to the system.
  void Finish();

  format::Options& Options() const { return mesh_.Options(); }
  slice::Tris& Tris() { return mesh_.Tris; }
  const slice::Tris& Tris() const { return mesh_.Tris; }
  mesh::Mesh& Mesh() { return mesh_; }

  std::string FileType;
  std::shared_ptr<std::ifstream> file;  // closed by Done

 private:
  void renderTask(int64_t layerID, float zLevel, uint32_t startTri, uint32_t endTri);
  void prepare();  // drawer settings, anti-aliasing state and guard for LayerCount layers
  const layer::Settings& settings();
  // Whether this job's render tasks take a screen ticket: coverage layers that never wait for a
  // neighbour.
  bool takesTicket();

  std::unique_ptr<aa::AntiAlias> aa_;
  std::unique_ptr<guard::Guard> guard_;
  std::mutex settingsLock_;
  std::unique_ptr<layer::Settings> settings_;
  LayerSink sink_;
  std::shared_ptr<balance::Group> gate_ = std::make_shared<balance::Group>();
  mesh::Mesh mesh_;
};

}  // namespace renderer
