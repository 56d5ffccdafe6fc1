#include "cmd/agent/state.hpp"

#include <malloc.h>

#include <filesystem>

#include "app/img/pixels.hpp"
#include "app/slicer/renderer/layer/canvas.hpp"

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

std::shared_ptr<void> AgentState::Working() {
  {
    std::lock_guard lock(mu_);
    ++working_;
  }
  // The deleter runs when the last copy goes, also for this empty pointer.
  return std::shared_ptr<void>(nullptr, [this](void*) { EndWork(); });
}

int64_t AgentState::WorkInProgress() const {
  std::lock_guard lock(mu_);
  return working_;
}

void AgentState::EndWork() {
  {
    std::lock_guard lock(mu_);
    if (--working_ > 0) return;
  }
  // Freed screen buffers otherwise stay with the pool and in the allocator's arenas (one per
  // render thread), hundreds of MiB after a few large plates.
  layer::Canvas::ReleaseRecycled();
  img::PoolRelease();
  ::malloc_trim(0);
}

std::shared_ptr<void> AgentState::Unfinished(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    Marked& entry = unfinished_[path];
    if (entry.holders++ == 0) entry.mark = outfile::UnfinishedMark::Make(path);
  }
  return std::shared_ptr<void>(nullptr, [this, path](void*) {
    std::lock_guard lock(mu_);
    auto entry = unfinished_.find(path);
    if (--entry->second.holders == 0) unfinished_.erase(entry);  // the mark goes with it
  });
}

std::optional<std::shared_lock<std::shared_mutex>> AgentState::Creating() {
  std::shared_lock lock(creating_);
  if (ending_) return std::nullopt;
  return lock;
}

std::vector<std::string> AgentState::RemoveUnfinished() {
  // Outputs being created are marked first; none is created afterwards.
  std::unique_lock ending(creating_);
  ending_ = true;
  std::vector<std::string> removed;
  {
    std::lock_guard lock(mu_);
    for (const auto& [path, entry] : unfinished_) removed.push_back(path);
  }
  // A render task may still add a layer while its directory goes (then it is not empty): try
  // twice. Once the directory is gone, layers written later fail to open.
  for (const std::string& path : removed) {
    RemoveOutput(path);
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) RemoveOutput(path);
  }
  std::lock_guard lock(mu_);
  for (auto& [path, entry] : unfinished_) entry.mark.Clear();
  if (roster_) roster_->Remove();
  return removed;
}

}  // namespace agent
