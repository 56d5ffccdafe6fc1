#include "app/setting/setting.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/mlog/mlog.hpp"
#include "app/syserror/syserror.hpp"

namespace setting {

namespace {
std::string SysError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + syserror::Explain(err);
}
}  // namespace

status::Result<std::string> ReadForLoad(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return status::Fail("File " + path + " issue. " + SysError("stat", path, errno) + " ");
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return status::Fail("Read file " + path + " issue. " + SysError("open", path, errno) + " ");
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return status::Fail("Read file " + path + " issue. " + SysError("read", path, err) + " ");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

ReplacingFile::ReplacingFile(const std::string& path) : path_(path) {
  static std::atomic<unsigned> counter{0};
  tmp_ = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd_ < 0) opened_ = fail("open", tmp_, errno);
}

ReplacingFile::~ReplacingFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(tmp_.c_str());
}

status::Result<> ReplacingFile::fail(const char* op, const std::string& p, int err) {
  const std::string why = SysError(op, p, err);
  mlog::Add("JSON", mlog::Error, "Could Not Write to JSON File", path_, why);
  return status::Fail(why);
}

status::Result<> ReplacingFile::Write(std::string_view text) {
  STATUS_RETURN_IF_ERROR(opened_);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", tmp_, errno);
    done += static_cast<size_t>(n);
  }
  return {};
}

status::Result<> ReplacingFile::Commit() {
  STATUS_RETURN_IF_ERROR(opened_);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp_.c_str());
    return fail("close", tmp_, err);
  }
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp_.c_str());
    return fail("rename", path_, err);
  }
  return {};
}

status::Result<> WriteForSave(const std::string& path, std::string_view text) {
  ReplacingFile file(path);
  STATUS_RETURN_IF_ERROR(file.Write(text));
  return file.Commit();
}

void LogEncodeFailure(const std::string& path, const status::Error& error) {
  mlog::Add("JSON", mlog::Error, "Could Not Encode JSON file", path, error);
}

}  // namespace setting
