// Layer image files: writing a mask as PNG so that readers never see half a file, loading images
// of the common formats as RGBA, and waiting for a file to appear. Safe from any number of tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "app/png/png.hpp"
#include "app/status/status.hpp"

namespace img {

// Writes `image` as PNG to `filePath` (".png" is appended unless the path ends in it) through
// `filePath` + ".tmp" and a rename; returns the file's size in bytes. On any failure the error is
// returned, the final name is untouched and the ".tmp" file is removed.
[[nodiscard]] status::Result<int64_t> SaveToPngFile(std::string filePath, const png::View& image);

// Loads a PNG, JPEG, GIF, BMP or TIFF file (sniffed by content) as 8-bit RGBA with the top-left
// pixel at (0, 0). Logs "Image converted to RGBA" (module "IMG", Debug) when the file's pixels
// were not stored as 8-bit RGB. Fails on open, read or decode errors; images that declare more
// than `maxPixels` pixels (never more than 2^28) are refused before anything is decoded, so a
// small file cannot make the loader allocate a huge picture.
[[nodiscard]] status::Result<png::RGBA> LoadPix(const std::string& path,
                                                uint64_t maxPixels = uint64_t(1) << 28);

// True once `path` exists; checks every 100 ms and gives up at the 1000th failed check (about
// 100 s), logging "Break wait limit" (module "Image", Error).
bool WaitFor(const std::string& path);

// WaitFor with its pause and check limit as parameters, for tests.
bool WaitFor(const std::string& path, std::chrono::milliseconds pause, int checks);

}  // namespace img
