/*
 * Reads a settings file into memory, replaces one as a whole, and words or logs what went wrong.
 * Load errors are only returned, write errors are logged and returned, and encode errors are only
 * logged here.
 */
#include "app/setting/setting.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
      // A signal can interrupt read before it delivers data; that is no failure, so the call is
      // repeated.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return status::Fail("Read file " + path + " issue. " + SysError("read", path, err) + " ");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Hands the same error back after logging it, so a caller can log and return in one expression.
status::Error LogWriteFailure(const std::string& path, status::Error error) {
  mlog::Add("JSON", mlog::Error, "Could Not Write to JSON File", path, error.message());
  return error;
}

status::Result<> WriteForSave(const std::string& path, std::string_view text) {
  if (auto r = outfile::ReplaceWhole(path, text, {.hiddenTemp = true}); !r) {
    // The error is moved out of r, which must not be used for its error afterwards.
    return std::unexpected(LogWriteFailure(path, std::move(r).error()));
  }
  return {};
}

void LogEncodeFailure(const std::string& path, const status::Error& error) {
  mlog::Add("JSON", mlog::Error, "Could Not Encode JSON file", path, error);
}

}  // namespace setting
