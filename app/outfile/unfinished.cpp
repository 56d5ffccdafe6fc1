#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "app/outfile/outfile.hpp"

namespace outfile {

UnfinishedMark UnfinishedMark::Make(const std::string& path) {
  std::string making = path + std::string(kUnfinishedMaking) + "XXXXXX";
  const int fd = ::mkostemp(making.data(), O_CLOEXEC);
  if (fd < 0) return {};
  UnfinishedMark mark;
  mark.mark_ = path + std::string(kUnfinishedSuffix);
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
