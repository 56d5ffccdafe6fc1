// The small records that the job's options and the plate record both hold, with their JSON
// forms: the multi-cure placement, the bounding box and the per-layer area table. The plate
// record needs only these, not the whole options record.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "app/jsonio/jsonio.hpp"
#include "app/slicer/boundary/boundary.hpp"
#include "app/slicer/renderer/area/area.hpp"

namespace records {

// Placement of several copies of the model on the screen (multi-cure).
struct MultiCure {
  int64_t StartX = 0;  // pixel position of the model's top-left corner
  int64_t StartY = 0;
  int64_t Width = 0;  // model size in pixels
  int64_t Height = 0;
  std::vector<int64_t> X;  // top-left pixel position of each copy
  std::vector<int64_t> Y;
  float Gap = 0;      // between copies, mm
  int64_t Count = 0;  // 0 = one ordinary copy
};

}  // namespace records

template <>
struct jsonio::Record<boundary::Boundaries> {
  static std::span<const jsonio::Field<boundary::Boundaries>> Fields();
};
template <>
struct jsonio::Record<area::LayerInfo> {
  static std::span<const jsonio::Field<area::LayerInfo>> Fields();
};
template <>
struct jsonio::Record<area::AreaStruct> {
  static std::span<const jsonio::Field<area::AreaStruct>> Fields();
};
template <>
struct jsonio::Record<records::MultiCure> {
  static std::span<const jsonio::Field<records::MultiCure>> Fields();
};
