// The SLC contour-file reader: a binary stack of pre-sliced layers, each a set of closed 2D
// boundaries in mm. There is no mesh: the reader fills the layer drawers itself and hands them to
// render tasks; the pixel offsets are the job's. Every count in the file is checked against the
// bytes left before anything is read or allocated for it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "app/slicer/readers/reader/reader.hpp"

namespace slc {

// More vertices than this in one boundary mark a damaged file.
constexpr uint32_t kMaxVertices = 1000000;

class SLC : public reader::Reader {
 public:
  explicit SLC(std::shared_ptr<renderer::Engine> engine) : reader::Reader(std::move(engine)) {}

  // Options.Boundary: the X/Y extent of every vertex (Z stays inverted); Options.LayerCount: the
  // number of complete layer records. A file that ends before its end-of-layers mark keeps the
  // complete layers (logged as a warning); a boundary over kMaxVertices leaves the count alone.
  void Info() override;
  // No triangles: an empty table.
  slice::Tris& Parse(float startLevel, float endLevel) override;
  // Renders every layer, one image per layer record: (true, layer count), the count that the
  // plate records. A boundary is solid when it runs clockwise on the screen. (false, 0) when
  // the file cannot be read, has a boundary over kMaxVertices, ends before its end-of-layers
  // mark (the complete layers are still rendered; the log says where the file ended) or the job
  // was killed.
  std::pair<bool, int64_t> SliceRender(const std::string& fileType) override;
};

}  // namespace slc
