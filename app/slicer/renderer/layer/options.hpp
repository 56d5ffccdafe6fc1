// The drawer settings of a slice job, taken from its options record.
#pragma once

#include "app/slicer/format/format.hpp"
#include "app/slicer/renderer/layer/drawer.hpp"

// A layer's polygon list in a vector layer archive: the archive's binary layer entry format.
template <>
struct compress::StreamEncoder<poly::Area> {
  static std::string Encode(const poly::Area& area) { return poly::EncodeArea(area); }
};

namespace layer {

// Settings for every drawer of the job of `options`, which must outlive them. Values are copied,
// so build them once the job's layout is final (after PackMultiCure); the mask, the area table,
// faulty layers and the export archive (`DFile`, entry per layer in the archive's binary layer
// format) stay the options' own.
Settings FromOptions(format::Options& options);

}  // namespace layer
