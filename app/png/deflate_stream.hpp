// The ISA-L deflate stream every compressor of the package sets up, with the fixed addresses that
// make a layer's bytes the same run after run. Private to the package: ISA-L stays out of the
// headers callers include.
#pragma once

#include <isa-l/igzip_lib.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace png {

// An ISA-L deflate stream at level 0 … 3 with the level's buffer, raw deflate (no header). The
// stream state is zeroed first: isal_deflate_init leaves some members (the history size) as they
// were.
//
// At levels 1 … 3 ISA-L's choice among equally good matches (never their correctness) depends on
// where in memory the stream state lies, so the same rows compressed in two runs can give
// different bytes. A stream given a `slot` (any number; layers give theirs) keeps its state at a
// fixed address chosen by slot % kDeflateSlots, the same in every process, and waits while
// another stream uses that address: the same slot and rows then give the same bytes run after
// run. Without a slot, or when the fixed addresses cannot be had, the state lies in the stream
// object itself.
inline constexpr uint32_t kDeflateSlots = 16;
class DeflateStream {
 public:
  explicit DeflateStream(int level, std::optional<uint32_t> slot = std::nullopt);
  ~DeflateStream();
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;
  isal_zstream& Z() { return *z_; }

 private:
  std::vector<uint8_t> levelBuf_;
  isal_zstream own_;  // the state when it has no fixed address
  isal_zstream* z_ = nullptr;
  int slot_ = -1;  // the fixed address held, or −1
};

}  // namespace png
