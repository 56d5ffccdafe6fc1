/*
 * Lets neighbouring layer tasks lend each other pixel buffers. A task publishes its span, waits
 * for the layer above, compares the two under lock_, then blocks until its own buffer is released.
 * Release needs both used_ and processed_, so it comes from whichever comparison finishes second.
 */
#include "app/slicer/renderer/aa/handover.hpp"

#include <chrono>

namespace aa {

namespace {
// Kill is a plain flag nobody signals us about, so waits poll it at this interval.
constexpr auto kKillPoll = std::chrono::milliseconds(5);
}  // namespace

Handover::Handover(int total, int first, std::function<bool()> killed)
    : total_(total < 0 ? 0 : total),
      killed_(std::move(killed)),
      p_(size_t(total_)),
      box_(size_t(total_)),
      used_(size_t(total_)),
      processed_(size_t(total_)),
      ready_(size_t(total_)),
      jobs_(size_t(total_)) {
  // The first rendered layer has nobody below to compare against it, the last nobody above.
  if (first >= 1 && first <= total_) used_[size_t(first - 1)] = 1;
  if (total_ > 0) processed_[size_t(total_ - 1)] = 1;
}

bool Handover::wait(std::vector<char>& signal, int i) {
  std::unique_lock l(signalLock_);
  while (!signal[size_t(i)]) {
    if (killed_()) return false;
    signalled_.wait_for(l, kKillPoll);
  }
  return true;
}

void Handover::fire(std::vector<char>& signal, int i) {
  {
    std::lock_guard l(signalLock_);
    signal[size_t(i)] = 1;
  }
  signalled_.notify_all();
}

void Handover::clear(int i) {
  std::lock_guard l(lock_);
  // Resetting used_ below makes a repeated call stop here, so a buffer is released once.
  if (!used_[size_t(i)] || !processed_[size_t(i)]) return;
  p_[size_t(i)] = {};
  used_[size_t(i)] = 0;
  fire(jobs_, i);
}

void Handover::withdraw(int i) {
  // Taking lock_ makes a killed task wait out a comparison still reading its pixels.
  std::lock_guard l(lock_);
  p_[size_t(i)] = {};
}

void Handover::Run(int layerID, std::span<uint8_t> pixels, std::optional<png::Box> box,
                   const Compare& compare) {
  if (killed_()) return;
  const int k = layerID - 1;
  if (k < 0 || k >= total_) return;
  {
    std::lock_guard l(lock_);
    p_[size_t(k)] = pixels;
    box_[size_t(k)] = box;
  }
  if (layerID >= 2) fire(ready_, k);

  if (layerID == total_) {
    // This releases at once if the last layer is also the first rendered; otherwise the layer
    // below does it.
    clear(k);
    if (!wait(jobs_, k)) withdraw(k);
    return;
  }
  if (!wait(ready_, layerID)) {
    withdraw(k);
    return;
  }
  {
    std::lock_guard l(lock_);
    const auto lower = p_[size_t(k)], upper = p_[size_t(layerID)];
    // The upper span is empty if its task withdrew after signalling; the flags are still set so
    // both layers can be released.
    if (!killed_() && !upper.empty()) compare(lower, upper, box_[size_t(layerID)]);
    used_[size_t(layerID)] = 1;
    processed_[size_t(k)] = 1;
  }
  clear(k);
  clear(layerID);
  if (!wait(jobs_, k)) withdraw(k);
}

}  // namespace aa
