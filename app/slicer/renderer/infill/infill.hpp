// Hollowing of solid models after rendering: deep inside the solid, behind a wall of pixels and
// below / above a number of solid cap layers, each layer's pixels become a honeycomb or nothing.
// The step follows the renderer layer by layer, taking each layer from the render tasks in
// memory (Handoff) or from its file, and writes the corrections the renderer leaves to it when
// hatching is on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/img/pixels.hpp"
#include "app/slicer/format/format.hpp"
#include "app/slicer/renderer/balance/balance.hpp"
#include "app/slicer/renderer/corrections/corrections.hpp"
#include "app/slicer/renderer/infill/handoff.hpp"

namespace infill {

// The render engine's worker gate: Add blocks until a slot is free and takes it, Remove gives it
// back. Every layer written here holds one slot from before its reads until its write ends.
// Empty functions admit at once.
struct Gate {
  std::function<void()> Add;
  std::function<void()> Remove;
};

// The job's worker gate (the engine's balance::Group), so hatching and rendering share the
// processor budget and the job driver's Wait covers the writes. The gate is kept alive.
Gate EngineGate(std::shared_ptr<balance::Group> group);

// What the step needs of the job, copied from its Options.
struct Settings {
  std::string Dir;  // layer images: Dir/n.png
  int64_t PWidth = 0, PHeight = 0, LayerCount = 0;
  uint8_t Hatching = 0;  // 1 honeycomb, 2 hollow, other non-zero: no pattern
  int64_t HatchingOuterWall = 0, HatchingWall = 0, HatchingGap = 0;
  int64_t HatchingTopCap = 0, HatchingBottomCap = 0;
  format::RGBA FillColor, BlankColor;
  // The corrections the renderer leaves to this step (their mask must outlive Process).
  corrections::Settings Corrections;
  // Memory for layers read ahead of their turn (the top caps' counter runs ahead by
  // HatchingTopCap layers); beyond it such layers are read again from their files.
  size_t KeepBytes = size_t(256) << 20;
};

// Settings of the job of `o`, whose layers lie in `dir`. `o` must outlive Process (mask).
Settings FromOptions(const format::Options& o, const std::string& dir);

// Whether the render side masks the layers it hands over (LayerOf with the mask): there is a
// mask, the background is black, and the layers the step keeps for later fit KeepBytes even
// when they are whole screens (a masked layer cannot be read back as drawn).
bool MaskOnHandoff(const Settings& s);

class Infill {
 public:
  // Kills the step: it stops waiting and starts no more writes. Safe from any thread.
  void Kill() { kill_ = true; }
  bool Killed() const { return kill_; }
  // Tells the step that every render task of the job has ended: a layer file missing then never
  // appears, so the step stops waiting for it at once instead of after the wait limit.
  void EndRendering() { rendered_ = true; }
  bool RenderingEnded() const { return rendered_; }

  // The whole step for a job with Hatching != 0 (returns at once for 0). Layers are processed in
  // order, each read after its file appears. Layers B + 1 ... LayerCount - T are hollowed; every
  // layer, caps included, is rewritten with mask, dimming and distortion; a layer that neither
  // hatching nor a correction changes keeps its rendered file. A layer takes its gate
  // slot once its files exist (waiting for the renderer while holding a slot could starve the
  // render tasks it waits for). Returns when every write it started has ended, or soon after
  // Kill (writes already started finish).
  // With a `handoff` the layers come from the render tasks in memory instead of their files,
  // and every layer handed over is written here (it has no file yet), changed or not; on the
  // way out the hand-off is closed and layers left in it are still written, with their
  // corrections but not hollowed (none after a kill).
  // Faults (memory) are logged, never thrown.
  void Process(const Settings& s, const Gate& gate = {}, Handoff* handoff = nullptr);

 private:
  std::atomic<bool> kill_{false}, rendered_{false};
};

// A honeycomb of `wall`-wide anti-aliased strokes in `fill` on `blank`, cells `space` px high.
img::Pixels hexagonGenerate(int width, int height, format::RGBA fill, format::RGBA blank, int wall,
                            int space);

}  // namespace infill
