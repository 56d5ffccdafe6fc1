// The SVG layer-stack reader: every "g" element starts a layer, every "polygon" in it is one
// closed contour (points "x,y x,y …" in mm; style "fill: white" solid, anything else a hole).
// There is no mesh: the reader fills the layer drawers itself and hands them to render tasks.
// The document is read as a stream (expat), so its size does not bound memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "app/slicer/readers/reader/reader.hpp"
#include "app/status/status.hpp"

namespace svg {

// The decoded polygon element.
struct PolygonStruct {
  std::string Points;  // attribute "points"
  std::string Fill;    // attribute "style"
};

class SVG : public reader::Reader {
 public:
  explicit SVG(std::shared_ptr<renderer::Engine> engine) : reader::Reader(std::move(engine)) {}

  // Options.Boundary becomes a fresh (inverted) box and Options.LayerCount the number of "g"
  // start elements. A document that is not well-formed is logged (module "SVG", Error, with the
  // line) and leaves the layer count unchanged.
  void Info() override;
  // No triangles: an empty table.
  slice::Tris& Parse(float startLevel, float endLevel) override;
  // Centres the drawing by its X/Y extent (OffsetCalc), then renders every layer: (true, layer
  // count), the count that the plate records. (false, 0) when the file cannot be read, is not
  // well-formed or the job was killed; layers handed to their tasks before are still rendered.
  std::pair<bool, int64_t> SliceRender(const std::string& fileType) override;
};

// The coordinate pairs of a "points" attribute: pieces split at single spaces, each "x,y";
// pieces whose first two comma-separated parts are not both numbers are skipped.
void forEachPair(std::string_view points, const std::function<void(double x, double y)>& visit);

// Streams the document at `path` through `onStart(localName, attributes)` (attributes as
// expat gives them: name, value, …, null) until its end or until `onStart` answers false.
// Fails with the open error, or with the line and the reason when the document is not
// well-formed or declares entities (which are never expanded).
[[nodiscard]] status::Result<> Stream(
    const std::string& path,
    const std::function<bool(std::string_view name, const char** attributes)>& onStart);

}  // namespace svg
