/*
 * Reads entries out of a ZIP archive, serves its PNG layers on demand and writes new archives of
 * the same shape. Opening gives a ZipIn that owns the libzip handle; PngLayers holds one together
 * with the job and the image names, and fetches an image only when a layer is asked for. The
 * handle is shared state, so each lookup or read of it takes the lock, while the usual inflating
 * and the PNG decoding run outside. WriteArchive goes the other way: texts, previews, then layers
 * into a file that counts only once it is committed.
 */
#include "app/export/pngzip/zipin.hpp"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <optional>

#include "app/compress/compress.hpp"
#include "app/export/binary/binary.hpp"
#include "app/export/pngzip/kinds.hpp"
#include "app/png/decode.hpp"

namespace pngzip::detail {

namespace {
// Limits both the unpacked and the packed size that Read takes for its own inflating. It also
// keeps lengths, even size + 1, within the 32-bit counters of ISA-L.
constexpr zip_uint64_t kMaxEntry = 1ULL << 30;
}

// A file that is absent or cannot be opened gets a different message from one that opens but is no
// ZIP archive. On success the ZipIn owns the handle.
status::Result<std::unique_ptr<ZipIn>> ZipIn::Open(const std::string& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (z == nullptr) {
    if (code == ZIP_ER_NOENT || code == ZIP_ER_OPEN) return status::Fail("cannot open " + path);
    return status::Fail(path + " is not a readable ZIP archive");
  }
  return std::unique_ptr<ZipIn>(new ZipIn(z));
}

// Discarding closes the handle without trying to write anything back.
ZipIn::~ZipIn() { zip_discard(z_); }

// Lookups take the lock too, since a libzip handle must not be used by several threads at once.
bool ZipIn::Has(const std::string& name) const {
  std::lock_guard guard(lock_);
  return zip_name_locate(z_, name.c_str(), 0) >= 0;
}

namespace {

// The stored bytes of a Deflate entry, read as they arrive (never allocated from the size the
// archive declares); nothing when they are more or fewer than `size`.
std::optional<std::string> compressedBytes(zip_t* z, zip_uint64_t index, zip_uint64_t size) {
  // With this flag libzip hands out the packed bytes as stored and does not inflate them, so the
  // checksum of the contents is left to inflated().
  zip_file_t* file = zip_fopen_index(z, index, ZIP_FL_COMPRESSED);
  if (!file) return std::nullopt;
  std::string data;
  data.reserve(size_t(std::min<zip_uint64_t>(size, 1 << 20)));
  char chunk[1 << 16];
  zip_int64_t got = 0;
  // Asks for up to one byte more than `size`, which exposes an entry that is too long: for 100
  // declared bytes the first request is for 101. `got` keeps the last result, so a read error is
  // still seen after the loop.
  while (data.size() <= size &&
         (got = zip_fread(file, chunk,
                          std::min<zip_uint64_t>(sizeof chunk, size + 1 - data.size()))) > 0) {
    data.append(chunk, size_t(got));
  }
  zip_fclose(file);
  if (got < 0 || data.size() != size) return std::nullopt;
  return data;
}

// Inflates a raw Deflate stream that must give exactly `size` bytes with CRC-32 `crc`. ISA-L
// inflates several times faster than the zlib behind libzip, and runs outside the archive's lock.
std::optional<std::string> inflated(const std::string& in, zip_uint64_t size, uint32_t crc) {
  inflate_state s;
  isal_inflate_init(&s);
  // Treats the input as bare Deflate data without a gzip header, yet has ISA-L compute the gzip
  // CRC-32 of the output, the checksum ZIP uses.
  s.crc_flag = ISAL_GZIP_NO_HDR;
  // The cast is needed only because ISA-L declares its input pointer non-const.
  s.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
  s.avail_in = uint32_t(in.size());
  // One byte past the size is room too: a longer stream is damaged.
  std::string out(size_t(std::min<zip_uint64_t>(size + 1, 1 << 20)), '\0');
  size_t used = 0;
  while (true) {
    // The pointers are set anew in each round because the resize below may move the buffer.
    s.next_out = reinterpret_cast<uint8_t*>(out.data() + used);
    s.avail_out = uint32_t(out.size() - used);
    if (isal_inflate(&s) != ISAL_DECOMP_OK) return std::nullopt;
    used = out.size() - s.avail_out;
    // Stops at the end of the stream or at the first byte too many; the check after the loop tells
    // the two apart.
    if (s.block_state == ISAL_BLOCK_FINISH || used > size) break;
    if (s.avail_out > 0) return std::nullopt;  // the input ended inside the stream
    // Doubles up to size + 1, so memory follows the real output and not the declared size. For 3
    // MiB the buffer is 1 MiB, 2 MiB, then 3 MiB and one byte. It still grows each time, since a
    // buffer already full at size + 1 has left the loop above.
    out.resize(size_t(std::min<zip_uint64_t>(size + 1, 2 * out.size())));
  }
  if (used != size || s.crc != crc) return std::nullopt;
  out.resize(used);
  return out;
}

}  // namespace

// Plain Deflate entries are copied out packed under the lock and inflated after it is released, so
// several threads can inflate at once. Entries stored in another way are read completely through
// compress::ReadEntry while the lock is held.
status::Result<std::string> ZipIn::Read(const std::string& name) const {
  std::string compressed;
  zip_stat_t st;
  zip_stat_init(&st);
  {
    std::lock_guard guard(lock_);
    if (zip_stat(z_, name.c_str(), 0, &st) != 0)
      return status::Fail("entry " + name + " is missing");
    // libzip marks which fields it could fill in; an unknown size or index is refused like one
    // over the limit.
    if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_INDEX) || st.size > kMaxEntry) {
      return status::Fail("entry " + name + " is too large");
    }
    constexpr zip_uint64_t kDeflateFields =
        ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_CRC;
    // The fast path needs all four fields, because the packed length, the method and the checksum
    // are used without libzip checking them again.
    const bool plainDeflate = (st.valid & kDeflateFields) == kDeflateFields &&
                              st.comp_method == ZIP_CM_DEFLATE &&
                              st.encryption_method == ZIP_EM_NONE && st.comp_size <= kMaxEntry;
    if (!plainDeflate) {
      auto data = compress::ReadEntry(z_, st.index, st.size);
      if (!data) return status::Fail("entry " + name + " " + data.error().message());
      return data;
    }
    auto bytes = compressedBytes(z_, st.index, st.comp_size);
    if (!bytes) return status::Fail("entry " + name + " is damaged");
    compressed = std::move(*bytes);
  }
  auto data = inflated(compressed, st.size, st.crc);
  if (!data) return status::Fail("entry " + name + " is damaged");
  return std::move(*data);
}

