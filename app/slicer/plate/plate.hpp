// A sliced plate as printer hosts know it (`PlateStruct`, saved as "plate.json" in the plate
// directory), the agent-wide plate list of multi-profile slicing (`Plates`, guarded by
// `PlatesLock`), the plate's per-layer areas ("info.json"), and opening a plate directory with
// the profile and options it was sliced with (`Open`).
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/jsonio/jsonio.hpp"
#include "app/profile/profile.hpp"
#include "app/slicer/boundary/boundary.hpp"
#include "app/slicer/format/format.hpp"
#include "app/slicer/records/records.hpp"
#include "app/slicer/renderer/area/area.hpp"
#include "app/status/status.hpp"

namespace plate {

// A blacked-out screen rectangle in pixels (JSON keys in lower case).
struct Rectangle {
  uint64_t x1 = 0;
  uint64_t x2 = 0;
  uint64_t y1 = 0;
  uint64_t y2 = 0;
};

// One plate. Fields the agent does not interpret are carried unchanged. The JSON object lists
// the saved fields in this order and ends with the bounding box's six keys.
struct PlateStruct {
  int64_t PlateID = 0;  // 0 for a plate sliced for a single model
  int64_t ProfileID = 0;
  jsonio::Time CreatedDate;
  std::string StopLayers;
  std::string Path;  // display name
  int64_t LowQualityLayerNumber = 0;
  uint8_t AutoCenter = 0;
  uint64_t Updated = 0;  // seconds since 1970 of the last Update
  uint64_t LastPrint = 0;
  int64_t PrintTime = 0;
  int64_t PrintEst = 0;
  uint8_t ImageRotate = 0;  // 0 = the profile's rotation, else rotation code + 1
  float MaskEffect = 0;     // % brightening of the mask; 100 = no mask
  double XRes = 0;          // µm overrides; 0 = none
  double YRes = 0;
  double ZRes = 0;
  std::string MultiCure;
  std::vector<double> CureTimes;  // seconds; the count is the multi-cure copy count
  std::vector<float> DynamicThickness;
  float Offset = 0;  // Z shift, mm
  std::vector<int64_t> OverHangs;
  bool Risky = false;
  bool IsFaulty = false;
  std::vector<int64_t> FaultyLayers;
  bool Corrupted = false;
  float TotalSolidArea = 0;                // resin estimate, ml
  std::vector<area::LayerInfo> FillAreas;  // not saved here ("info.json")
  std::string BlackoutData;                // JSON text of a rectangle list
  int64_t LayersCount = 0;
  std::vector<Rectangle> Rectangles;  // decoded from BlackoutData; not saved
  bool Processed = false;
  std::string CustomDir;  // not saved
  uint8_t Status = 0;     // not saved
  bool Feedback = false;
  int64_t PrintID = 0;
  records::MultiCure MC;
  boundary::Boundaries Box;  // embedded: Xmin … Zmax at the top level

  // CustomDir when set, else "public/plates/" + PlateID (relative to the working directory).
  std::string Dir() const;
  // For a numbered plate only: sets Updated to now under PlatesLock and saves the record to
  // Dir() + "/plate.json". Plate 0 is left untouched.
  void Update();
  // TotalSolidArea = thickness (µm) × (sum of the entries' areas in mm² / 1000000), in ml.
  void UpdateFillAreas(float thickness);
  // UpdateFillAreas, then saves FillAreas to Dir() + "/info.json" holding PlatesLock shared.
  void SaveInfoJSON(float thickness);
  // Reads Dir() + "/info.json" into FillAreas holding PlatesLock exclusively; a missing or bad
  // file leaves FillAreas as it was.
  void LoadFillAreas();
};

// The plates registered for multi-profile slicing.
struct PlatesStruct : std::vector<std::shared_ptr<PlateStruct>> {
  // Under PlatesLock shared, the first plate numbered `id`, or a fresh plate 0; then its fill
  // areas are loaded and its BlackoutData decoded into Rectangles (errors ignored).
  std::shared_ptr<PlateStruct> Select(int64_t id) const;
};

// The agent-wide plate list and the lock over it and over the plates' Updated and FillAreas.
extern PlatesStruct Plates;
extern std::shared_mutex PlatesLock;

// The file's size and true when it can be examined; (0, false) otherwise.
std::pair<int64_t, bool> FileExists(const std::string& path);

// A plate directory as a slice job left it.
struct Directory {
  PlateStruct plate;        // plate.json, CustomDir set to the directory
  profile::Struct profile;  // profile.json
  format::Options options;  // options.json without the exposure mask (format::LoadWithoutMask)
};

// The file of a plate directory that could not be read, and why (setting::Load's words).
struct OpenFault {
  enum class File { Plate, Profile, Options } file;
  status::Error error;
};

// Reads the plate directory `dir`: plate.json, profile.json, options.json, in this order, and
// stops at the first that cannot be read. Writes nothing.
[[nodiscard]] std::expected<Directory, OpenFault> Open(const std::string& dir);

}  // namespace plate

template <>
struct jsonio::Record<plate::Rectangle> {
  static std::span<const jsonio::Field<plate::Rectangle>> Fields();
};
template <>
struct jsonio::Record<plate::PlateStruct> {
  static std::span<const jsonio::Field<plate::PlateStruct>> Fields();
};
