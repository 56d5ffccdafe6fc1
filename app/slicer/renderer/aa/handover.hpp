// Hand-over of layer pixel buffers between the render tasks of neighbouring layers, so that each
// layer can be compared with the layer above it while both are still in memory. Used by the
// inter-layer anti-aliasing and by the overhang guard.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "app/png/png.hpp"

namespace aa {

class Handover {
 public:
  // `total` layers numbered from 1; `first` is the lowest layer rendered in this job (it has no
  // lower neighbour to wait for). `killed` is polled while waiting: every wait ends soon after it
  // returns true.
  Handover(int total, int first, std::function<bool()> killed);

  // Called under the hand-over lock with the lower and the upper layer's buffers and the box
  // the upper layer was published with.
  using Compare = std::function<void(std::span<uint8_t> lower, std::span<uint8_t> upper,
                                     std::optional<png::Box> upperBox)>;

  // Runs the protocol for layer `layerID` on its render task: publishes `pixels` (and `box`, which
  // the comparison with the layer below receives), waits for the
  // layer above, runs `compare(this layer, layer above)` unless the job is killed, and returns once
  // both comparisons touching this layer are done, so the caller may then change or drop `pixels`.
  // The last layer only waits for the layer below to finish comparing against it. Returns at once
  // for a layer outside 1 … total or when killed; a task killed while waiting withdraws its buffer
  // before returning, so no comparison reads it afterwards. Comparisons run one at a time.
  void Run(int layerID, std::span<uint8_t> pixels, std::optional<png::Box> box,
           const Compare& compare);

  bool Killed() const { return killed_(); }

 private:
  bool wait(std::vector<char>& signal, int i);
  void fire(std::vector<char>& signal, int i);
  void clear(int i);
  void withdraw(int i);

  const int total_;
  std::function<bool()> killed_;

  std::mutex lock_;  // p_, used_, processed_ and every comparison
  std::vector<std::span<uint8_t>> p_;
  std::vector<std::optional<png::Box>> box_;
  std::vector<char> used_;       // layer i has served as the upper neighbour of layer i − 1
  std::vector<char> processed_;  // layer i has been compared with layer i + 1

  std::mutex signalLock_;  // one-shot signals; taken after lock_ when both are held
  std::condition_variable signalled_;
  std::vector<char> ready_;  // ready_[i]: layer i + 1 has published its pixels
  std::vector<char> jobs_;   // jobs_[i]: layer i + 1's buffer is released
};

}  // namespace aa
