// Reading a rendered layer file back as RGBA pixels of the screen size.
#pragma once

#include <cstdint>
#include <string>

#include "app/slicer/renderer/img/pixels.hpp"
#include "app/status/status.hpp"

namespace infill {

// The layer at `path` as width x height RGBA (alpha 255 for RGB files). Fails when the file is
// missing, damaged or of another size. Safe from any number of tasks.
[[nodiscard]] status::Result<img::Pixels> ReadLayerFile(const std::string& path, int64_t width,
                                                        int64_t height);

}  // namespace infill