// Names are copied, as the pointers belong to the archive; entries for which libzip gives no name
// are skipped.
std::vector<std::string> ZipIn::Names() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> names;
  const zip_int64_t n = zip_get_num_entries(z_, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    if (const char* name = zip_get_name(z_, zip_uint64_t(i), 0)) names.emplace_back(name);
  }
  return names;
}

// The size is checked after decoding, so on an error `image` may already have been overwritten and
// must not be used.
status::Result<> PngLayers::LayerInto(size_t i, printjob::Grey& image) const {
  if (i >= names_.size()) return std::unexpected(printjob::LayerError(i, "no such layer"));
  auto bytes = zip_->Read(names_[i]);
  if (!bytes) return std::unexpected(printjob::LayerError(i, bytes.error().message()));
  auto r =
      png::DecodeLayerGrey({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()}, image);
  if (!r) return std::unexpected(printjob::LayerError(i, "image cannot be decoded"));
  return checkSize(i, image.Width, image.Height);
}

// Goes through the same steps as LayerInto but yields runs; the size is checked on the dimensions
// the runs report.
status::Result<> PngLayers::LayerRuns(size_t i, printjob::Runs& runs) const {
  if (i >= names_.size()) return std::unexpected(printjob::LayerError(i, "no such layer"));
  auto bytes = zip_->Read(names_[i]);
  if (!bytes) return std::unexpected(printjob::LayerError(i, bytes.error().message()));
  auto r =
      printjob::RunsOfPNG({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()}, runs);
  if (!r) return std::unexpected(printjob::LayerError(i, "image cannot be decoded"));
  return checkSize(i, runs.Width, runs.Height);
}

