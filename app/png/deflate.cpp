/*
 * Compresses a whole buffer into one raw deflate stream with ISA-L. Both overloads run
 * deflateInto, which feeds the input in pieces, makes room before each compressor call and finally
 * cuts the output to the bytes written. Its stream is given no slot, so no lock is held.
 */
#include "app/png/deflate.hpp"

#include <algorithm>

#include "app/png/deflate_stream.hpp"

namespace png {

namespace {

template <typename Bytes>
status::Result<> deflateInto(std::span<const uint8_t> in, int level, Bytes& out) {
  if (level < 0 || level > 3) return status::Fail("deflate: level " + std::to_string(level));
  DeflateStream stream(level);
  isal_zstream& s = stream.Z();
  out.resize(in.size() + in.size() / 16 + 1024);
  size_t in_pos = 0, out_pos = 0;
  constexpr size_t kChunk = size_t{1} << 30;  // the stream counts in 32 bits
  do {
    if (s.avail_in == 0) {
      const size_t n = std::min(kChunk, in.size() - in_pos);
      s.next_in = const_cast<uint8_t*>(in.data() + in_pos);
      s.avail_in = static_cast<uint32_t>(n);
      in_pos += n;
      // Empty input sets this on the first pass, so the loop still ends.
      s.end_of_stream = in_pos == in.size();
    }
    // Growing may move the storage, so next_out is set afresh from out_pos each time.
    if (out.size() - out_pos < 65536) out.resize(out.size() * 2 + 65536);
    const size_t room = std::min(kChunk, out.size() - out_pos);
    s.next_out = reinterpret_cast<uint8_t*>(out.data() + out_pos);
    s.avail_out = static_cast<uint32_t>(room);
    if (isal_deflate(&s) != COMP_OK) return status::Fail("deflate: compression failed");
    out_pos += room - s.avail_out;
  } while (s.internal_state.state != ZSTATE_END);
  out.resize(out_pos);
  return {};
}

}  // namespace

status::Result<> Deflate(std::span<const uint8_t> in, int level, std::vector<uint8_t>& out) {
  return deflateInto(in, level, out);
}

status::Result<> Deflate(std::span<const uint8_t> in, int level, std::string& out) {
  return deflateInto(in, level, out);
}

}  // namespace png
