/*
 * Keeps one number in file-local storage, reachable only through two functions that each hold the
 * mutex for one access.
 */
#include "app/slicer/renderer/progress.hpp"

#include <mutex>

namespace renderer {

namespace {

std::mutex lock;
int64_t layerNumber = 0;  // guarded by lock

}  // namespace

void SetLayerNumber(int64_t n) {
  std::lock_guard guard(lock);
  layerNumber = n;
}

int64_t CurrentLayerNumber() {
  std::lock_guard guard(lock);
  return layerNumber;
}

}  // namespace renderer
