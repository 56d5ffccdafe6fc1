#include "app/png/blank_rows.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "app/png/deflate_stream.hpp"
#include "app/png/errors.hpp"

namespace png {

namespace {

// Rows of about this many bytes make one run: few copies a layer, little memory.
constexpr size_t kRunBytes = 1 << 20;
// Row shapes kept: a job has one; a few jobs of different screens may run at once.
constexpr size_t kKept = 8;

struct Entry {
  std::vector<uint8_t> row;
  int level;
  std::shared_ptr<const BlankRun> run;
};

status::Result<std::shared_ptr<const BlankRun>> make(std::span<const uint8_t> row, int level) {
  auto run = std::make_shared<BlankRun>();
  run->Rows = std::max<size_t>(1, kRunBytes / row.size());
  std::vector<uint8_t> rows(run->Rows * row.size());
  for (size_t r = 0; r < run->Rows; ++r) std::memcpy(&rows[r * row.size()], row.data(), row.size());

  // A fixed slot: the same run gives the same bytes in every process.
  DeflateStream stream(level, 0);
  isal_zstream& z = stream.Z();
  z.flush = FULL_FLUSH;
  z.next_in = rows.data();
  z.avail_in = uint32_t(rows.size());
  std::vector<uint8_t> out(64 * 1024);
  for (;;) {
    z.next_out = out.data();
    z.avail_out = uint32_t(out.size());
    if (isal_deflate(&z) != COMP_OK) return FormatError("deflate failed");
    run->Deflated.insert(run->Deflated.end(), out.data(), z.next_out);
    // Done once every row is in and the flush did not have to stop for room.
    if (z.avail_in == 0 && z.avail_out > 0) break;
  }
  return std::shared_ptr<const BlankRun>(std::move(run));
}

}  // namespace

status::Result<std::shared_ptr<const BlankRun>> BlankRunFor(std::span<const uint8_t> row,
                                                            int level) {
  static std::mutex lock;
  static auto* kept = new std::vector<Entry>();  // never destroyed: used until exit
  // Made under the lock, so that every layer of a job copies the very same run.
  std::lock_guard l(lock);
  for (const Entry& e : *kept) {
    if (e.level == level && std::equal(e.row.begin(), e.row.end(), row.begin(), row.end()))
      return e.run;
  }
  auto made = make(row, level);
  if (!made) return made;
  if (kept->size() >= kKept) kept->erase(kept->begin());
  kept->push_back({std::vector<uint8_t>(row.begin(), row.end()), level, *made});
  return made;
}

}  // namespace png
