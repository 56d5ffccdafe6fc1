#include "cmd/agent/state.hpp"

namespace agent {

VectorGate::Ticket VectorGate::Enter() {
  std::unique_lock lock(mu_);
  while (worker_ >= pool_) freed_.wait_for(lock, std::chrono::milliseconds(100));
  ++worker_;
  return Ticket(this);
}

void VectorGate::Leave() {
  {
    std::lock_guard lock(mu_);
    --worker_;
  }
  freed_.notify_one();
}

int64_t VectorGate::Running() const {
  std::lock_guard lock(mu_);
  return worker_;
}

AgentState::AgentState(int64_t pool)
    : slice_engine_(std::make_shared<slicer::SliceStruct>()), gate_(pool) {}

std::shared_ptr<slicer::SliceStruct> AgentState::SliceEngine() const {
  std::lock_guard lock(mu_);
  return slice_engine_;
}

std::shared_ptr<slicer::SliceStruct> AgentState::NewSliceEngine() {
  auto fresh = std::make_shared<slicer::SliceStruct>();
  std::lock_guard lock(mu_);
  slice_engine_ = fresh;
  return fresh;
}

}  // namespace agent
