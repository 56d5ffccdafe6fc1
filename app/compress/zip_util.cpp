#include "app/compress/zip_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace compress::detail {

std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string ZipErrorText(zip_t* archive) { return zip_strerror(archive); }

status::Result<> CreateTruncate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return status::Fail("open " + path + ": " + std::strerror(errno));
  ::close(fd);
  return {};
}

std::string TempDirectory() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir.string();
}

namespace {
std::string TempTemplate(const std::string& prefix) {
  return (std::filesystem::path(TempDirectory()) / (prefix + "XXXXXX")).string();
}
}  // namespace

status::Result<std::string> TempFile(const std::string& prefix) {
  std::string name = TempTemplate(prefix);
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return status::Fail("open " + name + ": " + std::strerror(errno));
  ::close(fd);
  return name;
}

status::Result<std::string> TempDir(const std::string& prefix) {
  std::string name = TempTemplate(prefix);
  if (::mkdtemp(name.data()) == nullptr) {
    return status::Fail("mkdir " + name + ": " + std::strerror(errno));
  }
  return name;
}

status::Result<> WriteEmptyArchive(const std::string& path) {
  static constexpr char kEnd[22] = {'P', 'K', 5, 6};
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return status::Fail("open " + path + ": " + std::strerror(errno));
  const bool ok = ::write(fd, kEnd, sizeof kEnd) == static_cast<ssize_t>(sizeof kEnd);
  const int err = errno;
  if (::close(fd) != 0 || !ok) {
    return status::Fail("write " + path + ": " + std::strerror(ok ? errno : err));
  }
  return {};
}

}  // namespace compress::detail
