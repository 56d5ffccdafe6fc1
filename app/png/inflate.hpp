// A deflate decoder for layer images read back: the rows of a layer are mostly zero bytes,
// which the compressor writes as long runs of distance-1 matches. A general decoder copies
// those byte by byte; this one fills them at memory speed into a small ring that stays in cache
// and hands out only the rows that may hold something else. Private to the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace png {

// Inflates the raw deflate stream `in` as `rows` rows of `stride` bytes. Calls row(y, bytes)
// in row order for every row that may hold a non-zero byte; every other row is all zero. False
// when the stream is damaged or does not hold exactly rows x stride bytes (rows already handed
// out are then meaningless).
bool InflateRows(std::span<const uint8_t> in, size_t stride, size_t rows,
                 const std::function<void(size_t, const uint8_t*)>& row);

}  // namespace png
