// A raw deflate stream (no zlib or gzip header) of a whole buffer, by the compressor the layers
// use, for archive entries.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app/status/status.hpp"

namespace png {

// Replaces `out` with the raw deflate stream of `in` at ISA-L level 0 … 3 (its storage is
// reused; capacity beyond the result may remain). Inputs of any size are taken. Fails for
// another level or when the compressor does; `out` then holds nothing meaningful.
[[nodiscard]] status::Result<> Deflate(std::span<const uint8_t> in, int level,
                                       std::vector<uint8_t>& out);
[[nodiscard]] status::Result<> Deflate(std::span<const uint8_t> in, int level, std::string& out);

}  // namespace png
