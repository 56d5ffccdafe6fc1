// Entries deflated by this package with ISA-L (several times faster than libzip's own zlib at
// a similar size for already-compressed layer images) and handed to libzip as sources that
// report Deflate as their method, so libzip copies the bytes instead of compressing again.
// Private to the package.
#pragma once

#include <zip.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/status/status.hpp"

namespace compress::detail {

// Raw Deflate of `data` at ISA-L level 0 to 3, with the CRC-32 of the input.
struct Deflated {
  std::vector<uint8_t> bytes;
  uint64_t size = 0;  // of the input
  uint32_t crc = 0;
};
[[nodiscard]] status::Result<Deflated> Deflate(std::string_view data, int level);

// A source over bytes deflated beforehand.
zip_source_t* DeflatedBufferSource(zip_t* archive, Deflated deflated);

// A source that reads and deflates the file at `path` when libzip first asks about it, and
// drops the compressed bytes once libzip has copied them, so one entry is held at a time.
zip_source_t* DeflatedFileSource(zip_t* archive, std::string path, int level);

}  // namespace compress::detail
