/*
 * Passes layers between threads under one mutex and one condition variable: Offer and Ended wake
 * Wait, while Wait's rising mark and Close wake WaitRoom.
 */
#include "app/slicer/renderer/infill/handoff.hpp"

#include <chrono>

namespace infill {

namespace {
constexpr auto kPoll = std::chrono::milliseconds(20);
}  // namespace

bool Handoff::Offer(int64_t n, Layer layer) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    offered_.insert_or_assign(n, std::move(layer));
  }
  cv_.notify_all();
  return true;
}

void Handoff::Ended(int64_t n) {
  {
    std::lock_guard lock(mu_);
    ended_.insert(n);
  }
  cv_.notify_all();
}

// With wanted_ at 0, layers up to 6 pass at once; layer 7 blocks until Wait(1) raises the mark.
void Handoff::WaitRoom(int64_t n, const std::function<bool()>& stop) {
  std::unique_lock lock(mu_);
  while (!closed_ && n > wanted_ + kAhead && !(stop && stop())) cv_.wait_for(lock, kPoll);
}

bool Handoff::Wait(int64_t n, const std::function<bool()>& stop) {
  std::unique_lock lock(mu_);
  if (n > wanted_) {
    wanted_ = n;
    cv_.notify_all();  // the renderer may go on
  }
  for (;;) {
    // Looked up before ended_, since a layer whose task has ended after offering it must still
    // count as handed over.
    if (offered_.contains(n)) return true;
    if (ended_.contains(n) || (stop && stop())) return false;
    cv_.wait_for(lock, kPoll);
  }
}

std::optional<Layer> Handoff::Take(int64_t n) {
  std::lock_guard lock(mu_);
  auto it = offered_.find(n);
  if (it == offered_.end()) return std::nullopt;
  Layer l = std::move(it->second);
  offered_.erase(it);
  return l;
}

std::map<int64_t, Layer> Handoff::Close() {
  std::map<int64_t, Layer> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Emptied under the same lock that sets closed_, so a racing Offer either lands in this map or
    // is refused.
    left.swap(offered_);
  }
  cv_.notify_all();
  return left;
}

}  // namespace infill
