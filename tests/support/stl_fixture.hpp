// For tests: small binary STL models written to disk.
#pragma once

#include <filesystem>

namespace testsupport {

// Writes a binary STL box from (x0, y0, 0) to (x1, y1, z1), in mm, with outward-wound facets.
void WriteBoxStl(const std::filesystem::path& path, float x0, float y0, float x1, float y1,
                 float z1);

}  // namespace testsupport
