#include <algorithm>
#include <mutex>

#include "app/slicer/renderer/progress.hpp"
#include "app/slicer/slicer.hpp"

namespace slicer {

SliceStruct::SliceStruct() : LayerCount(std::make_shared<int64_t>(0)) {}

void SliceStruct::SetLayerCount(std::shared_ptr<int64_t> count) {
  std::unique_lock write(lock_);
  LayerCount = std::move(count);
}

void SliceStruct::StoreLayerCount(int64_t value) {
  std::unique_lock write(lock_);
  *LayerCount = value;
}

void SliceStruct::Fail(std::string reason) {
  {
    std::unique_lock write(lock_);
    reason_ = std::move(reason);
  }
  SetPhase(Phase::Failed);
}

std::string SliceStruct::FailureReason() const {
  if (CurrentPhase() != Phase::Failed) return "";
  std::shared_lock read(lock_);
  return reason_.empty() ? "the slice failed; the agent's log (GET /log) says why" : reason_;
}

std::map<std::string, std::string> SliceStruct::Info() const {
  // Host statistics are never collected by the agent, so "running" is always "0".
  const bool loaded = false;
  const int64_t layer_id = renderer::CurrentLayerNumber();
  int64_t layer_count;
  {
    std::unique_lock read(lock_);
    layer_count = *LayerCount;
  }
  int64_t percentage = layer_count > 0 ? layer_id * 100 / layer_count : 0;
  // Layers finish out of order, so the last layer to enter rendering need not be the top one:
  // a finished job reports 100 whatever number was left behind.
  const Phase phase = CurrentPhase();
  if (phase == Phase::Running || phase == Phase::Failed) {
    percentage = std::min<int64_t>(percentage, 99);
  } else if (phase == Phase::Done && layer_count > 0) {
    percentage = 100;
  }
  std::map<std::string, std::string> info = {
      {"layerCount", std::to_string(layer_count)},
      {"layerID", std::to_string(layer_id)},
      {"percentage", std::to_string(percentage)},
      {"running", loaded ? "1" : "0"},
  };
  if (phase == Phase::Failed) info.emplace("error", FailureReason());
  return info;
}

}  // namespace slicer
