// Slice jobs: the record of the current job and the progress it reports to the front end.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace area {
struct AreaStruct;
}
namespace infill {
class Infill;  // the hollowing step of a job
}
namespace reader {
class slicerInterface;  // the model reader contract
}

namespace slicer {

// The record of one slice job. The agent holds the current job's record and replaces it (never
// modifies it half-way) whenever a new job starts; GET /slice reads it through Info.
struct SliceStruct {
  // A fresh record: its layer count refers to an integer of its own that holds 0.
  SliceStruct();

  // Makes the layer count refer to `count` (the job's own layer count once it is set up).
  // `count` must stay valid for as long as the record lives; the shared pointer sees to that.
  void SetLayerCount(std::shared_ptr<int64_t> count);

  // Writes the integer the layer count refers to, under the record's lock.
  void StoreLayerCount(int64_t value);

  // Where the job stands. The front end takes 100 % as "the plate is complete", but the last
  // layer enters rendering well before the layers, the preview and plate.json are all written,
  // a fresh job starts from the layer number its predecessor left behind, and layers finish out
  // of order. So while a job runs, and after it failed, the percentage stops at 99; it is 100
  // exactly when the job has written its plate.
  enum class Phase { Idle, Running, Failed, Done };
  void SetPhase(Phase phase) { phase_.store(phase); }
  Phase CurrentPhase() const { return phase_.load(); }

  // Ends the job as Failed for `reason`: what went wrong and what to do, in the user's terms.
  void Fail(std::string reason);
  // The reason of a Failed job (a general one when none was given); empty otherwise.
  std::string FailureReason() const;

  // The progress map: "layerCount", "layerID", "percentage", "running", each in decimal text,
  // and "error" (FailureReason) once the job has Failed, so that nobody waits for it.
  // layerID is the renderer's LayerNumber; percentage is layerID * 100 / layerCount truncated
  // (0 when layerCount <= 0), at most 99 while the job is Running or Failed, and 100 once it
  // is Done. Never fails.
  std::map<std::string, std::string> Info() const;

  std::shared_ptr<int64_t> LayerCount;
  std::shared_ptr<reader::slicerInterface> Slicer;  // the job's model reader
  std::shared_ptr<area::AreaStruct> Area;
  std::shared_ptr<infill::Infill> infill;  // the job's hollowing step, for hollowed jobs

 private:
  mutable std::shared_mutex lock_;
  std::atomic<Phase> phase_{Phase::Idle};
  std::string reason_;  // under lock_
};

}  // namespace slicer
