// Setting up a slice job: the one place that builds a job's Options, from a printer host's
// machine configuration, profile and plate record (and the mask the caller chose), or for a
// vector layer archive, and names the model the job slices.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app/machine/machine.hpp"
#include "app/profile/profile.hpp"
#include "app/slicer/format/format.hpp"
#include "app/slicer/plate/plate.hpp"

namespace slicer {

// The options of a job for a printer host's settings: resolutions from calcRes, colours, the
// machine's screen and corrections, the profile's exposure settings, the plate's placement and
// multi-cure count, pixel sizes in mm and the pixel offsets of the plate's box. The mask is the
// caller's (RGBA rows of the screen's size, or empty for none) and is kept only when the profile
// does not ignore masks; nothing is read from disk. OutputPath, the model and fields not named
// stay empty or zero. Logs what calcRes logs.
format::Options Options(const machine::Configuration& m, const profile::Struct& f,
                        const plate::PlateStruct& p, std::vector<uint8_t> mask);

// The extent of a job's model as its information pass reads it: the layer count (0 when nothing
// could be read) and the bounding box (null then).
struct Extent {
  int64_t layers = 0;
  std::shared_ptr<boundary::Boundaries> box;
};

// Names `file`, of type `type` ("stl", "obj", "svg", "slc" or "nslice"), as the job's model
// (File, Type, FileSize in whole MiB) and reads its extent once at o.Thickness. The extent is
// answered, not stored: the caller decides what of it the job keeps.
Extent SetModel(format::Options& o, const std::string& file, const std::string& type);

// The options of a job that stores the model `file` (OBJ by its extension, else STL) as a vector
// layer archive at `thickness` µm: the polygons are in pixels of the built-in machine's screen,
// model origin at its centre, so that a job for that screen draws them in place; the 3D preview
// goes into the archive. ExportPath and OutputPath stay empty.
format::Options VectorOptions(const std::string& file, float thickness);

// (XRes, YRes, Thickness) in µm: the plate's overrides, else the profile's or machine's
// resolutions scaled down by the profile's percentages. A zero thickness becomes 100 and a zero
// XRes makes both 100 (each logged, module "Slicer", Error); the result is logged as a Warning.
std::tuple<double, double, double> calcRes(const machine::Configuration& m,
                                           const profile::Struct& f, const plate::PlateStruct& p);

}  // namespace slicer
