// The options record of one slice job (`Options`): source model, screen geometry and resolution,
// corrections, output locations, run-time flags and results; saved as "options.json". The JSON
// forms of the records it shares with the plate record are in app/slicer/records.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/compress/compress.hpp"
#include "app/jsonio/jsonio.hpp"
#include "app/profile/profile.hpp"
#include "app/slicer/boundary/boundary.hpp"
#include "app/slicer/records/records.hpp"
#include "app/slicer/renderer/area/area.hpp"
#include "app/status/status.hpp"

namespace format {

using RGBA = profile::RGBA;

// Placement of several copies of the model on the screen (multi-cure).
using MultiCure = records::MultiCure;

// A flag written by one task and polled by others. Copying a record copies the current value.
template <typename T>
class Flag {
 public:
  Flag() = default;
  Flag(T v) : v_(v) {}  // NOLINT: implicit, reads like the plain field
  Flag(const Flag& o) : v_(o.load()) {}
  Flag& operator=(const Flag& o) {
    store(o.load());
    return *this;
  }
  Flag& operator=(T v) {
    store(v);
    return *this;
  }
  T load() const { return v_.load(std::memory_order_acquire); }
  void store(T v) { v_.store(v, std::memory_order_release); }
  operator T() const { return load(); }  // NOLINT

 private:
  std::atomic<T> v_{};
};

// A lock that a copied record gets afresh.
struct Mutex {
  Mutex() = default;
  Mutex(const Mutex&) {}
  Mutex& operator=(const Mutex&) { return *this; }
  std::mutex mu;
};

// The open source file and the buffered reader over it (see Options::OpenFile).
struct OpenedFile {
  std::shared_ptr<std::ifstream> file;
  std::shared_ptr<std::istream> reader;
};

// One slice job's options. One record belongs to one job; the readers, the render engine and
// its workers share it. Only FaultyLayers and IsFaulty are written concurrently (under
// faultyLock); Running, KillKey and PauseKey are atomic flags. Units: µm for resolutions and
// thicknesses, mm for model coordinates, pixels for screen positions.
struct Options {
  std::string File;        // source model path
  std::string Type;        // "stl", "obj", "svg", "slc" or "nslice"
  std::string URL;         // unused
  std::string OutputPath;  // the plate's working directory
  double XRes = 0;         // pixel pitch along X, µm
  double YRes = 0;
  int64_t PWidth = 0;  // screen size, pixels
  int64_t PHeight = 0;
  float ScaleFactor = 0;  // not interpreted
  bool AntiAlias = false;
  uint8_t AntiAlias3D = 0;
  uint8_t AutoCenter = 0;   // 0 centre the box, 1 origin at the centre, 2 origin at the corner
  uint8_t ImageRotate = 0;  // 0 to 3; 1 and 3 exchange the screen axes
  uint8_t ImageMirror = 0;
  RGBA FillColor;
  RGBA BlankColor;
  int64_t StartLayer = 0;
  int64_t SplitProcessing = 0;
  int64_t FileSize = 0;  // MiB, truncated
  float SupportDepth = 0;
  int64_t SupportLayerNumber = 0;
  double Thickness = 0;   // nominal layer thickness, µm
  float XOffset = 0;      // screen X of model X = 0, pixels
  float YOffset = 0;      // screen Y of model Y = 0; screen Y grows downward
  float ZOffset = 0;      // mm added to every layer height
  double XPixelSize = 0;  // mm
  double YPixelSize = 0;
  float Offset = 0;
  float SupportOffset = 0;
  bool SliceFromZero = false;
  double BarrelFactor = 0;
  int64_t BarrelX = 0;
  int64_t BarrelY = 0;
  int64_t PlateID = 0;
  int64_t LayerCount = 0;
  std::vector<uint8_t> Mask;  // RGBA mask pixels, row by row; empty = none
  bool IgnoreMask = false;
  uint8_t AdaptSlicing = 0;
  float AdaptSlicingMin = 0;
  float AdaptSlicingMax = 0;
  std::string AdaptExport;
  uint8_t Dimming = 0;
  int64_t Wall = 0;
  uint8_t DimAmount = 0;
  uint64_t DimSkip = 0;
  uint8_t ElephantMidExposure = 0;
  uint8_t ElephantType = 0;
  float ElephantAmount = 0;
  int64_t ElephantWall = 0;
  int64_t ElephantLayers = 0;
  uint8_t Hatching = 0;
  int64_t HatchingGap = 0;
  int64_t HatchingWall = 0;
  int64_t HatchingOuterWall = 0;
  int64_t HatchingTopCap = 0;
  int64_t HatchingBottomCap = 0;
  bool PreviewGenerate = false;
  int64_t PreviewHeight = 0;
  int64_t PreviewWidth = 0;
  std::string PreviewColor;
  Flag<bool> Running;
  Flag<bool> KillKey;
  Flag<int8_t> PauseKey;
  bool Debug = false;
  uint8_t ExportType = 0;  // 0 PNG layers in OutputPath, 1 vector layer archive at ExportPath
  bool IsFaulty = false;
  std::vector<int64_t> FaultyLayers;
  std::vector<int64_t> OverhangLayers;
  std::map<int64_t, uint8_t> LayerStatus;  // unused
  std::shared_ptr<boundary::Boundaries> Boundary;
  std::shared_ptr<area::AreaStruct> Area;
  MultiCure MC;
  std::vector<float> DynamicThickness;  // entry i: height in mm above the bottom of layer i + 1
  std::string ExportPath;

