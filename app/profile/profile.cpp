/*
 * Turns a profile's colour texts into channel bytes and gives the JSON layer a table of keys and
 * members for three record types. The colour getters pass the stored text through one lenient
 * parser, which reports no error and leaves unread channels at 255. Each table is a constant array
 * handed out as a span, and its order is the order of the keys in an encoded document.
 */
#include "app/profile/profile.hpp"

namespace profile {

namespace {
// Gives 0 to 15 for a digit in either letter case, so 'b' is 1 + 10 = 11. The -1 for other
// characters is what tells StrToRGB that a number has ended.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

RGB StrToRGB(std::string_view text) {
  RGB rgb;
  // The empty test must come first, because text[0] may not be read on an empty view. Without a
  // leading '#' the result is white, the default of RGB.
  if (text.empty() || text[0] != '#') return rgb;
  // The size counts the '#', so 4 bytes mean one digit per channel. Other sizes take up to two,
  // which is why "#12345" reads as 0x12, 0x34 and 5.
  const size_t width = text.size() == 4 ? 1 : 2;
  uint8_t* parts[] = {&rgb.R, &rgb.G, &rgb.B};
  size_t pos = 1;
  for (uint8_t* part : parts) {
    int value = 0;
    size_t n = 0;
    // pos runs on from channel to channel, and its bounds test has to precede the read of
    // text[pos]. With at most two digits the value cannot exceed 15 * 16 + 15 = 255, so the cast
    // to a byte below loses nothing.
    while (n < width && pos < text.size() && HexDigit(text[pos]) >= 0) {
      value = value * 16 + HexDigit(text[pos]);
      ++n, ++pos;
    }
    // Leaving before the store keeps this channel and the later ones at 255. In "#12zz00" red
    // becomes 18, then green finds no digit, and the "00" is not reached.
    if (n == 0) break;
    *part = static_cast<uint8_t>(value);
  }
  // Characters after the blue channel are ignored, so "#0a0b0c0d" gives 10, 11, 12.
  return rgb;
}

// The text is parsed on each call, so a changed FillColor takes effect at once. An empty one gives
// opaque white.
RGBA Struct::FillRGB() const {
  const RGB c = StrToRGB(FillColor);
  return {c.R, c.G, c.B, 255};
}

RGBA Struct::BlankRGB() const {
  const RGB c = StrToRGB(BlankColor);
  return {c.R, c.G, c.B, 255};
}

}  // namespace profile

using jsonio::Declare;
using jsonio::Field;

std::span<const Field<profile::RGBA>> jsonio::Record<profile::RGBA>::Fields() {
  using profile::RGBA;
  // Static storage keeps the array alive after the return, as the span only points to it.
  static constexpr Field<RGBA> kFields[] = {
      Declare<&RGBA::R>("R"),
      Declare<&RGBA::G>("G"),
      Declare<&RGBA::B>("B"),
      Declare<&RGBA::A>("A"),
  };
  return kFields;
}

std::span<const Field<profile::Struct>> jsonio::Record<profile::Struct>::Fields() {
  using profile::Struct;
  // The keys are literals apart from the member names, so renaming a member leaves the documents
  // unchanged, while editing a literal changes the format. A new member of Struct needs an entry
  // here at the place its key should take.
  static constexpr Field<Struct> kFields[] = {
      Declare<&Struct::ResinID>("ResinID"),
      Declare<&Struct::ProfileID>("ProfileID"),
      Declare<&Struct::Title>("Title"),
      Declare<&Struct::Desc>("Desc"),
      Declare<&Struct::ResinPrice>("ResinPrice"),
      Declare<&Struct::ZStepWait>("ZStepWait"),
      Declare<&Struct::SlowSectionHeight>("SlowSectionHeight"),
      Declare<&Struct::SlowSectionStepWait>("SlowSectionStepWait"),
      Declare<&Struct::TopWait>("TopWait"),
      Declare<&Struct::WaitHeight>("WaitHeight"),
      Declare<&Struct::CureTime>("CureTime"),
      Declare<&Struct::DynamicWaitAfterLift>("DynamicWaitAfterLift"),
      Declare<&Struct::DynamicCureTime>("DynamicCureTime"),
      Declare<&Struct::DynamicSpeed>("DynamicSpeed"),
      Declare<&Struct::DynamicLift>("DynamicLift"),
      Declare<&Struct::Depth>("Depth"),
      Declare<&Struct::WaitBeforePrint>("WaitBeforePrint"),
      Declare<&Struct::WaitAfterPrint>("WaitAfterPrint"),
      Declare<&Struct::JumpHeight>("JumpHeight"),
      Declare<&Struct::JumpPerLayer>("JumpPerLayer"),
      Declare<&Struct::SupportTopWait>("SupportTopWait"),
      Declare<&Struct::SupportWaitHeight>("SupportWaitHeight"),
      Declare<&Struct::SupportLayerNumber>("SupportLayerNumber"),
      Declare<&Struct::SupportCureTime>("SupportCureTime"),
      Declare<&Struct::SupportDepth>("SupportDepth"),
      Declare<&Struct::SupportWaitBeforePrint>("SupportWaitBeforePrint"),
      Declare<&Struct::SupportWaitAfterPrint>("SupportWaitAfterPrint"),
      Declare<&Struct::AdaptSlicing>("AdaptSlicing"),
      Declare<&Struct::AdaptSlicingMin>("AdaptSlicingMin"),
      Declare<&Struct::AdaptSlicingMax>("AdaptSlicingMax"),
      Declare<&Struct::LowQualityCureTime>("LowQualityCureTime"),
      Declare<&Struct::LowQualitySkipPerLayer>("LowQualitySkipPerLayer"),
      Declare<&Struct::XYRes>("XYRes"),
      Declare<&Struct::YRes>("YRes"),
      Declare<&Struct::XYResPerc>("XYResPerc"),
      Declare<&Struct::ZResPerc>("ZResPerc"),
      Declare<&Struct::SupportOffset>("SupportOffset"),
      Declare<&Struct::Offset>("Offset"),
      Declare<&Struct::FillColor>("FillColor"),
      Declare<&Struct::BlankColor>("BlankColor"),
      Declare<&Struct::ShieldBeforeLayer>("ShieldBeforeLayer"),
      Declare<&Struct::ShieldAfterLayer>("ShieldAfterLayer"),
      Declare<&Struct::PixelDiming>("PixelDiming"),
      Declare<&Struct::DimAmount>("DimAmount"),
      Declare<&Struct::DimWall>("DimWall"),
      Declare<&Struct::DimSkip>("DimSkip"),
      Declare<&Struct::TransitionalLayer>("TransitionalLayer"),
      Declare<&Struct::ElephantMidExposure>("ElephantMidExposure"),
      Declare<&Struct::ElephantType>("ElephantType"),
      Declare<&Struct::ElephantAmount>("ElephantAmount"),
      Declare<&Struct::ElephantWall>("ElephantWall"),
      Declare<&Struct::ElephantLayers>("ElephantLayers"),
      Declare<&Struct::HatchingType>("HatchingType"),
      Declare<&Struct::HatchingWall>("HatchingWall"),
      Declare<&Struct::HatchingGap>("HatchingGap"),
      Declare<&Struct::HatchingOuterWall>("HatchingOuterWall"),
      Declare<&Struct::HatchingTopCap>("HatchingTopCap"),
      Declare<&Struct::HatchingBottomCap>("HatchingBottomCap"),
      Declare<&Struct::AntiAlias>("AntiAlias"),
      Declare<&Struct::AntiAlias3D>("AntiAlias3D"),
      Declare<&Struct::AntiAlias3DDistance>("AntiAlias3DDistance"),
      Declare<&Struct::AntiAlias3DMin>("AntiAlias3DMin"),
      Declare<&Struct::MultiCureGap>("MultiCureGap"),
      Declare<&Struct::ImageRotate>("ImageRotate"),
      Declare<&Struct::IgnoreMask>("IgnoreMask"),
      Declare<&Struct::ShieldStart>("ShieldStart"),
      Declare<&Struct::ShieldResume>("ShieldResume"),
      Declare<&Struct::ShieldFinish>("ShieldFinish"),
      Declare<&Struct::LaserCode>("LaserCode"),
      Declare<&Struct::Updated>("Updated"),
  };
  return kFields;
}

// Lists just the summary's keys; a full profile still decodes into it, with its other keys passed
// over.
std::span<const Field<profile::Profile>> jsonio::Record<profile::Profile>::Fields() {
  using profile::Profile;
  static constexpr Field<Profile> kFields[] = {
      Declare<&Profile::Title>("Title"),
      Declare<&Profile::ProfileID>("ProfileID"),
      Declare<&Profile::Depth>("Depth"),
  };
  return kFields;
}
