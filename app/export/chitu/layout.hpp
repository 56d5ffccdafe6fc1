// The layouts of the Chitu family, each described once as a field table that the writer and the
// reader both walk: the three headers, the print parameters and slicer info, the preview header,
// the layer record and ctb's per-layer block. Private to the package.
#pragma once

#include <cstdint>

#include "app/export/binary/binary.hpp"
#include "app/export/chitu/chitu.hpp"

namespace chitu::detail {

inline constexpr uint32_t kMagicCbddlp = 0x12FD0019;
inline constexpr uint32_t kMagicCtb = 0x12FD0086;
inline constexpr uint32_t kMagicCtb4 = 0x12FD0106;
inline constexpr uint32_t kMagicPhz = 0x9FDA83AE;
inline constexpr uint32_t kMagicFdg = 0xBD3C7AC8;

inline constexpr int64_t kLargeW = 400, kLargeH = 300, kSmallW = 200, kSmallH = 125;

// Every field of a header and of the blocks it points to that carry job settings (print
// parameters, slicer info), under the formats' own names. A format's tables lay out the fields
// it has; the "Copy" fields repeat another one in a second place, written equal and not read.
struct Header {
  uint32_t Magic = 0;
  uint32_t Version = 0;
  float BedSizeX = 0;  // mm, the whole pixel area
  float BedSizeY = 0;
  float BedSizeZ = 0;
  float TotalHeight = 0;
  float LayerHeight = 0;
  float ExposureTime = 0;  // s
  float BottomExposureTime = 0;
  float LightOffDelay = 0;
  uint32_t BottomLayerCount = 0;
  uint32_t BottomLayerCountCopy = 0;
  uint32_t ResolutionX = 0;  // px
  uint32_t ResolutionY = 0;
  uint32_t LargePreviewOffset = 0;
  uint32_t LayerTableOffset = 0;
  uint32_t LayerCount = 0;
  uint32_t SmallPreviewOffset = 0;
  uint32_t PrintTime = 0;  // s
  uint32_t ProjectorType = 0;
  uint32_t PrintParamsOffset = 0;
  uint32_t PrintParamsSize = 0;
  uint32_t AntiAliasLevel = 0;
  uint16_t LightPWM = 0;
  uint16_t BottomLightPWM = 0;
  uint32_t EncryptionKey = 0;
  uint32_t EncryptionMode = 0;
  uint32_t SlicerInfoOffset = 0;
  uint32_t SlicerInfoSize = 0;
  // Print parameters.
  float BottomLiftHeight = 0;  // mm
  float BottomLiftSpeed = 0;   // mm/min
  float LiftHeight = 0;
  float LiftSpeed = 0;
  float RetractSpeed = 0;
  float VolumeMl = 0;
  float WeightG = 0;
  float Cost = 0;
  float BottomLightOffDelay = 0;  // s
  float LightOffDelayCopy = 0;
  // Slicer info.
  uint32_t MachineNameOffset = 0;
  uint32_t MachineNameSize = 0;
  uint32_t AntiAliasFlags = 0;     // the flag bytes at slicer info 0x24, read as one word
  uint32_t ModifiedTimestamp = 0;  // minutes since 1970
  uint32_t AntiAliasLevelInfo = 0;
  uint32_t SoftwareVersion = 0;
};

using binary::F32;
using binary::U16;
using binary::U32;
constexpr binary::Field<Header> zeros(uint32_t n) { return binary::Zeros<Header>(n); }

// cbddlp, photon and ctb: 112 bytes.
inline constexpr binary::Field<Header> kSplitHeader[] = {
    U32<&Header::Magic>("Magic"),
    U32<&Header::Version>("Version"),
    F32<&Header::BedSizeX>("BedSizeX"),
    F32<&Header::BedSizeY>("BedSizeY"),
    F32<&Header::BedSizeZ>("BedSizeZ"),
    zeros(8),
    F32<&Header::TotalHeight>("TotalHeight"),
    F32<&Header::LayerHeight>("LayerHeight"),
    F32<&Header::ExposureTime>("ExposureTime"),
    F32<&Header::BottomExposureTime>("BottomExposureTime"),
    F32<&Header::LightOffDelay>("LightOffDelay"),
    U32<&Header::BottomLayerCount>("BottomLayerCount"),
    U32<&Header::ResolutionX>("ResolutionX"),
    U32<&Header::ResolutionY>("ResolutionY"),
    U32<&Header::LargePreviewOffset>("LargePreviewOffset"),
    U32<&Header::LayerTableOffset>("LayerTableOffset"),
    U32<&Header::LayerCount>("LayerCount"),
    U32<&Header::SmallPreviewOffset>("SmallPreviewOffset"),
    U32<&Header::PrintTime>("PrintTime"),
    U32<&Header::ProjectorType>("ProjectorType"),
    U32<&Header::PrintParamsOffset>("PrintParamsOffset"),
    U32<&Header::PrintParamsSize>("PrintParamsSize"),
    U32<&Header::AntiAliasLevel>("AntiAliasLevel"),
    U16<&Header::LightPWM>("LightPWM"),
    U16<&Header::BottomLightPWM>("BottomLightPWM"),
    U32<&Header::EncryptionKey>("EncryptionKey"),
    U32<&Header::SlicerInfoOffset>("SlicerInfoOffset"),
    U32<&Header::SlicerInfoSize>("SlicerInfoSize"),
};

// The print parameters the split header points to (version 2 and later): 60 bytes.
inline constexpr binary::Field<Header> kPrintParams[] = {
    F32<&Header::BottomLiftHeight>("BottomLiftHeight"),
    F32<&Header::BottomLiftSpeed>("BottomLiftSpeed"),
    F32<&Header::LiftHeight>("LiftHeight"),
    F32<&Header::LiftSpeed>("LiftSpeed"),
    F32<&Header::RetractSpeed>("RetractSpeed"),
    F32<&Header::VolumeMl>("VolumeMl"),
    F32<&Header::WeightG>("WeightG"),
    F32<&Header::Cost>("Cost"),
    F32<&Header::BottomLightOffDelay>("BottomLightOffDelay"),
    F32<&Header::LightOffDelayCopy>("LightOffDelay"),
    U32<&Header::BottomLayerCountCopy>("BottomLayerCount"),
    zeros(16),
};

// ctb's slicer info: 76 bytes, the machine name after them. The lifts and rests of a two-stage
// lift and the waits after it stay 0.
inline constexpr binary::Field<Header> kSlicerInfo[] = {
    zeros(7 * 4),
    U32<&Header::MachineNameOffset>("MachineNameOffset"),
    U32<&Header::MachineNameSize>("MachineNameSize"),
    U32<&Header::AntiAliasFlags>("AntiAliasFlags"),
    U32<&Header::ModifiedTimestamp>("ModifiedTimestamp"),
    U32<&Header::AntiAliasLevelInfo>("AntiAliasLevel"),
    U32<&Header::SoftwareVersion>("SoftwareVersion"),
    zeros(2 * 4 + 4 * 4),
};

// phz: 216 bytes.
inline constexpr binary::Field<Header> kPhzHeader[] = {
    U32<&Header::Magic>("Magic"),
    U32<&Header::Version>("Version"),
    F32<&Header::LayerHeight>("LayerHeight"),
    F32<&Header::ExposureTime>("ExposureTime"),
    F32<&Header::BottomExposureTime>("BottomExposureTime"),
    U32<&Header::BottomLayerCount>("BottomLayerCount"),
    U32<&Header::ResolutionX>("ResolutionX"),
    U32<&Header::ResolutionY>("ResolutionY"),
    U32<&Header::LargePreviewOffset>("LargePreviewOffset"),
    U32<&Header::LayerTableOffset>("LayerTableOffset"),
    U32<&Header::LayerCount>("LayerCount"),
    U32<&Header::SmallPreviewOffset>("SmallPreviewOffset"),
    U32<&Header::PrintTime>("PrintTime"),
    U32<&Header::ProjectorType>("ProjectorType"),
    U32<&Header::AntiAliasLevel>("AntiAliasLevel"),
    U16<&Header::LightPWM>("LightPWM"),
    U16<&Header::BottomLightPWM>("BottomLightPWM"),
    zeros(8),
    F32<&Header::TotalHeight>("TotalHeight"),
    F32<&Header::BedSizeX>("BedSizeX"),
    F32<&Header::BedSizeY>("BedSizeY"),
    F32<&Header::BedSizeZ>("BedSizeZ"),
    U32<&Header::EncryptionKey>("EncryptionKey"),
    F32<&Header::BottomLightOffDelay>("BottomLightOffDelay"),
    F32<&Header::LightOffDelay>("LightOffDelay"),
    U32<&Header::BottomLayerCountCopy>("BottomLayerCountCopy"),
    zeros(4),
    F32<&Header::BottomLiftHeight>("BottomLiftHeight"),
    F32<&Header::BottomLiftSpeed>("BottomLiftSpeed"),
    F32<&Header::LiftHeight>("LiftHeight"),
    F32<&Header::LiftSpeed>("LiftSpeed"),
    F32<&Header::RetractSpeed>("RetractSpeed"),
    F32<&Header::VolumeMl>("VolumeMl"),
    F32<&Header::WeightG>("WeightG"),
    F32<&Header::Cost>("Cost"),
    zeros(4),
    U32<&Header::MachineNameOffset>("MachineNameOffset"),
    U32<&Header::MachineNameSize>("MachineNameSize"),
    zeros(6 * 4),
    U32<&Header::EncryptionMode>("EncryptionMode"),
    U32<&Header::ModifiedTimestamp>("ModifiedTimestamp"),
    U32<&Header::AntiAliasLevelInfo>("AntiAliasLevelInfo"),
    U32<&Header::SoftwareVersion>("SoftwareVersion"),
    zeros(6 * 4),
};

// fdg: 216 bytes, the phz fields in another order.
inline constexpr binary::Field<Header> kFdgHeader[] = {
    U32<&Header::Magic>("Magic"),
    U32<&Header::Version>("Version"),
    U32<&Header::LayerCount>("LayerCount"),
    U32<&Header::BottomLayerCount>("BottomLayerCount"),
    U32<&Header::ProjectorType>("ProjectorType"),
    U32<&Header::BottomLayerCountCopy>("BottomLayerCountCopy"),
    U32<&Header::ResolutionX>("ResolutionX"),
    U32<&Header::ResolutionY>("ResolutionY"),
    F32<&Header::LayerHeight>("LayerHeight"),
    F32<&Header::ExposureTime>("ExposureTime"),
    F32<&Header::BottomExposureTime>("BottomExposureTime"),
    U32<&Header::LargePreviewOffset>("LargePreviewOffset"),
    U32<&Header::SmallPreviewOffset>("SmallPreviewOffset"),
    U32<&Header::LayerTableOffset>("LayerTableOffset"),
    U32<&Header::PrintTime>("PrintTime"),
    U32<&Header::AntiAliasLevel>("AntiAliasLevel"),
    U16<&Header::LightPWM>("LightPWM"),
    U16<&Header::BottomLightPWM>("BottomLightPWM"),
    zeros(8),
    F32<&Header::TotalHeight>("TotalHeight"),
    F32<&Header::BedSizeX>("BedSizeX"),
    F32<&Header::BedSizeY>("BedSizeY"),
    F32<&Header::BedSizeZ>("BedSizeZ"),
    U32<&Header::EncryptionKey>("EncryptionKey"),
    U32<&Header::AntiAliasLevelInfo>("AntiAliasLevelInfo"),
    U32<&Header::EncryptionMode>("EncryptionMode"),
    F32<&Header::VolumeMl>("VolumeMl"),
    F32<&Header::WeightG>("WeightG"),
    F32<&Header::Cost>("Cost"),
    U32<&Header::MachineNameOffset>("MachineNameOffset"),
    U32<&Header::MachineNameSize>("MachineNameSize"),
    F32<&Header::BottomLightOffDelay>("BottomLightOffDelay"),
    F32<&Header::LightOffDelay>("LightOffDelay"),
    zeros(4),
    F32<&Header::BottomLiftHeight>("BottomLiftHeight"),
    F32<&Header::BottomLiftSpeed>("BottomLiftSpeed"),
    F32<&Header::LiftHeight>("LiftHeight"),
    F32<&Header::LiftSpeed>("LiftSpeed"),
    F32<&Header::RetractSpeed>("RetractSpeed"),
    zeros(7 * 4),
    U32<&Header::ModifiedTimestamp>("ModifiedTimestamp"),
    U32<&Header::SoftwareVersion>("SoftwareVersion"),
    zeros(6 * 4),
};

// The header table of a format.
inline binary::Table<Header> HeaderTable(Format format) {
  switch (format) {
    case Format::Phz:
      return kPhzHeader;
    case Format::Fdg:
      return kFdgHeader;
    default:
      return kSplitHeader;
  }
}

// A preview's header (32 bytes); the RGB15 runs lie at DataOffset.
struct Preview {
  uint32_t Width = 0, Height = 0, DataOffset = 0, DataLength = 0;
};
inline constexpr binary::Field<Preview> kPreview[] = {
    U32<&Preview::Width>("Width"),
    U32<&Preview::Height>("Height"),
    U32<&Preview::DataOffset>("DataOffset"),
    U32<&Preview::DataLength>("DataLength"),
    binary::Zeros<Preview>(16),
};

// One layer table record (36 bytes).
struct Record {
  float Z = 0;
  float Exposure = 0;
  float LightOff = 0;
  uint32_t DataOffset = 0;  // the low 32 bits of the data's offset
  uint32_t Length = 0;
  uint32_t PageNumber = 0;  // the high 32 bits
  uint32_t TableSize = 0;   // ctb: the per-layer block's size
  uint64_t Offset() const { return uint64_t(PageNumber) << 32 | DataOffset; }
  void SetOffset(uint64_t at) {
    DataOffset = uint32_t(at);
    PageNumber = uint32_t(at >> 32);
  }
};
inline constexpr binary::Field<Record> kRecord[] = {
    F32<&Record::Z>("PositionZ"),
    F32<&Record::Exposure>("ExposureTime"),
    F32<&Record::LightOff>("LightOffDelay"),
    U32<&Record::DataOffset>("DataOffset"),
    U32<&Record::Length>("DataLength"),
    U32<&Record::PageNumber>("PageNumber"),
    U32<&Record::TableSize>("TableSize"),
    binary::Zeros<Record>(8),
};
inline constexpr uint32_t kRecordSize = binary::SizeOf<Record>(kRecord);

// What ctb's per-layer block (version 3 and later) holds after its copy of the layer's record:
// the layer's own lift and power. The second lift stage and the rests stay 0.
struct LayerBlock {
  uint32_t TotalSize = 0;  // the block and the layer's data
  float LiftHeight = 0;
  float LiftSpeed = 0;
  float RetractSpeed = 0;
  float LightPWM = 0;
};
inline constexpr binary::Field<LayerBlock> kLayerBlock[] = {
    U32<&LayerBlock::TotalSize>("TotalSize"),       F32<&LayerBlock::LiftHeight>("LiftHeight"),
    F32<&LayerBlock::LiftSpeed>("LiftSpeed"),       binary::Zeros<LayerBlock>(2 * 4),
    F32<&LayerBlock::RetractSpeed>("RetractSpeed"), binary::Zeros<LayerBlock>(5 * 4),
    F32<&LayerBlock::LightPWM>("LightPWM"),
};
// The whole block before each layer's data: the record, then the rest.
inline constexpr uint32_t kLayerBlockSize = kRecordSize + binary::SizeOf<LayerBlock>(kLayerBlock);

}  // namespace chitu::detail