  // Not saved:
  Mutex faultyLock;
  std::shared_ptr<std::istream> R;
  std::shared_ptr<std::ifstream> OFile;
  std::shared_ptr<compress::Storage> DFile;

  // "Pixel size is zero", "Screen size is zero" or "Resolution is zero", checked in this order
  // (NaN counts as not zero).
  [[nodiscard]] status::Result<> Verify() const;

  // Makes a new "slicer…" directory in the system's temporary directory and points OutputPath
  // at it; on failure OutputPath is unchanged.
  [[nodiscard]] status::Result<> SetTemporaryOutput();

  // Height in mm at which layer `layer` (from 1; lower numbers count as 1) is cut. Fails when the
  // layer lies past DynamicThickness or when Boundary is needed and not set.
  [[nodiscard]] status::Result<float> LayerToZ(int64_t layer) const;
  // Number of layers the model needs. Fails without Boundary (unless DynamicThickness is set)
  // or with a zero or unusable Thickness.
  [[nodiscard]] status::Result<int64_t> CountLayers() const;
  // Height of layer LayerCount (at least 1), as LayerToZ.
  [[nodiscard]] status::Result<float> PlateHeight() const;
  // Recomputes and stores LayerCount; unchanged when no geometry was seen (no box, or Zmax below
  // Zmin), when it cannot be computed, or for "nslice" jobs whose count differs (logged).
  int64_t UpdateLayerCount();

  // Screen position of a model point (mm), single precision.
  std::pair<float, float> ToPix(float x, float y) const;
  // Length in whole pixels of a model length (mm), truncated toward zero.
  std::pair<int64_t, int64_t> MMToPix(float x, float y) const;

  // Records a faulty layer; safe from several render workers.
  void AddFaulty(int64_t layer);

  void Pause() { PauseKey = 1; }
  void Resume() { PauseKey = 0; }
  // Returns once the job is not paused (checking every 200 ms), or as soon as it is killed so
  // that Kill never waits on a paused worker.
  void PauseEnforce() const;
  bool IsKilled() const { return KillKey; }
  // Sets KillKey, then returns when Running is false (checking every 200 ms).
  void Kill();

  // Opens File with a 4096-byte read buffer and stores it in OFile and R; on failure nothing is
  // stored and the open error is answered.
  [[nodiscard]] status::Result<OpenedFile> OpenFile();
  const std::string& FilePath() const { return File; }

  // Lays out MC.Count copies of the model on the screen, row by row, and centres the block;
  // MC.Count becomes the number placed. Fails, changing nothing, without Boundary or when a copy
  // and its gap measure zero pixels.
  [[nodiscard]] status::Result<> PackMultiCure();
  // Shifts the first MC.Count copies so that the block spanning (minX … maxX, minY … maxY)
  // sits in the screen's centre.
  void CenterMultiObject(int64_t minX, int64_t maxX, int64_t minY, int64_t maxY);
};

// Size of the file in bytes; 0 when it cannot be examined.
int64_t FileSize(const std::string& path);

// Copies `source` to `destination` (created or truncated, rw for all before the file-creation
// mask). Answers the open error, the copy error, or else the error of closing the destination.
[[nodiscard]] status::Result<> CopyFile(const std::string& source, const std::string& destination);

// Reads a plate's options.json into `options` as setting::Load does, but leaves out the
// exposure mask (tens of megabytes of Base64 on a masked plate, which a conversion never uses):
// it is skipped while the text is parsed, so `options.Mask` stays empty. Fails with
// setting::Load's messages.
[[nodiscard]] status::Result<> LoadWithoutMask(const std::string& path, Options& options);

}  // namespace format

template <typename T>
struct jsonio::Codec<format::Flag<T>> {
  static status::Result<> Write(Writer& w, const format::Flag<T>& v) {
    return Codec<T>::Write(w, v.load());
  }
  static status::Result<> Read(const Json& j, format::Flag<T>& v, const std::string& path) {
    T value = v.load();
    STATUS_RETURN_IF_ERROR(Codec<T>::Read(j, value, path));
    v.store(value);
    return {};
  }
};

template <>
struct jsonio::Record<format::Options> {
  static std::span<const jsonio::Field<format::Options>> Fields();
};
