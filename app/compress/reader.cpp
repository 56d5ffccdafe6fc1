/*
 * Reads single entries of an archive through libzip without unpacking it. Opening examines every
 * entry's name and adds up the declared sizes before a reader is handed out, so a refused archive
 * never yields content. A read then finds its entry by name, holds the declared size against the
 * caller's limit and lets ReadEntry fetch the bytes, which must match that size exactly. The
 * reader owns the libzip handle until it is destroyed.
 */
#include <zip.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "app/compress/compress.hpp"
#include "app/compress/zip_util.hpp"

namespace compress {

namespace {

// Both slash kinds separate components, and only a whole ".." component counts: "a/../b" is
// refused even though it resolves inside, while "..a" passes. An empty name is refused.
bool escapes(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return true;
  size_t start = 0;
  // A trailing separator makes start equal to the length; substr then gives an empty component,
  // and the next step ends the loop.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

status::Result<std::unique_ptr<ArchiveReader>> ArchiveReader::Open(const std::string& path,
                                                                   uint64_t maxTotal) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!za) return status::Fail("cannot open archive " + path + ": " + detail::ZipErrorText(code));
  // Takes over the handle at once, so the early returns below release it.
  std::unique_ptr<ArchiveReader> reader(new ArchiveReader(za));
  const zip_int64_t count = zip_get_num_entries(za, 0);
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      return status::Fail("archive " + path + " has an unreadable entry");
    }
    if (escapes(st.name)) {
      return status::Fail("archive entry \"" + std::string(st.name) +
                          "\" would be written outside its directory");
    }
    // An entry that declares no size adds nothing here; Read refuses it later.
    if (st.valid & ZIP_STAT_SIZE) total += st.size;
    if (total > maxTotal) {
      return status::Fail("archive " + path + " unpacks to more than " + std::to_string(maxTotal) +
                          " bytes, the most this system reads");
    }
  }
  return reader;
}

ArchiveReader::~ArchiveReader() { zip_discard(archive_); }

// Compares the raw name bytes, without character set conversion.
bool ArchiveReader::Has(const std::string& name) const {
  return zip_name_locate(archive_, name.c_str(), ZIP_FL_ENC_RAW) >= 0;
}

status::Result<std::string> ArchiveReader::Read(const std::string& name, uint64_t maxSize) {
  const zip_int64_t index = zip_name_locate(archive_, name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return status::Fail("archive has no entry \"" + name + "\"");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, zip_uint64_t(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    return status::Fail("archive entry \"" + name + "\" cannot be examined");
  }
  if (st.size > maxSize) {
    return status::Fail("archive entry \"" + name + "\" is larger than " + std::to_string(maxSize) +
                        " bytes, the most this system reads");
  }
  auto data = ReadEntry(archive_, zip_uint64_t(index), st.size);
  // ReadEntry answers only the end of a sentence, such as "is damaged"; the name is put in front
  // here.
  if (!data) return status::Fail("archive entry \"" + name + "\" " + data.error().message());
  return data;
}

status::Result<std::string> ReadEntry(struct zip* archive, uint64_t index, uint64_t size) {
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (!file) return status::Fail("cannot be opened");
  std::string data;
  data.reserve(size_t(std::min<uint64_t>(size, 1 << 20)));
  char chunk[1 << 16];
  bool damaged = false;
  // With a size of 10 the first request is for 11 bytes. Once 10 have arrived, one more is asked
  // for: nothing ends the loop, a byte marks the entry damaged.
  while (!damaged) {
    // One byte past the declared size is asked for too: a longer stream is damaged (or hostile).
    const zip_int64_t got =
        zip_fread(file, chunk, std::min<uint64_t>(sizeof chunk, size + 1 - data.size()));
    if (got <= 0) {
      damaged = got < 0;
      break;
    }
    data.append(chunk, size_t(got));
    damaged = data.size() > size;
  }
  zip_fclose(file);
  // Catches a stream that ended early, too.
  if (damaged || data.size() != size) return status::Fail("is damaged");
  return data;
}

}  // namespace compress
