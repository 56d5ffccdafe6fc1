// Helpers shared by the archive writers and readers of this package; private to it.
#pragma once

#include <zip.h>

#include <string>
#include <vector>

#include "app/status/status.hpp"

namespace compress::detail {

// Who compresses the entries of a plate archive: nobody (stored), libzip with zlib, or this
// package with ISA-L before libzip copies the deflated bytes.
enum class Engine { Store, Zlib, Isal };

// Plate archives hold PNG layer images, which are deflated already: see compress_bench for the
// measurement behind this choice.
inline constexpr Engine kFolderEngine = Engine::Isal;
inline constexpr int kFolderDeflateLevel = 1;

// ZipFolders with a chosen engine and level (zlib 1 to 9, ISA-L 0 to 3); for measurements.
[[nodiscard]] status::Result<> ZipFoldersWith(const std::vector<std::string>& sources,
                                              const std::string& target, Engine engine, int level);

// What a libzip error (an error record, a code, or the archive's last error) means, in our words.
std::string ZipErrorText(const zip_error_t* error);
std::string ZipErrorText(int code);
std::string ZipErrorText(zip_t* archive);

// Creates or truncates `path` with permissions rw for all before the file-creation mask.
[[nodiscard]] status::Result<> CreateTruncate(const std::string& path);

// A new empty file (or directory) in the system's temporary directory named `prefix` followed
// by random characters.
// The system's temporary directory ($TMPDIR, else /tmp).
std::string TempDirectory();
[[nodiscard]] status::Result<std::string> TempFile(const std::string& prefix);
[[nodiscard]] status::Result<std::string> TempDir(const std::string& prefix);

// libzip removes an archive that ends up with no entries; a ZIP file with no entries is just an
// end-of-central-directory record, which this writes in its place.
[[nodiscard]] status::Result<> WriteEmptyArchive(const std::string& path);

}  // namespace compress::detail
