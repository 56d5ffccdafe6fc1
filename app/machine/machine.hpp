// A printer host's machine configuration: its hardware set-up, screen, resolution and preview
// settings, exactly as the host serves it (GET /json/db/machine.json), with the record's derived
// quantities. The agent reads it and never edits it.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <utility>

#include "app/jsonio/jsonio.hpp"

namespace machine {

// A reader-writer lock that a copied record gets afresh (copies share no lock).
struct RWLock {
  RWLock() = default;
  RWLock(const RWLock&) {}
  RWLock& operator=(const RWLock&) { return *this; }
  mutable std::shared_mutex mu;
};

// The machine configuration record; its JSON form is the host's document, keys as the members
// are named, in this order. Missing keys leave members at zero, false or empty.
struct Configuration {
  std::string Name;
  std::string Lang;
  std::string Email;
  int64_t PrinterID = 0;
  int64_t Port = 0;
  uint8_t PrinterType = 0;
  uint8_t ZAxisPin = 0;
  uint8_t DirectionPin = 0;
  uint8_t ReverseDirectionPin = 0;
  uint8_t LimitPin = 0;
  uint8_t LimitPinB = 0;
  uint8_t LimitPinMode = 0;
  uint8_t LimitPinReset = 0;
  uint8_t WaitPin = 0;
  uint8_t EnablePin = 0;
  uint8_t EnablePinState = 0;
  uint8_t EnablePinMode = 0;
  uint8_t FaultPin = 0;
  uint8_t FaultPinState = 0;
  uint8_t ShutterPin = 0;
  uint8_t ShutterType = 0;
  uint8_t ShutterMode = 0;
  uint64_t ShutterOpen = 0;
  uint64_t ShutterClose = 0;
  std::string ShutterOpenGcode;
  std::string ShutterCloseGcode;
  uint64_t ShutterSignalLength = 0;
  std::string FanOnGcode;
  std::string FanOffGcode;
  int64_t MaxSpeed = 0;
  int64_t MinSpeed = 0;
  int64_t StartupSpeed = 0;
  double StopPositionMm = 0;
  double ResinDistanceMm = 0;
  int32_t ZAxisHeight = 0;
  double MotorDegree = 0;
  double MicroStep = 0;
  double LeadscrewPitch = 0;
  uint8_t LCDType = 0;
  uint8_t LCDAdress = 0;
  std::string LCDPath;
  uint8_t ShieldType = 0;
  uint8_t ShieldEncoding = 0;
  uint8_t ShieldI2CAddress = 0;
  std::string ShieldUSBAddress;
  int64_t ShieldSpeed = 0;
  std::string ShieldBootup;
  std::string ShieldShutdown;
  std::string ShieldStart;
  std::string ShieldResume;
  std::string ShieldPause;
  std::string ShieldUnpause;
  std::string ShieldFinish;
  std::string ShieldForceStop;
  uint8_t ShieldAxisMode = 0;
  uint8_t ShieldPositioning = 0;
  std::string ManualMoveGcode;
  std::string TopGcode;
  std::string BottomGcode;
  std::string CalibrationGcode;
  int8_t CameraFrequency = 0;
  int8_t CameraStore = 0;
  std::string CameraCommand;
  uint8_t ShutdownPin = 0;
  int64_t ProjectorWidth = 0;
  int64_t ProjectorHeight = 0;
  uint8_t ProjectorType = 0;
  uint8_t ProjectorPowerCycle = 0;
  int64_t ProjectorSpeed = 0;
  std::string ProjectorAddress;
  std::string ProjectorOn;
  std::string ProjectorOff;
  std::string ProjectorLampQuery;
  float ProjectorLampEffect = 0;
  std::string ProjectorOnSyscall;
  std::string ProjectorOffSyscall;
  double ProjectorWarmup = 0;
  uint8_t DisplayController = 0;
  uint8_t ImageMirror = 0;
  std::string LightOutputFormula;
  double BarrelFactor = 0;
  int64_t BarrelX = 0;
  int64_t BarrelY = 0;
  std::string FBPath;
  double XYRes = 0;
  double YRes = 0;
  uint8_t Mute = 0;
  uint32_t DisplayID = 0;
  int64_t DefaultProfile = 0;
  std::string SpeedFormula;
  std::string RemoteSlicer;
  uint8_t PressureType = 0;
  std::string PressureAddress;
  int64_t PressureSpeed = 0;
  std::string PressureRegex;
  bool PressureDebug = false;
  uint8_t ScaleClockPin = 0;
  uint8_t ScaleDataPin = 0;
  std::string OpenScaleAddress;
  uint8_t Theme = 0;
  std::map<std::string, std::string> CustomValues;
  uint8_t AutoSlice = 0;
  uint8_t PreviewGenerate = 0;
  int64_t PreviewWidth = 0;
  int64_t PreviewHeight = 0;
  std::string USBDisplayAddress;

  RWLock Lock;  // not part of the JSON

  // Z travel per motor pulse in µm: 1000 × LeadscrewPitch × MotorDegree / (360 × MicroStep).
  double ZPulseSize() const;
  // ZAxisHeight (pulses) × ZPulseSize, truncated toward zero.
  int32_t ZAxisHeightMicron() const;
  // 1000 × ResinDistanceMm, truncated.
  int32_t ResinMicron() const;
  // µm / ZPulseSize + 0.5, truncated: the nearest pulse.
  int32_t MicronToPulse(int32_t micron) const;
  // pulses × ZPulseSize, truncated.
  int32_t PulseToMicron(int32_t pulses) const;
  // Build area in mm: (ProjectorWidth / 1000 × XYRes, y pitch × ProjectorHeight / 1000), the y
  // pitch being YRes, or XYRes when YRes is 0.
  std::pair<double, double> PlateSize() const;
};

}  // namespace machine

template <>
struct jsonio::Record<machine::Configuration> {
  static std::span<const jsonio::Field<machine::Configuration>> Fields();
};
