/*
 * Picks a model reader by file extension and runs only its information pass. The type comes from
 * `name` while the data comes from `file`, so the two may differ. Each reader leaves its findings
 * in the options behind the engine, and these are returned.
 */
#include "app/slicer/readers/source/source.hpp"

#include <algorithm>
#include <cctype>

#include "app/mlog/mlog.hpp"
#include "app/slicer/readers/nslice/nslice.hpp"
#include "app/slicer/readers/obj/obj.hpp"
#include "app/slicer/readers/slc/slc.hpp"
#include "app/slicer/readers/stl/stl.hpp"
#include "app/slicer/readers/svg/svg.hpp"
#include "app/slicer/renderer/engine.hpp"

namespace source {

std::string Extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  // A dot inside a directory name does not count: "models.old/part" has a "/" after its last dot.
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return "";
  std::string ext = name.substr(dot);
  // The unsigned char parameter matters, since tolower is undefined for negative char values.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

std::pair<int64_t, std::shared_ptr<boundary::Boundaries>> Info(const std::string& file,
                                                               const std::string& name,
                                                               double thickness) {
  const std::string ext = Extension(name);
  format::Options o;
  o.File = file;
  o.Thickness = thickness;
  auto engine = renderer::Engine::New(o);
  if (!engine) {
    mlog::Add("SOURCE", mlog::Error, "Error rendering", engine.error());
    return {0, nullptr};
  }
  if (ext == ".slc") {
    slc::SLC(*engine).Info();
  } else if (ext == ".stl") {
    stl::STL(*engine).Info();
  } else if (ext == ".nslice") {
    nslice::NSLICE(*engine).Info();
  } else if (ext == ".svg") {
    svg::SVG(*engine).Info();
  } else if (ext == ".obj") {
    obj::OBJ(*engine).Info();
  } else {
    mlog::Add("Slicer", mlog::Error, "Extension could not detected.");
    return {0, nullptr};
  }
  // A reader that failed has only logged it, so the count may be 0 beside a box that is not null.
  return {o.LayerCount, o.Boundary};
}

}  // namespace source