// `png` is cleared only once the entry has been read, so an invalid index or a failed read leaves
// its old content in place.
status::Result<> PngLayers::LayerGreyPNG(size_t i, std::string& png) const {
  if (i >= names_.size()) return std::unexpected(printjob::LayerError(i, "no such layer"));
  auto bytes = zip_->Read(names_[i]);
  if (!bytes) return std::unexpected(printjob::LayerError(i, bytes.error().message()));
  png.clear();
  int64_t width = 0, height = 0;
  auto r = png::TranscodeLayerGrey({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()},
                                   png, width, height);
  if (!r) return std::unexpected(printjob::LayerError(i, "image cannot be decoded"));
  return checkSize(i, width, height);
}

// Compares with the job's header, which comes from config.json for UVJ and from the first image
// for zcodex.
status::Result<> PngLayers::checkSize(size_t i, int64_t width, int64_t height) const {
  if (width == job_.Width && height == job_.Height) return {};
  return std::unexpected(
      printjob::LayerError(i, "image is " + std::to_string(width) + "x" + std::to_string(height) +
                                  " pixels, the screen " + std::to_string(job_.Width) + "x" +
                                  std::to_string(job_.Height)));
}

// Each failure gives an empty image, so a damaged preview does not keep a job from opening.
// Callers test Pix for emptiness.
png::RGBA Preview(const ZipIn& zip, const std::string& name) {
  if (!zip.Has(name)) return {};
  auto bytes = zip.Read(name);
  if (!bytes) return {};
  auto image = png::Decode({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
  return image ? std::move(*image) : png::RGBA{};
}

// Pads but does not cut: 7 at width 5 gives "00007", and 123456 stays as it is.
std::string Padded(size_t n, int width) {
  std::string s = std::to_string(n);
  if (int(s.size()) < width) s.insert(0, size_t(width) - s.size(), '0');
  return s;
}

status::Result<> WriteArchive(const printjob::Source& source, const std::string& path,
                              const std::vector<Entry>& texts,
                              const std::vector<std::pair<std::string, png::RGBA>>& previews,
                              const std::function<std::string(size_t)>& layerName,
                              const printjob::WriteOptions& options) {
  // Dropped without a commit, the file removes its temporary name.
  auto file = binary::OutFile::Create(path, options.Created);
  if (!file) return std::unexpected(file.error());
  // Takes its time from the same Now(options) that goes into the seed of the zcodex GUID.
  binary::ZipOut out(**file, Now(options));
  for (const Entry& e : texts) STATUS_RETURN_IF_ERROR(out.Add(e.name, e.content));
  for (const auto& [name, image] : previews) {
    auto bytes = printjob::EncodePNG(image);
    if (!bytes) return std::unexpected(bytes.error());
    STATUS_RETURN_IF_ERROR(out.Add(name, *bytes));
  }
  const size_t count = source.Header().Layers.size();
  // The work is split in two: the first function touches only the source and its own string, and
  // the second alone uses `out`. An error from either one is returned before the commit.
  STATUS_RETURN_IF_ERROR(printjob::Ordered(
      count, options.Threads,
      [&](size_t i) -> status::Result<std::string> {
        std::string bytes;
        STATUS_RETURN_IF_ERROR(source.LayerGreyPNG(i, bytes));
        return bytes;
      },
      [&](size_t i, std::string& bytes) -> status::Result<> {
        STATUS_RETURN_IF_ERROR(out.Add(layerName(i), bytes));
        // Reports finished layers, hence i + 1. Its status is passed on, so a failing report ends
        // the writing.
        return printjob::Report(options, i + 1, count);
      }));
  // The archive must be finished before the file is committed, and a failure here leaves it
  // uncommitted.
  STATUS_RETURN_IF_ERROR(out.Finish());
  return (*file)->Commit();
}

}  // namespace pngzip::detail
