// The job's per-layer area table: solid area, island sizes and pixel bounding box of every layer,
// filled by the layer drawers and saved with the job.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace area {

struct LayerInfo {
  float TotalSolidArea = 0;  // px² × pixel area (mm²)
  float LargestArea = 0;
  float SmallestArea = 0;
  int64_t MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;  // pixels, truncated toward zero
  int64_t AreaCount = 0;
};

// Sized once before rendering (one entry per layer, entry k − 1 for layer k); afterwards each
// render task writes only its own entry, so no lock is needed.
struct AreaStruct {
  int64_t PlateID = 0;
  std::vector<LayerInfo> Layers;
  std::string path;  // directory of the layer images
  bool Kill = false;

  // Stores layer `layerID`'s entry; a layer number outside 1 … Layers.size() is ignored.
  void Add(int64_t layerID, float total, float largest, float smallest, int64_t count, int64_t minX,
           int64_t minY, int64_t maxX, int64_t maxY);

  // path + "/" + layerID + ".png".
  std::string LayerPath(int64_t layerID) const;
};

}  // namespace area
