// Finished layers passed from the render tasks to the hatching step in memory. Without it the
// step reads back every layer file the renderer wrote and writes most of them again: decoding and
// encoding a layer twice costs more than rendering it. With it the renderer writes no file for
// the layers it hands over, and the step writes each of them once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "app/slicer/renderer/infill/layer.hpp"

namespace infill {

class Handoff {
 public:
  // How many layers the renderer may start beyond the highest one the step has asked for.
  // Handed-over layers wait here until the step takes them, so this bounds their memory.
  static constexpr int64_t kAhead = 6;

  // Render side.
  // Hands layer n over; false once the step has closed the hand-off: the renderer then writes
  // the file itself.
  bool Offer(int64_t n, Layer layer);
  // Layer n's render task has ended, handed over or not; a layer never started counts as ended.
  void Ended(int64_t n);
  // Returns when layer n may start (at most kAhead beyond the step's highest wanted layer), or
  // once the hand-off is closed or `stop` holds (checked every 20 ms).
  void WaitRoom(int64_t n, const std::function<bool()>& stop);

  // Step side.
  // Waits until layer n is handed over (true), or its task ended without it, or `stop` holds
  // (checked every 20 ms) (false).
  bool Wait(int64_t n, const std::function<bool()>& stop);
  // Layer n as handed over, once; nothing when it was not (or was taken already).
  std::optional<Layer> Take(int64_t n);
  // The step ends: later offers are refused and the layers handed over but not taken are
  // returned, so that they can still be written.
  std::map<int64_t, Layer> Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, Layer> offered_;
  std::set<int64_t> ended_;
  int64_t wanted_ = 0;
  bool closed_ = false;
};

}  // namespace infill
