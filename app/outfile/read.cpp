/*
 * Reads a file whole into a string, or maps it read-only into memory. Both ways go through one
 * helper that opens the path and checks the open descriptor, so the size they use belongs to the
 * file they read. The descriptor is closed before either returns; a mapping lives on until its
 * owner is destroyed or assigned over.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/outfile/outfile.hpp"
#include "app/syserror/syserror.hpp"

namespace outfile {

namespace {

status::Error CannotRead(const std::string& path, int err) {
  return status::Error("cannot read " + path + ": " + syserror::Explain(err));
}

// Opens `path` for reading and checks that it is a regular file; -1 with `error` set otherwise.
int OpenRegular(const std::string& path, struct stat& st, status::Error& error) {
  // Not blocking: a pipe under the name must not hold the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = CannotRead(path, errno);
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    // The errno is used before close, which could overwrite it.
    error = CannotRead(path, errno);
    ::close(fd);
    return -1;
  }
  // Opening a directory for reading succeeds, so the type has to be checked separately.
  if (!S_ISREG(st.st_mode)) {
    error = status::Error("cannot read " + path + ": it is not a regular file");
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

status::Result<std::string> ReadWhole(const std::string& path, uint64_t limit) {
  struct stat st {};
  status::Error error;
  const int fd = OpenRegular(path, st, error);
  if (fd < 0) return std::unexpected(std::move(error));
  // Checked before the string is allocated, so an oversized file costs no memory.
  if (uint64_t(st.st_size) > limit) {
    ::close(fd);
    return status::Fail("cannot read " + path + ": it holds " + std::to_string(st.st_size) +
                        " bytes, more than the " + std::to_string(limit) + " allowed");
  }
  std::string bytes(size_t(st.st_size), '\0');
  size_t done = 0;
  // A file that grows meanwhile is read up to the size it had; one that shrinks ends early.
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(CannotRead(path, err));
    }
    if (n == 0) break;
    done += size_t(n);
  }
  ::close(fd);
  // Cuts off the zero bytes left when the file ended early.
  bytes.resize(done);
  return bytes;
}

status::Result<Mapped> Mapped::Open(const std::string& path) {
  struct stat st {};
  status::Error error;
  const int fd = OpenRegular(path, st, error);
  if (fd < 0) return std::unexpected(std::move(error));
  Mapped mapped;
  // mmap rejects a length of zero, so an empty file keeps a null pointer and size 0.
  if (st.st_size > 0) {
    void* data = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(CannotRead(path, err));
    }
    mapped.data_ = static_cast<const char*>(data);
    mapped.size_ = size_t(st.st_size);
  }
  ::close(fd);
  return mapped;
}

// The source is left null, so its destructor does not unmap what now belongs here.
Mapped::Mapped(Mapped&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Mapped& Mapped::operator=(Mapped&& other) noexcept {
  if (this != &other) {
    // The mapping held so far is released first, or its address would be lost.
    if (data_) ::munmap(const_cast<char*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Mapped::~Mapped() {
  if (data_) ::munmap(const_cast<char*>(data_), size_);
}

}  // namespace outfile
