/*
 * Stores numbers in memory low byte first, reads them back with bounds checks, and moves whole
 * files to and from disk. A read past the end clears a flag and answers zero or an empty view, so
 * a parser can read several fields and test once afterwards. Output is collected in path + ".tmp"
 * and takes its final name in Commit; an OutFile destroyed before that removes the temporary file.
 * Input is either copied into a string or mapped read-only.
 */
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/export/printjob/printjob.hpp"
#include "app/syserror/syserror.hpp"

namespace printjob {

void Bytes::U16(uint16_t v) {
  U8(uint8_t(v));
  U8(uint8_t(v >> 8));
}

void Bytes::U32(uint32_t v) {
  for (int s = 0; s < 32; s += 8) U8(uint8_t(v >> s));
}

void Bytes::F32(float v) { U32(std::bit_cast<uint32_t>(v)); }

// Overwrites four bytes in place, for a value known only after later bytes were added. They must
// already be there: indexing does not grow the buffer.
void Bytes::SetU32(size_t at, uint32_t v) {
  for (int s = 0; s < 32; s += 8) s_[at + size_t(s / 8)] = char(uint8_t(v >> s));
}

uint8_t View::U8(uint64_t at) {
  if (!Has(at, 1)) return ok_ = false, 0;
  return b_[at];
}

uint16_t View::U16(uint64_t at) {
  if (!Has(at, 2)) return ok_ = false, 0;
  // Bytes 34 12 (hex) read as 0x1234.
  return uint16_t(b_[at] | b_[at + 1] << 8);
}

uint32_t View::U32(uint64_t at) {
  if (!Has(at, 4)) return ok_ = false, 0;
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return uint32_t(b_[at]) | uint32_t(b_[at + 1]) << 8 | uint32_t(b_[at + 2]) << 16 |
         uint32_t(b_[at + 3]) << 24;
}

float View::F32(uint64_t at) { return std::bit_cast<float>(U32(at)); }

// Copies nothing: the answer points into the viewed bytes and must not outlive them.
std::string_view View::Str(uint64_t at, uint64_t n) {
  if (!Has(at, n)) return ok_ = false, std::string_view();
  return {reinterpret_cast<const char*>(b_.data() + at), size_t(n)};
}

status::Result<std::unique_ptr<OutFile>> OutFile::Create(const std::string& path) {
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    return status::Fail("cannot create " + tmp + ": " + syserror::Explain(errno) +
                        "; check that the directory exists and is writable");
  }
  return std::unique_ptr<OutFile>(new OutFile(path, f));
}

OutFile::~OutFile() {
  // A handle still held here means Commit was not called, so the partial file goes.
  if (f_) {
    std::fclose(f_);
    std::error_code ignored;
    std::filesystem::remove(path_ + ".tmp", ignored);
  }
}

status::Result<> OutFile::Write(std::string_view bytes) {
  if (!f_) return status::Fail("write after the file was closed: " + path_);
  if (std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size()) {
    return status::Fail("cannot write " + path_ + ".tmp: " + syserror::Explain(errno) +
                        "; check the free disk space");
  }
  offset_ += bytes.size();
  return {};
}

status::Result<> OutFile::WriteAt(uint64_t at, std::string_view bytes) {
  if (!f_) return status::Fail("write after the file was closed: " + path_);
  // Seeking back to the end lets the next Write append again. A patch inside what is already
  // written adds no length, so offset_ stays as it was.
  if (std::fseek(f_, long(at), SEEK_SET) != 0 ||
      std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size() ||
      std::fseek(f_, 0, SEEK_END) != 0) {
    return status::Fail("cannot write " + path_ + ".tmp: " + syserror::Explain(errno));
  }
  return {};
}

status::Result<> OutFile::Commit() {
  std::FILE* f = f_;
  // Cleared first, so that whatever happens below the destructor does not close the handle again
  // and later writes are refused.
  f_ = nullptr;
  const std::string tmp = path_ + ".tmp";
  std::error_code ec;
  // Closing flushes the buffered bytes, so a full disk may show up only here.
  if (std::fclose(f) != 0) {
    std::filesystem::remove(tmp, ec);
    return status::Fail("cannot finish " + tmp + ": " + syserror::Explain(errno));
  }
  std::filesystem::rename(tmp, path_, ec);
  if (ec) {
    // The reason is put into words before the removal reuses ec.
    const std::string why = syserror::Explain(ec);
    std::filesystem::remove(tmp, ec);
    return status::Fail("cannot rename " + tmp + " to " + path_ + ": " + why);
  }
  return {};
}

status::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return status::Fail("cannot open " + path + ": " + syserror::Explain(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return status::Fail("cannot read " + path);
  return std::move(s).str();
}

}  // namespace printjob

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace printjob {

status::Result<std::unique_ptr<Mapped>> Mapped::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return status::Fail("cannot open " + path + ": " + syserror::Explain(errno));
  struct stat st{};
  // A directory can be opened for reading too, so the type is checked here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return status::Fail(path + " is not a regular file");
  }
  const size_t size = size_t(st.st_size);
  // mmap refuses a length of zero, so an empty file becomes a null pointer of size 0, which the
  // destructor does not unmap. A mapping stays valid after its descriptor is closed.
  void* p = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return status::Fail("cannot read " + path + ": " + syserror::Explain(errno));
  return std::unique_ptr<Mapped>(new Mapped(static_cast<const uint8_t*>(p), size));
}

Mapped::~Mapped() {
  if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

}  // namespace printjob
