// Runs of background rows compressed once and reused by every layer of the same width and
// colour. A run is a deflate segment made by a fresh stream and ended by a full flush: it refers
// to nothing before it and ends on a byte boundary, so it can be copied into any stream that has
// itself just been flushed (or begun), as often as the rows repeat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "app/status/status.hpp"

namespace png {

struct BlankRun {
  size_t Rows = 0;                // rows in one run
  std::vector<uint8_t> Deflated;  // the run's deflate segment
};

// The run for rows equal to `row` (a whole scanline, filter byte included) at ISA-L level
// `level`: about a megabyte of rows. Made on first use and kept for a few row shapes; safe to
// call from any thread. Fails only when the compressor does.
[[nodiscard]] status::Result<std::shared_ptr<const BlankRun>> BlankRunFor(
    std::span<const uint8_t> row, int level);

}  // namespace png
