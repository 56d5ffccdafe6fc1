// Grey layers: rows handed over one by one, black rows copied as ready-made compressed runs.
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "app/png/blank_rows.hpp"
#include "app/png/chunks.hpp"
#include "app/png/deflate_stream.hpp"
#include "app/png/encode.hpp"
#include "app/png/grey_rows.hpp"

namespace png {

namespace {

// Whether the n bytes at p are all zero, 32 a step.
bool allZero(const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, 32);
    if ((w[0] | w[1] | w[2] | w[3]) != 0) return false;
  }
  for (; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

}  // namespace

struct GreyRows::State {
  State(Writer& w, size_t width, size_t height, int level)
      : writer(w),
        chunks(w),
        out(chunks),
        width(width),
        height(height),
        rowBytes(1 + width),
        level(level),
        blockRows(std::max<size_t>(1, kBlockBytes / rowBytes)) {}
  Writer& writer;
  ChunkWriter chunks;
  IdatOut out;
  const size_t width, height, rowBytes;
  const int level;
  const size_t blockRows;
  size_t y = 0;           // rows given so far, copied runs included
  size_t filled = 0;      // rows waiting in the block
  bool deflated = false;  // whether the compressor has started
  uint32_t adler = 1;
  std::shared_ptr<const BlankRun> run;
  std::unique_ptr<DeflateStream> stream;

  // Kept per thread: fresh memory would cost page faults on every layer.
  static std::vector<uint8_t>& block() {
    thread_local std::vector<uint8_t> b;
    return b;
  }

  status::Result<> blankRun() {
    if (run) return {};
    thread_local std::vector<uint8_t> blank;
    blank.assign(rowBytes, 0);
    auto r = BlankRunFor(blank, level);
    if (!r) return std::unexpected(r.error());
    run = *r;
    return {};
  }
  // Copies `runs` blank runs; the stream must be at its start or just fully flushed.
  status::Result<> copyRuns(size_t runs) {
    for (size_t i = 0; i < runs; ++i) STATUS_RETURN_IF_ERROR(out.Put(run->Deflated));
    // Adler-32 after n more zero bytes: the byte sum stays, the running sum grows by it n times.
    const uint64_t n = uint64_t(runs) * run->Rows * rowBytes;
    adler = adlerCombine(adler, uint32_t((n % 65521) << 16 | 1), n);
    y += runs * run->Rows;
    return {};
  }
  // Compresses the rows waiting in the block; `flush` as ISA-L takes it, `last` ends the stream.
  status::Result<> deflate(int flush, bool last) {
    std::vector<uint8_t>& b = block();
    if (!stream) stream = std::make_unique<DeflateStream>(level);
    isal_zstream& z = stream->Z();
    adler = isal_adler32(adler, b.data(), filled * rowBytes);
    z.next_in = b.data();
    z.avail_in = uint32_t(filled * rowBytes);
    z.flush = flush;
    z.end_of_stream = last;
    STATUS_RETURN_IF_ERROR(drain(z, out));
    filled = 0;
    deflated = true;
    return {};
  }
  uint8_t* nextRow() { return block().data() + filled * rowBytes; }
  status::Result<> rowAdded() {
    ++filled;
    ++y;
    return filled == blockRows ? deflate(NO_FLUSH, false) : status::Result<>{};
  }
};

GreyRows::GreyRows(Writer& w, size_t width, size_t height, int level)
    : s_(std::make_unique<State>(w, width, height, level)) {}

GreyRows::~GreyRows() = default;

status::Result<> GreyRows::Begin(size_t first) {
  State& s = *s_;
  STATUS_RETURN_IF_ERROR(writeHeader(s.writer, s.chunks, s.width, s.height, 0));
  STATUS_RETURN_IF_ERROR(s.out.Put(kZlibHeader));
  State::block().resize(s.blockRows * s.rowBytes);
  first = std::min(first, s.height);
  if (first > 0) {
    STATUS_RETURN_IF_ERROR(s.blankRun());
    STATUS_RETURN_IF_ERROR(s.copyRuns(first / s.run->Rows));
  }
  return Black(first - s.y);
}

status::Result<> GreyRows::Row(const uint8_t* pix) {
  State& s = *s_;
  if (s.y >= s.height) return FormatError("more rows than the image has");
  uint8_t* row = s.nextRow();
  row[0] = 0;  // filter None
  std::memcpy(row + 1, pix, s.width);
  return s.rowAdded();
}

status::Result<> GreyRows::Black(size_t rows) {
  State& s = *s_;
  if (rows > s.height - s.y) return FormatError("more rows than the image has");
  for (size_t r = 0; r < rows; ++r) {
    std::memset(s.nextRow(), 0, s.rowBytes);
    STATUS_RETURN_IF_ERROR(s.rowAdded());
  }
  return {};
}

status::Result<> GreyRows::End() {
  State& s = *s_;
  const size_t left = s.height - s.y;
  STATUS_RETURN_IF_ERROR(s.blankRun());
  const size_t runs = left / s.run->Rows;
  // The rows short of a whole run first (all black rows are alike), then the runs after a full
  // flush, then an empty final block; without runs the compressor ends the stream itself.
  STATUS_RETURN_IF_ERROR(Black(left - runs * s.run->Rows));
  if (runs == 0) {
    STATUS_RETURN_IF_ERROR(s.deflate(NO_FLUSH, true));
  } else {
    if (s.filled > 0 || s.deflated) STATUS_RETURN_IF_ERROR(s.deflate(FULL_FLUSH, false));
    STATUS_RETURN_IF_ERROR(s.copyRuns(runs));
    STATUS_RETURN_IF_ERROR(s.out.Put(kFinalBlock));
  }
  STATUS_RETURN_IF_ERROR(endStream(s.out, s.adler));
  return writeEnd(s.chunks);
}

status::Result<> Encoder::EncodeGrey(Writer& w, std::span<const uint8_t> pix, int64_t width,
                                     int64_t height) const {
  if (width < 1 || height < 1 || width > 0xffffffffLL || height > 0xffffffffLL) {
    return FormatError("invalid image size: " + std::to_string(width) + "x" +
                       std::to_string(height));
  }
  const size_t w8 = size_t(width), h8 = size_t(height);
  if (pix.size() / w8 < h8) {
    return FormatError("pixel buffer too small for " + std::to_string(width) + "x" +
                       std::to_string(height));
  }
  // Finding the black rows above and below the content reads only those (and one more each).
  auto black = [&](size_t y) { return allZero(pix.data() + y * w8, w8); };
  size_t first = 0, last = h8;
  while (first < h8 && black(first)) ++first;
  while (last > first && black(last - 1)) --last;
  GreyRows rows(w, w8, h8,
                isalLevel(CompressionLevel == NoCompression ? BestSpeed : CompressionLevel));
  STATUS_RETURN_IF_ERROR(rows.Begin(first));
  for (size_t y = first; y < last; ++y) STATUS_RETURN_IF_ERROR(rows.Row(pix.data() + y * w8));
  return rows.End();
}

}  // namespace png
