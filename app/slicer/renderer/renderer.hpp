// The render engine's process-wide progress: the number of the layer that most recently entered
// rendering, read by the progress reply while a job runs.
#pragma once

#include <cstdint>
#include <mutex>

namespace renderer {

// Number of the layer that most recently entered rendering; 0 at start-up and when a job starts
// (so a new job never reports its predecessor's last layer).
// Written and read only under `Lock`.
extern int64_t LayerNumber;
extern std::mutex Lock;

// Stores `n` as the layer entering rendering, under `Lock`.
void SetLayerNumber(int64_t n);

// The current `LayerNumber`, read under `Lock`.
int64_t CurrentLayerNumber();

}  // namespace renderer
