// Plate archives for the handlers. Kept apart from the HTTP code: the HTTP library's zlib
// header declares a global `compress` that collides with the archive package's namespace.
#pragma once

#include <string>

#include "app/status/status.hpp"

namespace agent {

// compress::Folder: packs the directory into a new "prepared…" file in the temporary directory
// and answers its path (a missing directory gives an archive without entries).
[[nodiscard]] status::Result<std::string> ZipPlate(const std::string& directory);

// ZipPlate of a directory that a caller named: refused unless it is a plate directory (it holds
// a plate.json), so a request can never pack the temporary directory or a user's home.
[[nodiscard]] status::Result<std::string> ZipNamedPlate(const std::string& directory);

// Removes an archive once nobody can ask for it any more.
void RemoveArchive(const std::string& archive);

}  // namespace agent
