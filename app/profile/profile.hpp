// A printer host's resin and printing profile (`Struct`), the host's profile list, the reduced
// profile summary of printer listings, and the parsing of the profile's colour texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/jsonio/jsonio.hpp"

namespace profile {

// An RGBA colour of the layer images: four 8-bit channels. JSON: {"R":…,"G":…,"B":…,"A":…}.
struct RGBA {
  uint8_t R = 0;
  uint8_t G = 0;
  uint8_t B = 0;
  uint8_t A = 0;
  bool operator==(const RGBA&) const = default;
};

// One profile; its JSON form is the host's, keys as the members are named, in this order.
// Members the agent does not interpret are carried unchanged.
struct Struct {
  int64_t ResinID = 0;
  int64_t ProfileID = 0;
  std::string Title;
  std::string Desc;
  float ResinPrice = 0;
  int64_t ZStepWait = 0;
  float SlowSectionHeight = 0;
  int64_t SlowSectionStepWait = 0;
  float TopWait = 0;
  float WaitHeight = 0;
  float CureTime = 0;
  std::string DynamicWaitAfterLift;
  std::string DynamicCureTime;
  std::string DynamicSpeed;
  std::string DynamicLift;
  float Depth = 0;
  float WaitBeforePrint = 0;
  float WaitAfterPrint = 0;
  float JumpHeight = 0;
  int64_t JumpPerLayer = 0;
  float SupportTopWait = 0;
  float SupportWaitHeight = 0;
  int64_t SupportLayerNumber = 0;
  float SupportCureTime = 0;
  float SupportDepth = 0;
  float SupportWaitBeforePrint = 0;
  float SupportWaitAfterPrint = 0;
  uint8_t AdaptSlicing = 0;
  float AdaptSlicingMin = 0;
  float AdaptSlicingMax = 0;
  float LowQualityCureTime = 0;
  int64_t LowQualitySkipPerLayer = 0;
  double XYRes = 0;
  double YRes = 0;
  double XYResPerc = 0;
  float ZResPerc = 0;
  float SupportOffset = 0;
  float Offset = 0;
  std::string FillColor;
  std::string BlankColor;
  std::string ShieldBeforeLayer;
  std::string ShieldAfterLayer;
  uint8_t PixelDiming = 0;
  float DimAmount = 0;
  int64_t DimWall = 0;
  uint64_t DimSkip = 0;
  uint8_t TransitionalLayer = 0;
  uint8_t ElephantMidExposure = 0;
  uint8_t ElephantType = 0;
  float ElephantAmount = 0;
  int64_t ElephantWall = 0;
  int64_t ElephantLayers = 0;
  uint8_t HatchingType = 0;
  int64_t HatchingWall = 0;
  int64_t HatchingGap = 0;
  int64_t HatchingOuterWall = 0;
  int64_t HatchingTopCap = 0;
  int64_t HatchingBottomCap = 0;
  uint8_t AntiAlias = 0;
  uint8_t AntiAlias3D = 0;
  float AntiAlias3DDistance = 0;
  uint8_t AntiAlias3DMin = 0;
  float MultiCureGap = 0;
  uint8_t ImageRotate = 0;
  uint8_t IgnoreMask = 0;
  std::string ShieldStart;
  std::string ShieldResume;
  std::string ShieldFinish;
  std::string LaserCode;
  uint64_t Updated = 0;

  // StrToRGB(FillColor) with alpha 255.
  RGBA FillRGB() const;
  // StrToRGB(BlankColor) with alpha 255: an empty BlankColor renders empty pixels white.
  RGBA BlankRGB() const;
};

// The host's profile list; JSON: an array of profiles ("[]" and null are empty lists).
using ProfilesStruct = std::vector<Struct>;

// The reduced view of a profile in printer listings. Depth is a whole number here, so a
// document whose Depth has a fractional part fails to decode into it.
struct Profile {
  std::string Title;
  int64_t ProfileID = 0;
  int64_t Depth = 0;
};

struct RGB {
  uint8_t R = 255;
  uint8_t G = 255;
  uint8_t B = 255;
  bool operator==(const RGB&) const = default;
};

// Parses "#rrggbb" (hexadecimal numbers of at most two digits each) or, for texts of exactly
// four bytes, "#rgb" with single-digit components that are not expanded ("#fff" is 15, 15, 15).
// Scanning stops at the first character that does not fit; components not read stay 255.
RGB StrToRGB(std::string_view text);

}  // namespace profile

template <>
struct jsonio::Record<profile::RGBA> {
  static std::span<const jsonio::Field<profile::RGBA>> Fields();
};
template <>
struct jsonio::Record<profile::Struct> {
  static std::span<const jsonio::Field<profile::Struct>> Fields();
};
template <>
struct jsonio::Record<profile::Profile> {
  static std::span<const jsonio::Field<profile::Profile>> Fields();
};
