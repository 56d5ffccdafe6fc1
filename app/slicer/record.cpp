/*
 * Reports slicing progress as a map of strings, combining the renderer's current layer with a
 * layer total held through a shared pointer. The same lock covers replacing that pointer and using
 * its value.
 */
#include <mutex>

#include "app/slicer/renderer/renderer.hpp"
#include "app/slicer/slicer.hpp"

namespace slicer {

SliceStruct::SliceStruct() : LayerCount(std::make_shared<int64_t>(0)) {}

// `count` must not be null, because StoreLayerCount and Info dereference it unchecked.
void SliceStruct::SetLayerCount(std::shared_ptr<int64_t> count) {
  std::unique_lock write(lock_);
  LayerCount = std::move(count);
}

void SliceStruct::StoreLayerCount(int64_t value) {
  std::unique_lock write(lock_);
  *LayerCount = value;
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
  // Multiplying first keeps the fraction: layer 50 of 200 gives 5000 / 200 = 25.
  const int64_t percentage = layer_count > 0 ? layer_id * 100 / layer_count : 0;
  return {
      {"layerCount", std::to_string(layer_count)},
      {"layerID", std::to_string(layer_id)},
      {"percentage", std::to_string(percentage)},
      {"running", loaded ? "1" : "0"},
  };
}

}  // namespace slicer
