// Model loading by file type: the information pass of any supported model file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "app/slicer/boundary/boundary.hpp"

namespace source {

// Layer count and bounding box of `file` at `thickness` µm, read by the reader that the
// extension of `name` (from its last ".", lower-cased, when no "/" follows) selects.
// (0, none) for an unknown extension ("Extension could not detected.", module "Slicer").
std::pair<int64_t, std::shared_ptr<boundary::Boundaries>> Info(const std::string& file,
                                                               const std::string& name,
                                                               double thickness);

// The extension of `name` as Info finds it, lower-cased; empty when there is none.
std::string Extension(const std::string& name);

}  // namespace source
