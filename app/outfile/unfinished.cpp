#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "app/outfile/outfile.hpp"

namespace outfile {

namespace {

// The directory of `path`, for an unnamed file made in it.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A mark that appears under its name already locked: an unnamed file, locked, then linked in.
// -1 where the file system has no unnamed files (the caller then makes one the older way).
int MakeLinkedLocked(const std::string& mark) {
  const int fd = ::open(DirectoryOf(mark).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::flock(fd, LOCK_EX) != 0 ||
      ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, mark.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

UnfinishedMark UnfinishedMark::Make(const std::string& path) {
  UnfinishedMark mark;
  mark.mark_ = path + std::string(kUnfinishedSuffix);
  if (const int fd = MakeLinkedLocked(mark.mark_); fd >= 0) {
    mark.fd_ = fd;
    return mark;
  }
  // Made under a name of its own, locked, then renamed into place, so no process sees the mark
  // of a live writer unlocked; a sweep leaves such a making name alone until it is old.
  std::string making = path + std::string(kUnfinishedMaking) + "XXXXXX";
  const int fd = ::mkostemp(making.data(), O_CLOEXEC);
  if (fd < 0) return {};
  // Waits for a starting process that looks at the new file in the moment before it is locked.
  if (::flock(fd, LOCK_EX) != 0 || ::rename(making.c_str(), mark.mark_.c_str()) != 0) {
    ::unlink(making.c_str());
    ::close(fd);
    return {};
  }
  mark.fd_ = fd;
  return mark;
}

UnfinishedMark::UnfinishedMark(UnfinishedMark&& other) noexcept
    : mark_(std::move(other.mark_)), fd_(std::exchange(other.fd_, -1)) {}

UnfinishedMark& UnfinishedMark::operator=(UnfinishedMark&& other) noexcept {
  if (this != &other) {
    Clear();
    mark_ = std::move(other.mark_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UnfinishedMark::Clear() {
  if (fd_ < 0) return;
  ::unlink(mark_.c_str());
  ::close(fd_);
  fd_ = -1;
}

}  // namespace outfile
