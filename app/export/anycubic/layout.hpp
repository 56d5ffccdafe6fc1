// The layouts of Photon Workshop files, each described once as a field table that the writer
// and the reader both walk: the file mark, the HEADER table, the heads of the PREVIEW and LAYERDEF
// tables and a layer record. Private to the package.
#pragma once

#include <cstdint>
#include <string>

#include "app/export/binary/binary.hpp"

namespace anycubic::detail {

using binary::F32;
using binary::Text;
using binary::U32;

// A table's name as stored: 12 bytes, padded with NUL bytes.
inline std::string TableName(const char* name) {
  std::string s(name);
  s.resize(12, '\0');
  return s;
}

// The 48 bytes at the start of the file: the tables' addresses.
struct Mark {
  std::string Name;  // "ANYCUBIC"
  uint32_t Version = 0;
  uint32_t NumberOfTables = 0;
  uint32_t HeaderAddress = 0;
  uint32_t PreviewAddress = 0;
  uint32_t LayerDefAddress = 0;
  uint32_t LayerImageAddress = 0;
};
inline constexpr binary::Field<Mark> kMark[] = {
    Text<&Mark::Name, 12>("Name"),
    U32<&Mark::Version>("Version"),
    U32<&Mark::NumberOfTables>("NumberOfTables"),
    U32<&Mark::HeaderAddress>("HeaderAddress"),
    binary::Zeros<Mark>(4),
    U32<&Mark::PreviewAddress>("PreviewAddress"),
    binary::Zeros<Mark>(4),
    U32<&Mark::LayerDefAddress>("LayerDefAddress"),
    binary::Zeros<Mark>(4),
    U32<&Mark::LayerImageAddress>("LayerImageAddress"),
};

// The HEADER table, its name and length included. Speeds in mm/s.
struct Header {
  std::string Name;  // "HEADER"
  uint32_t Length = 0;
  float PixelSizeUm = 0;
  float LayerHeight = 0;
  float ExposureTime = 0;
  float LightOffDelay = 0;
  float BottomExposureTime = 0;
  float BottomLayerCount = 0;
  float LiftHeight = 0;
  float LiftSpeed = 0;
  float RetractSpeed = 0;
  float VolumeMl = 0;
  uint32_t AntiAliasing = 0;  // bit planes a layer holds
  uint32_t ResolutionX = 0;
  uint32_t ResolutionY = 0;
  float WeightG = 0;
  float Price = 0;
  uint32_t PerLayerOverride = 0;
  uint32_t PrintTime = 0;  // s
};
inline constexpr binary::Field<Header> kHeader[] = {
    Text<&Header::Name, 12>("Name"),
    U32<&Header::Length>("Length"),
    F32<&Header::PixelSizeUm>("PixelSizeUm"),
    F32<&Header::LayerHeight>("LayerHeight"),
    F32<&Header::ExposureTime>("ExposureTime"),
    F32<&Header::LightOffDelay>("LightOffDelay"),
    F32<&Header::BottomExposureTime>("BottomExposureTime"),
    F32<&Header::BottomLayerCount>("BottomLayerCount"),
    F32<&Header::LiftHeight>("LiftHeight"),
    F32<&Header::LiftSpeed>("LiftSpeed"),
    F32<&Header::RetractSpeed>("RetractSpeed"),
    F32<&Header::VolumeMl>("VolumeMl"),
    U32<&Header::AntiAliasing>("AntiAliasing"),
    U32<&Header::ResolutionX>("ResolutionX"),
    U32<&Header::ResolutionY>("ResolutionY"),
    F32<&Header::WeightG>("WeightG"),
    F32<&Header::Price>("Price"),
    binary::Zeros<Header>(4),  // the price's currency
    U32<&Header::PerLayerOverride>("PerLayerOverride"),
    U32<&Header::PrintTime>("PrintTime"),
    binary::Zeros<Header>(8),  // transition layers
};

// The PREVIEW table up to its pixels (Width × Height RGB565 words follow).
struct PreviewHead {
  std::string Name;  // "PREVIEW"
  uint32_t Length = 0;
  uint32_t Width = 0;
  uint32_t Resolution = 0;
  uint32_t Height = 0;
};
inline constexpr binary::Field<PreviewHead> kPreviewHead[] = {
    Text<&PreviewHead::Name, 12>("Name"), U32<&PreviewHead::Length>("Length"),
    U32<&PreviewHead::Width>("Width"),    U32<&PreviewHead::Resolution>("Resolution"),
    U32<&PreviewHead::Height>("Height"),
};

// The LAYERDEF table up to its records (Count records follow).
struct LayerDefHead {
  std::string Name;  // "LAYERDEF"
  uint32_t Length = 0;
  uint32_t Count = 0;
};
inline constexpr binary::Field<LayerDefHead> kLayerDefHead[] = {
    Text<&LayerDefHead::Name, 12>("Name"),
    U32<&LayerDefHead::Length>("Length"),
    U32<&LayerDefHead::Count>("Count"),
};

// One layer's record.
struct Record {
  uint32_t offset = 0, length = 0;
  float lift = 0, speed = 0, exposure = 0, thickness = 0;  // mm, mm/s, s, mm
  uint32_t lit = 0;                                        // pixels
};
inline constexpr binary::Field<Record> kRecord[] = {
    U32<&Record::offset>("DataAddress"),    U32<&Record::length>("DataLength"),
    F32<&Record::lift>("LiftHeight"),       F32<&Record::speed>("LiftSpeed"),
    F32<&Record::exposure>("ExposureTime"), F32<&Record::thickness>("LayerHeight"),
    U32<&Record::lit>("NonZeroPixelCount"), binary::Zeros<Record>(4),
};

inline constexpr uint32_t kMarkSize = binary::SizeOf<Mark>(kMark);
inline constexpr uint32_t kHeaderSize = binary::SizeOf<Header>(kHeader);
inline constexpr uint32_t kPreviewHeadSize = binary::SizeOf<PreviewHead>(kPreviewHead);
inline constexpr uint32_t kLayerDefHeadSize = binary::SizeOf<LayerDefHead>(kLayerDefHead);
inline constexpr uint32_t kRecordSize = binary::SizeOf<Record>(kRecord);
// A table's length field counts the bytes after it.
inline constexpr uint32_t kNamedSize = 12 + 4;

}  // namespace anycubic::detail
