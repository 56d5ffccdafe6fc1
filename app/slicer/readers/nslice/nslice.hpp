// The nslice reader: a job sliced before, stored as a ZIP archive of vector layers ("1", "2", …,
// each the layer's polygons in pixel coordinates of the exporting job), "options.json" and
// "3d.png". The stored polygons are rasterised as they are, layer by layer, with the importing
// job's post-processing; no geometry work is done.
//
// Hostile archives: entries are read in place, never unpacked to disk. An archive with an
// absolute entry name or one holding "..", or whose entries together declare more than
// kMaxTotal bytes, is refused; so is any entry over kMaxEntry bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "app/slicer/readers/reader/reader.hpp"

namespace nslice {

constexpr uint64_t kMaxTotal = uint64_t(8) << 30;    // 8 GiB uncompressed in all
constexpr uint64_t kMaxEntry = uint64_t(256) << 20;  // 256 MiB for one layer or options.json

class NSLICE : public reader::Reader {
 public:
  explicit NSLICE(std::shared_ptr<renderer::Engine> engine) : reader::Reader(std::move(engine)) {}

  // Copies Boundary and LayerCount from the archive's "options.json". Problems are logged
  // (module "NSLICE") and leave both unchanged.
  void Info() override;
  // No triangles: an empty table.
  slice::Tris& Parse(float startLevel, float endLevel) override;
  // Copies "3d.png" into OutputPath, then rasterises layers 1, 2, … up to the first number
  // missing: (true, layers found). (false, 0) when the archive cannot be read or is refused, a
  // layer does not decode (layers handed to their tasks before are still rendered), or the job
  // was killed.
  std::pair<bool, int64_t> SliceRender(const std::string& fileType) override;
};

}  // namespace nslice
