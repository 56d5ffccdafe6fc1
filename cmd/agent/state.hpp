// Agent-wide state shared by the request handlers: the current slice job and the gate that
// bounds concurrent vector slices.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/slicer/slicer.hpp"
#include "cmd/agent/sweep.hpp"
#include "cmd/agent/unfinished.hpp"

namespace agent {

// Admits at most `pool` holders at once. Enter waits (re-checking at least every 100 ms, with no
// upper bound) until a place is free; the check and the increment are one step under the lock.
class VectorGate {
 public:
  explicit VectorGate(int64_t pool) : pool_(pool) {}

  // Leaves the gate when destroyed, on every way out of the handler.
  class Ticket {
   public:
    explicit Ticket(VectorGate* gate) : gate_(gate) {}
    Ticket(Ticket&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (gate_) gate_->Leave();
    }

   private:
    VectorGate* gate_;
  };

  [[nodiscard]] Ticket Enter();
  int64_t Running() const;
  int64_t Pool() const { return pool_; }

 private:
  void Leave();

  const int64_t pool_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  int64_t worker_ = 0;
};

class AgentState {
 public:
  // `pool` is the number of logical CPUs, read once at start-up.
  explicit AgentState(int64_t pool);

  // The record of the current job. Readers keep the record they got alive even if a new job
  // replaces it meanwhile, so nobody ever sees a half-replaced record.
  std::shared_ptr<slicer::SliceStruct> SliceEngine() const;

  // Replaces the current job's record with a fresh one and returns it.
  std::shared_ptr<slicer::SliceStruct> NewSliceEngine();

  VectorGate& Gate() { return gate_; }

  // Marks work in progress (a request that may slice, pack or upload, or a job running in the
  // background) for as long as the answer is kept. When the last work ends, the screen buffers
  // kept for the next layer and the allocator's free memory go back to the system, so an idle
  // agent is small again.
  [[nodiscard]] std::shared_ptr<void> Working();
  int64_t WorkInProgress() const;

  // Marks `path` (a plate directory or archive being written) as output that is not complete
  // yet, for as long as the answer is kept: if the agent is ended meanwhile, the path is removed,
  // and if it is killed, the next agent to start removes it (outfile::UnfinishedMark).
  [[nodiscard]] std::shared_ptr<void> Unfinished(const std::string& path);
  // Held while an output is created and marked Unfinished, so the agent's ending waits for the
  // two steps to finish together; nothing once the agent is ending (then create nothing).
  [[nodiscard]] std::optional<std::shared_lock<std::shared_mutex>> Creating();
  // Lists a finished output kept for the front end (a plate directory, an archive it was
  // answered) in `roster`, which outlives this state, so no later agent sweeps it while this one
  // runs. Nothing without a roster.
  void SetRoster(PlateRoster* roster) { roster_ = roster; }
  void Kept(const std::string& path) {
    if (roster_) roster_->Keep(path);
  }

  // For ending the agent: removes every unfinished output, so no half-written plate is left
  // behind, and lets no new one be created; the roster goes too. Answers the paths removed.
  std::vector<std::string> RemoveUnfinished();

 private:
  void EndWork();

  mutable std::mutex mu_;
  int64_t working_ = 0;
  struct Marked {
    int holders = 0;
    outfile::UnfinishedMark mark;
  };
  std::map<std::string, Marked> unfinished_;
  std::shared_mutex creating_;  // shared: creating an output; exclusive: ending
  bool ending_ = false;         // under creating_
  std::shared_ptr<slicer::SliceStruct> slice_engine_;
  VectorGate gate_;
  PlateRoster* roster_ = nullptr;
};

}  // namespace agent
