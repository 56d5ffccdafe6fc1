// The 180-byte header of Longer files, described once as a field table that the writer and the
// reader both walk. Private to the package.
#pragma once

#include <cstdint>
#include <string>

#include "app/export/binary/binary.hpp"

namespace longer::detail {

using binary::F32;
using binary::U32;

// Times in ms, heights in mm, speeds in mm/min. The fields named Unknown hold what the vendor
// files hold, their meaning not known; the "Copy" fields repeat the one before.
struct Header {
  std::string Magic = "Longer3D";
  uint32_t Unknown08 = 0xFF000001;
  uint32_t Unknown0C = 1;
  uint32_t PrinterModel = 0;
  uint32_t Unknown18 = 34;  // "magic key"
  // Two axes, written long side (rows of the layer images) first as the vendor files have them;
  // files with the other order exist.
  float PixelsPerMm1 = 0;
  float PixelsPerMm2 = 0;
  float Resolution1 = 0;
  float Resolution2 = 0;
  float LayerHeight = 0;
  float ExposureTime = 0;
  float BottomExposureTime = 0;
  float Unknown38 = 10;
  float LightOffDelay = 0;
  float BottomLightOffDelay = 0;
  float BottomHeight = 0;  // the bottom layers' height
  float Unknown48 = 0.6f;
  float BottomLiftHeight = 0;
  float LiftHeight = 0;
  float LiftSpeed = 0;
  float LiftSpeedCopy = 0;
  float BottomLiftSpeed = 0;
  float BottomLiftSpeedCopy = 0;
  float Unknown64 = 5, Unknown68 = 60, Unknown6C = 10, Unknown70 = 600, Unknown74 = 600,
        Unknown78 = 2, Unknown7C = 0.2f, Unknown80 = 60, Unknown84 = 1, Unknown88 = 6,
        Unknown8C = 150, Unknown90 = 1001;
  float MachineZ = 0;
  uint32_t LayerCount = 0;
  uint32_t UnknownA8 = 4;
  uint32_t PreviewSizeX = 0;
  uint32_t PreviewSizeY = 0;
};

inline constexpr binary::Field<Header> kHeader[] = {
    binary::Text<&Header::Magic, 8>("Magic"),
    U32<&Header::Unknown08>("Unknown08"),
    U32<&Header::Unknown0C>("Unknown0C"),
    U32<&Header::PrinterModel>("PrinterModel"),
    binary::Zeros<Header>(4),
    U32<&Header::Unknown18>("Unknown18"),
    F32<&Header::PixelsPerMm1>("PixelsPerMm1"),
    F32<&Header::PixelsPerMm2>("PixelsPerMm2"),
    F32<&Header::Resolution1>("Resolution1"),
    F32<&Header::Resolution2>("Resolution2"),
    F32<&Header::LayerHeight>("LayerHeight"),
    F32<&Header::ExposureTime>("ExposureTime"),
    F32<&Header::BottomExposureTime>("BottomExposureTime"),
    F32<&Header::Unknown38>("Unknown38"),
    F32<&Header::LightOffDelay>("LightOffDelay"),
    F32<&Header::BottomLightOffDelay>("BottomLightOffDelay"),
    F32<&Header::BottomHeight>("BottomHeight"),
    F32<&Header::Unknown48>("Unknown48"),
    F32<&Header::BottomLiftHeight>("BottomLiftHeight"),
    F32<&Header::LiftHeight>("LiftHeight"),
    F32<&Header::LiftSpeed>("LiftSpeed"),
    F32<&Header::LiftSpeedCopy>("LiftSpeedCopy"),
    F32<&Header::BottomLiftSpeed>("BottomLiftSpeed"),
    F32<&Header::BottomLiftSpeedCopy>("BottomLiftSpeedCopy"),
    F32<&Header::Unknown64>("Unknown64"),
    F32<&Header::Unknown68>("Unknown68"),
    F32<&Header::Unknown6C>("Unknown6C"),
    F32<&Header::Unknown70>("Unknown70"),
    F32<&Header::Unknown74>("Unknown74"),
    F32<&Header::Unknown78>("Unknown78"),
    F32<&Header::Unknown7C>("Unknown7C"),
    F32<&Header::Unknown80>("Unknown80"),
    F32<&Header::Unknown84>("Unknown84"),
    F32<&Header::Unknown88>("Unknown88"),
    F32<&Header::Unknown8C>("Unknown8C"),
    F32<&Header::Unknown90>("Unknown90"),
    F32<&Header::MachineZ>("MachineZ"),
    binary::Zeros<Header>(12),
    U32<&Header::LayerCount>("LayerCount"),
    U32<&Header::UnknownA8>("UnknownA8"),
    U32<&Header::PreviewSizeX>("PreviewSizeX"),
    U32<&Header::PreviewSizeY>("PreviewSizeY"),
};
inline constexpr uint32_t kHeaderSize = binary::SizeOf<Header>(kHeader);

}  // namespace longer::detail
