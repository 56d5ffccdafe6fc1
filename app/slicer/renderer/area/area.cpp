/*
 * Fills per-layer area records by 1-based layer number and builds layer image paths.
 */
#include "app/slicer/renderer/area/area.hpp"

namespace area {

void AreaStruct::Add(int64_t layerID, float total, float largest, float smallest, int64_t count,
                     int64_t minX, int64_t minY, int64_t maxX, int64_t maxY) {
  if (layerID < 1 || uint64_t(layerID) > Layers.size()) return;
  // The count moves from fifth argument to last field, following LayerInfo's declaration order.
  Layers[size_t(layerID - 1)] = LayerInfo{total, largest, smallest, minX, minY, maxX, maxY, count};
}

std::string AreaStruct::LayerPath(int64_t layerID) const {
  return path + "/" + std::to_string(layerID) + ".png";
}

}  // namespace area
