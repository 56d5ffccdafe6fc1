/*
 * Turns the printer's mechanical and display settings into distances, and lists the settings that
 * are stored as JSON. ZPulseSize gives the travel of one motor pulse in microns; the height and
 * both pulse conversions are built on it and recompute it on each call, so they follow a changed
 * setting at once. Results that become int32_t pass through Truncate, which keeps extreme settings
 * within range. The field table at the end ties each listed member to its key in the stored text.
 */
#include "app/machine/machine.hpp"

#include <cmath>

namespace machine {

namespace {
// Truncation toward zero of a product that may exceed the range: saturate rather than overflow.
int32_t Truncate(double v) {
  // NaN compares false with both limits and would reach the cast, which is undefined for it. It
  // arises from 0 / 0, for example when 0 microns are divided by a pulse size of 0.
  if (std::isnan(v)) return 0;
  // Both limits are exact as doubles, and infinities are caught here too, so the cast below only
  // sees values that fit.
  if (v >= 2147483647.0) return 2147483647;
  // Written as a subtraction because 2147483648 does not fit an int, so its negation would not
  // have type int.
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int32_t>(v);
}
}  // namespace

double Configuration::ZPulseSize() const {
  // One pulse turns the screw by MotorDegree / MicroStep degrees, and a full turn of 360 degrees
  // moves LeadscrewPitch millimetres; the 1000 makes it microns. A pitch of 4, 1.8 degrees and 16
  // microsteps give 7200 / 5760 = 1.25 microns per pulse.
  return 1000 * LeadscrewPitch * MotorDegree / (360 * MicroStep);
}

// ZAxisHeight is multiplied by the pulse size, so it counts pulses, not millimetres: 160000 pulses
// of 1.25 microns are 200000 microns.
int32_t Configuration::ZAxisHeightMicron() const { return Truncate(ZAxisHeight * ZPulseSize()); }

// Needs no pulse size, since the setting is already a length. A part below one micron is cut off,
// not rounded.
int32_t Configuration::ResinMicron() const { return Truncate(1000 * ResinDistanceMm); }

int32_t Configuration::MicronToPulse(int32_t micron) const {
  // Adding 0.5 before truncating rounds a non-negative position to the nearest pulse: at 1.25
  // microns per pulse, 11 microns are 8.8 pulses, 9.3 after the addition, hence 9. A pulse size of
  // 0 makes the quotient infinite for a non-zero position, and Truncate then returns the int32_t
  // limit.
  return Truncate(micron / ZPulseSize() + 0.5);
}

int32_t Configuration::PulseToMicron(int32_t pulses) const {
  // Cuts off the fraction, unlike MicronToPulse, so a round trip may lose a micron: at 1.25
  // microns per pulse, 13 microns become 10 pulses, which read back as 12. The product is formed
  // in double and cannot overflow an int.
  return Truncate(pulses * ZPulseSize());
}

std::pair<double, double> Configuration::PlateSize() const {
  // YRes is optional: 0 means the pixels are square and XYRes serves both directions.
  const double y_pitch = YRes == 0 ? XYRes : YRes;
  // Width comes first, then height. The pixel count is cast before the division by 1000, as an
  // integer division would drop the remainder: 2560 pixels at an XYRes of 50 give 2.56 * 50 = 128,
  // not 100.
  return {static_cast<double>(ProjectorWidth) / 1000 * XYRes,
          y_pitch * static_cast<double>(ProjectorHeight) / 1000};
}

}  // namespace machine

