// Running one slice job: the reader for the model's type (SetSlicer), reading, slicing and
// rendering with the preview and infill beside it (LocalProcessing), and the plate record of the
// result (RemoteSliceHost). Needs the render engine and the model readers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/slicer/format/format.hpp"
#include "app/slicer/plate/plate.hpp"
#include "app/slicer/readers/reader/reader.hpp"
#include "app/slicer/renderer/infill/infill.hpp"
#include "app/slicer/slicer.hpp"
#include "app/status/status.hpp"

namespace slicer {

// The most layers a job makes: 5 m of 50 µm layers, 1 m of 10 µm ones, far beyond any resin
// printer. More come only from a layer thickness or a layer file given by mistake, and would
// fill the disk (or memory, for an archive) before anyone noticed.
inline constexpr int64_t kMaxLayers = 100000;

// Why a job of `count` layers is refused (count > kMaxLayers), in the user's terms.
std::string TooManyLayers(int64_t count, double thicknessMicrons);

// Sets up the job: the render engine over `o`, the area table (one entry per layer), and the
// reader for o.Type ("stl", "obj", "svg", "slc" or "nslice"; other types are refused with
// "File type is not defined"). The record keeps `o` alive and reports o.LayerCount. False (logged,
// module "Slicer") when the layer count is not positive or above kMaxLayers, the engine cannot
// be made or the type has no reader.
bool SetSlicer(SliceStruct& s, const std::shared_ptr<format::Options>& o);

// Reads, slices and renders the model of `o` into o.OutputPath with the 3D preview and, for
// hollowed jobs, the infill task. Answers (ok, layers). Any fault of the reader or the renderer
// is caught, logged ("Slicing locally is unsuccessful.") and answered as (false, 0).
std::pair<bool, int64_t> LocalProcessing(SliceStruct& s, const std::shared_ptr<format::Options>& o);

// What keeps the model file `file` from being read, in the user's terms and naming the file: it
// does not exist, is not a regular file (a pipe is never opened), cannot be opened, or is empty.
// Nothing when it can be read.
std::optional<std::string> ModelFileFault(const std::string& file);

// Why a job over a model of type `type` ("stl", "obj", …) found nothing to slice, naming the
// file: ModelFileFault, else that it holds nothing readable as that type (with a hint for OBJ
// files sent as STL).
std::string NothingToSlice(const std::string& file, const std::string& type);

// The plate of a job that has run.
struct Sliced {
  plate::PlateStruct plate;
  status::Result<> outcome;  // whether the job succeeded; the plate holds what is known either way
};

// Runs the job on the caller's task and writes plate.json (and info.json) into o.OutputPath.
// Fails with "Source file does not get processed" when LocalProcessing fails, and with
// "Layer images missing: …" (no plate.json then) when a layer's image was not written. The
// record's phase is Running meanwhile (its layer number starting from 0) and Done or Failed at
// the end, a failure with its reason in the user's terms (SliceStruct::Fail). On return the record
// keeps only what progress needs (no reader, no mesh) and o.Mask is released.
Sliced RemoteSliceHost(SliceStruct& s, const std::shared_ptr<format::Options>& o);

// Draws the 3D preview of the mesh into o.OutputPath/3d.png (STL and OBJ jobs with
// PreviewGenerate), giving up after 30 s. Runs as a task of the render engine's worker gate.
void generate3DPreview(format::Options& o, const slice::Tris& mesh);

}  // namespace slicer
