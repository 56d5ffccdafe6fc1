// Magic numbers, sizes and the layer record of the Chitu family; private to the package.
#pragma once

#include <cstdint>

#include "app/export/chitu/chitu.hpp"

namespace chitu::detail {

inline constexpr uint32_t kMagicCbddlp = 0x12FD0019;
inline constexpr uint32_t kMagicCtb = 0x12FD0086;
inline constexpr uint32_t kMagicCtb4 = 0x12FD0106;
inline constexpr uint32_t kMagicPhz = 0x9FDA83AE;
inline constexpr uint32_t kMagicFdg = 0xBD3C7AC8;

inline constexpr uint32_t kSplitHeaderSize = 0x70;
inline constexpr uint32_t kUnifiedHeaderSize = 0xD8;
inline constexpr uint32_t kPreviewHeaderSize = 32;
inline constexpr uint32_t kPrintParamsSize = 60;
inline constexpr uint32_t kSlicerInfoSize = 76;
inline constexpr uint32_t kRecordSize = 36;
inline constexpr uint32_t kLayerBlockSize = 84;  // ctb v3+: before each layer's data

inline constexpr int64_t kLargeW = 400, kLargeH = 300, kSmallW = 200, kSmallH = 125;

// One layer table record.
struct Record {
  float Z = 0;
  float Exposure = 0;
  float LightOff = 0;
  uint64_t Offset = 0;  // PageNumber × 2^32 + DataOffset
  uint32_t Length = 0;
};

}  // namespace chitu::detail