// Defined outside namespace machine because it belongs to a specialization of jsonio::Record. The
// return type needs its jsonio:: prefix as it stands before the class name; after that name, Field
// and Declare are found without one.
std::span<const jsonio::Field<machine::Configuration>>
jsonio::Record<machine::Configuration>::Fields() {
  using machine::Configuration;
  // Keys are written in this order. The quoted names are the stored format: after a change to one,
  // text saved under the old key no longer fills the member, which silently keeps the value it had
  // before reading. Spellings such as LCDAdress must therefore stay as they are. A new setting
  // needs an entry here to be saved and loaded.
  static constexpr Field<Configuration> kFields[] = {
      Declare<&Configuration::Name>("Name"),
      Declare<&Configuration::Lang>("Lang"),
      Declare<&Configuration::Email>("Email"),
      Declare<&Configuration::PrinterID>("PrinterID"),
      Declare<&Configuration::Port>("Port"),
      Declare<&Configuration::PrinterType>("PrinterType"),
      Declare<&Configuration::ZAxisPin>("ZAxisPin"),
      Declare<&Configuration::DirectionPin>("DirectionPin"),
      Declare<&Configuration::ReverseDirectionPin>("ReverseDirectionPin"),
      Declare<&Configuration::LimitPin>("LimitPin"),
      Declare<&Configuration::LimitPinB>("LimitPinB"),
      Declare<&Configuration::LimitPinMode>("LimitPinMode"),
      Declare<&Configuration::LimitPinReset>("LimitPinReset"),
      Declare<&Configuration::WaitPin>("WaitPin"),
      Declare<&Configuration::EnablePin>("EnablePin"),
      Declare<&Configuration::EnablePinState>("EnablePinState"),
      Declare<&Configuration::EnablePinMode>("EnablePinMode"),
      Declare<&Configuration::FaultPin>("FaultPin"),
      Declare<&Configuration::FaultPinState>("FaultPinState"),
      Declare<&Configuration::ShutterPin>("ShutterPin"),
      Declare<&Configuration::ShutterType>("ShutterType"),
      Declare<&Configuration::ShutterMode>("ShutterMode"),
      Declare<&Configuration::ShutterOpen>("ShutterOpen"),
      Declare<&Configuration::ShutterClose>("ShutterClose"),
      Declare<&Configuration::ShutterOpenGcode>("ShutterOpenGcode"),
      Declare<&Configuration::ShutterCloseGcode>("ShutterCloseGcode"),
      Declare<&Configuration::ShutterSignalLength>("ShutterSignalLength"),
      Declare<&Configuration::FanOnGcode>("FanOnGcode"),
      Declare<&Configuration::FanOffGcode>("FanOffGcode"),
      Declare<&Configuration::MaxSpeed>("MaxSpeed"),
      Declare<&Configuration::MinSpeed>("MinSpeed"),
      Declare<&Configuration::StartupSpeed>("StartupSpeed"),
      Declare<&Configuration::StopPositionMm>("StopPositionMm"),
      Declare<&Configuration::ResinDistanceMm>("ResinDistanceMm"),
      Declare<&Configuration::ZAxisHeight>("ZAxisHeight"),
      Declare<&Configuration::MotorDegree>("MotorDegree"),
      Declare<&Configuration::MicroStep>("MicroStep"),
      Declare<&Configuration::LeadscrewPitch>("LeadscrewPitch"),
      Declare<&Configuration::LCDType>("LCDType"),
      Declare<&Configuration::LCDAdress>("LCDAdress"),
      Declare<&Configuration::LCDPath>("LCDPath"),
      Declare<&Configuration::ShieldType>("ShieldType"),
      Declare<&Configuration::ShieldEncoding>("ShieldEncoding"),
      Declare<&Configuration::ShieldI2CAddress>("ShieldI2CAddress"),
      Declare<&Configuration::ShieldUSBAddress>("ShieldUSBAddress"),
      Declare<&Configuration::ShieldSpeed>("ShieldSpeed"),
      Declare<&Configuration::ShieldBootup>("ShieldBootup"),
      Declare<&Configuration::ShieldShutdown>("ShieldShutdown"),
      Declare<&Configuration::ShieldStart>("ShieldStart"),
      Declare<&Configuration::ShieldResume>("ShieldResume"),
      Declare<&Configuration::ShieldPause>("ShieldPause"),
      Declare<&Configuration::ShieldUnpause>("ShieldUnpause"),
      Declare<&Configuration::ShieldFinish>("ShieldFinish"),
      Declare<&Configuration::ShieldForceStop>("ShieldForceStop"),
      Declare<&Configuration::ShieldAxisMode>("ShieldAxisMode"),
      Declare<&Configuration::ShieldPositioning>("ShieldPositioning"),
      Declare<&Configuration::ManualMoveGcode>("ManualMoveGcode"),
      Declare<&Configuration::TopGcode>("TopGcode"),
      Declare<&Configuration::BottomGcode>("BottomGcode"),
      Declare<&Configuration::CalibrationGcode>("CalibrationGcode"),
      Declare<&Configuration::CameraFrequency>("CameraFrequency"),
      Declare<&Configuration::CameraStore>("CameraStore"),
      Declare<&Configuration::CameraCommand>("CameraCommand"),
      Declare<&Configuration::ShutdownPin>("ShutdownPin"),
      Declare<&Configuration::ProjectorWidth>("ProjectorWidth"),
      Declare<&Configuration::ProjectorHeight>("ProjectorHeight"),
      Declare<&Configuration::ProjectorType>("ProjectorType"),
      Declare<&Configuration::ProjectorPowerCycle>("ProjectorPowerCycle"),
      Declare<&Configuration::ProjectorSpeed>("ProjectorSpeed"),
      Declare<&Configuration::ProjectorAddress>("ProjectorAddress"),
      Declare<&Configuration::ProjectorOn>("ProjectorOn"),
      Declare<&Configuration::ProjectorOff>("ProjectorOff"),
      Declare<&Configuration::ProjectorLampQuery>("ProjectorLampQuery"),
      Declare<&Configuration::ProjectorLampEffect>("ProjectorLampEffect"),
      Declare<&Configuration::ProjectorOnSyscall>("ProjectorOnSyscall"),
      Declare<&Configuration::ProjectorOffSyscall>("ProjectorOffSyscall"),
      Declare<&Configuration::ProjectorWarmup>("ProjectorWarmup"),
      Declare<&Configuration::DisplayController>("DisplayController"),
      Declare<&Configuration::ImageMirror>("ImageMirror"),
      Declare<&Configuration::LightOutputFormula>("LightOutputFormula"),
      Declare<&Configuration::BarrelFactor>("BarrelFactor"),
      Declare<&Configuration::BarrelX>("BarrelX"),
      Declare<&Configuration::BarrelY>("BarrelY"),
      Declare<&Configuration::FBPath>("FBPath"),
      Declare<&Configuration::XYRes>("XYRes"),
      Declare<&Configuration::YRes>("YRes"),
      Declare<&Configuration::Mute>("Mute"),
      Declare<&Configuration::DisplayID>("DisplayID"),
      Declare<&Configuration::DefaultProfile>("DefaultProfile"),
      Declare<&Configuration::SpeedFormula>("SpeedFormula"),
      Declare<&Configuration::RemoteSlicer>("RemoteSlicer"),
      Declare<&Configuration::PressureType>("PressureType"),
      Declare<&Configuration::PressureAddress>("PressureAddress"),
      Declare<&Configuration::PressureSpeed>("PressureSpeed"),
      Declare<&Configuration::PressureRegex>("PressureRegex"),
      Declare<&Configuration::PressureDebug>("PressureDebug"),
      Declare<&Configuration::ScaleClockPin>("ScaleClockPin"),
      Declare<&Configuration::ScaleDataPin>("ScaleDataPin"),
      Declare<&Configuration::OpenScaleAddress>("OpenScaleAddress"),
      Declare<&Configuration::Theme>("Theme"),
      Declare<&Configuration::CustomValues>("CustomValues"),
      Declare<&Configuration::AutoSlice>("AutoSlice"),
      Declare<&Configuration::PreviewGenerate>("PreviewGenerate"),
      Declare<&Configuration::PreviewWidth>("PreviewWidth"),
      Declare<&Configuration::PreviewHeight>("PreviewHeight"),
      Declare<&Configuration::USBDisplayAddress>("USBDisplayAddress"),
  };
  // The span points into the static array, so it stays valid after the return and no entries are
  // copied.
  return kFields;
}
