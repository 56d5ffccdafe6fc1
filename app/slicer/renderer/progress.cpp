#include "app/slicer/renderer/renderer.hpp"

namespace renderer {

int64_t LayerNumber = 0;
std::mutex Lock;

void SetLayerNumber(int64_t n) {
  std::lock_guard guard(Lock);
  LayerNumber = n;
}

int64_t CurrentLayerNumber() {
  std::lock_guard guard(Lock);
  return LayerNumber;
}

}  // namespace renderer
