// The render engine's process-wide progress: the number of the layer that most recently entered
// rendering, read by the progress reply while a job runs. Safe from any thread.
#pragma once

#include <cstdint>

namespace renderer {

// Stores `n` as the number of the layer entering rendering; a job stores 0 when it starts, so it
// never reports its predecessor's last layer.
void SetLayerNumber(int64_t n);

// The number last stored by SetLayerNumber; 0 at start-up.
int64_t CurrentLayerNumber();

}  // namespace renderer
