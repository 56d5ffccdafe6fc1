/*
 * Turns numbers into little-endian bytes and back, and manages the files those bytes live in.
 * Reads through a View are bounds-checked, and a failed one gives zero or empty text and clears
 * ok_, so a caller can read a whole record and test once. An OutFile collects its data under a
 * temporary name beside the target; Commit renames it into place, and destroying it uncommitted
 * deletes it. Mapped gives read-only access to an existing file for as long as the object lives.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <random>

#include "app/export/binary/binary.hpp"
#include "app/syserror/syserror.hpp"

namespace binary {

void Bytes::U16(uint16_t v) {
  U8(uint8_t(v));
  U8(uint8_t(v >> 8));
}

void Bytes::U32(uint32_t v) {
  for (int s = 0; s < 32; s += 8) U8(uint8_t(v >> s));
}

void Bytes::F32(float v) { U32(std::bit_cast<uint32_t>(v)); }

// Overwrites four bytes already in the buffer; at + 3 must lie inside it, as nothing here grows
// it.
void Bytes::SetU32(size_t at, uint32_t v) {
  for (int s = 0; s < 32; s += 8) s_[at + size_t(s / 8)] = char(uint8_t(v >> s));
}

uint8_t View::U8(uint64_t at) {
  if (!Has(at, 1)) return ok_ = false, 0;
  return b_[at];
}

uint16_t View::U16(uint64_t at) {
  if (!Has(at, 2)) return ok_ = false, 0;
  return uint16_t(b_[at] | b_[at + 1] << 8);
}

uint32_t View::U32(uint64_t at) {
  if (!Has(at, 4)) return ok_ = false, 0;
  return uint32_t(b_[at]) | uint32_t(b_[at + 1]) << 8 | uint32_t(b_[at + 2]) << 16 |
         uint32_t(b_[at + 3]) << 24;
}

float View::F32(uint64_t at) { return std::bit_cast<float>(U32(at)); }

// The result points into the view's own bytes instead of copying them, so it is good only while
// they are.
std::string_view View::Str(uint64_t at, uint64_t n) {
  if (!Has(at, n)) return ok_ = false, std::string_view();
  return {reinterpret_cast<const char*>(b_.data() + at), size_t(n)};
}

status::Result<std::unique_ptr<OutFile>> OutFile::Create(
    const std::string& path, const std::function<void(const std::string&)>& created) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  int fd = -1;
  std::string tmp;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path + ".";
    for (int k = 0; k < 8; ++k) tmp += kLetters[rng() % (sizeof kLetters - 1)];
    tmp += ".tmp";
    // lstat does not follow links, so a dangling link also counts as a taken name.
    struct stat st {};
    if (::lstat(tmp.c_str(), &st) == 0) continue;
    // Told before the file exists, so a caller that marks it unfinished leaves no moment in
    // which a killed process would leave it unmarked.
    if (created) created(tmp);
    // Exclusive: the name is only ever ours, whatever lies beside the output.
    fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    // EEXIST means the name was taken since the lstat, so another is tried and the callback is
    // told again; other errors would only repeat.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return status::Fail("cannot create " + path + ": " + syserror::Explain(errno) +
                        "; check that the directory exists and is writable");
  }
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return status::Fail("cannot create " + path + ": " + syserror::Explain(errno));
  }
  return std::unique_ptr<OutFile>(new OutFile(path, std::move(tmp), f));
}

OutFile::~OutFile() {
  if (f_) {
    std::fclose(f_);
    ::unlink(tmp_.c_str());
  }
}

status::Result<> OutFile::Write(std::string_view bytes) {
  if (!f_) return status::Fail("write after the file was closed: " + path_);
  if (std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size()) {
    return status::Fail("cannot write " + path_ + ": " + syserror::Explain(errno) +
                        "; check the free disk space");
  }
  offset_ += bytes.size();
  return {};
}

// Patches bytes written earlier, then seeks back to the end so that the next Write appends.
// offset_ stays as it is, since it counts appended bytes.
status::Result<> OutFile::WriteAt(uint64_t at, std::string_view bytes) {
  if (!f_) return status::Fail("write after the file was closed: " + path_);
  if (::fseeko(f_, off_t(at), SEEK_SET) != 0 ||
      std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size() ||
      ::fseeko(f_, 0, SEEK_END) != 0) {
    return status::Fail("cannot write " + path_ + ": " + syserror::Explain(errno));
  }
  return {};
}

// Clearing f_ first keeps the destructor from closing and deleting again, and makes later writes
// fail. The close comes before the rename because it flushes buffered data, so a full disk may
// show only there. The temporary name shares the target's directory, which lets rename replace an
// older file in one step.
status::Result<> OutFile::Commit() {
  std::FILE* f = f_;
  f_ = nullptr;
  if (std::fclose(f) != 0) {
    // Kept before unlink, which may change errno.
    const std::string why = syserror::Explain(errno);
    ::unlink(tmp_.c_str());
    return status::Fail("cannot finish " + path_ + ": " + why + "; check the free disk space");
  }
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    const std::string why = syserror::Explain(errno);
    ::unlink(tmp_.c_str());
    return status::Fail("cannot write " + path_ + ": " + why);
  }
  return {};
}

}  // namespace binary

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace binary {

status::Result<std::unique_ptr<Mapped>> Mapped::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return status::Fail("cannot open " + path + ": " + syserror::Explain(errno));
  struct stat st {};
  // A directory can be opened for reading too, so a successful open does not rule one out.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return status::Fail(path + " is not a regular file");
  }
  const size_t size = size_t(st.st_size);
  // mmap refuses a length of zero, so an empty file gets a null pointer, which the destructor
  // skips. The mapping outlives the descriptor, which is closed next.
  void* p = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return status::Fail("cannot read " + path + ": " + syserror::Explain(errno));
  return std::unique_ptr<Mapped>(new Mapped(static_cast<const uint8_t*>(p), size));
}

Mapped::~Mapped() {
  if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

}  // namespace binary
