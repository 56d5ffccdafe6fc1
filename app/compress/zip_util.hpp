// Helpers shared by the archive writers and readers of this package; private to it.
#pragma once

#include <zip.h>

#include <string>

#include "app/status/status.hpp"

namespace compress::detail {

// Deflate level of plate archives. The layer images are PNG files, already deflated, so a
// higher level costs much time and gains almost nothing; measured in compress_bench.
inline constexpr zip_uint32_t kFolderDeflateLevel = 1;

// Text of a libzip error code, or of the archive's last error.
std::string ZipErrorText(int code);
std::string ZipErrorText(zip_t* archive);

// Creates or truncates `path` with permissions rw for all before the file-creation mask.
[[nodiscard]] status::Result<> CreateTruncate(const std::string& path);

// A new empty file (or directory) in the system's temporary directory named `prefix` followed
// by random characters.
[[nodiscard]] status::Result<std::string> TempFile(const std::string& prefix);
[[nodiscard]] status::Result<std::string> TempDir(const std::string& prefix);

// libzip removes an archive that ends up with no entries; a ZIP file with no entries is just an
// end-of-central-directory record, which this writes in its place.
[[nodiscard]] status::Result<> WriteEmptyArchive(const std::string& path);

}  // namespace compress::detail
