/*
 * Turns libzip errors into readable text and creates the files and directories that packing and
 * unpacking start from. The three ZipErrorText overloads end in the one taking an error record.
 * TempFile and TempDir share one name template, and the functions that touch the file system
 * report failure as a status naming the operation and the path.
 */
#include "app/compress/zip_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/syserror/syserror.hpp"

namespace compress::detail {

std::string ZipErrorText(const zip_error_t* error) {
  // The system code is used only for the file operation errors below, where it holds an errno
  // value; 0 there falls back to a general text.
  const int system = zip_error_code_system(error);
  switch (zip_error_code_zip(error)) {
    case ZIP_ER_OK:
      return "no error";
    case ZIP_ER_NOZIP:
      return "it is not a ZIP archive";
    case ZIP_ER_INCONS:
    case ZIP_ER_MULTIDISK:
      return "the archive is damaged or not one this program reads";
    case ZIP_ER_EOF:
      return "the archive ends before its contents do";
    case ZIP_ER_CRC:
      return "an entry is damaged (its checksum does not match)";
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
      return "an entry's compressed data is damaged";
    case ZIP_ER_COMPNOTSUPP:
      return "an entry is compressed in a way this program does not read";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return "an entry is encrypted";
    case ZIP_ER_NOENT:
      return "it does not exist";
    case ZIP_ER_EXISTS:
      return "it exists already";
    case ZIP_ER_MEMORY:
      return "there is not enough memory";
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
    case ZIP_ER_WRITE:
    case ZIP_ER_SEEK:
    case ZIP_ER_CLOSE:
    case ZIP_ER_RENAME:
    case ZIP_ER_TMPOPEN:
    case ZIP_ER_REMOVE:
      return system != 0 ? syserror::Explain(system) : "the file could not be read or written";
    default:
      return "the archive could not be processed (archive error " +
             std::to_string(zip_error_code_zip(error)) + ")";
  }
}

std::string ZipErrorText(int code) {
  zip_error_t error;
  // For errors of the system kind libzip takes the system code from errno at this point, so the
  // text depends on errno still being as the failed call left it.
  zip_error_init_with_code(&error, code);
  std::string text = ZipErrorText(&error);
  zip_error_fini(&error);
  return text;
}

std::string ZipErrorText(zip_t* archive) { return ZipErrorText(zip_get_error(archive)); }

status::Result<> CreateTruncate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return status::Fail("open " + path + ": " + syserror::Explain(errno));
  ::close(fd);
  return {};
}

std::string TempDirectory() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  // The library reports an error when the configured path is not an existing directory.
  if (ec) dir = "/tmp";
  return dir.string();
}

namespace {
std::string TempTemplate(const std::string& prefix) {
  // mkstemp and mkdtemp need the name to end in six X characters and overwrite them in place, so
  // callers pass a mutable string. "prepared" gives "/tmp/preparedXXXXXX" when the directory is
  // /tmp.
  return (std::filesystem::path(TempDirectory()) / (prefix + "XXXXXX")).string();
}
}  // namespace

status::Result<std::string> TempFile(const std::string& prefix) {
  std::string name = TempTemplate(prefix);
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return status::Fail("open " + name + ": " + syserror::Explain(errno));
  ::close(fd);
  return name;
}

status::Result<std::string> TempDir(const std::string& prefix) {
  std::string name = TempTemplate(prefix);
  if (::mkdtemp(name.data()) == nullptr) {
    return status::Fail("mkdir " + name + ": " + syserror::Explain(errno));
  }
  return name;
}

status::Result<> WriteEmptyArchive(const std::string& path) {
  // The 18 bytes without an initialiser are zero. The array size is the length written, so it must
  // stay 22.
  static constexpr char kEnd[22] = {'P', 'K', 5, 6};
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return status::Fail("open " + path + ": " + syserror::Explain(errno));
  const bool ok = ::write(fd, kEnd, sizeof kEnd) == static_cast<ssize_t>(sizeof kEnd);
  // Kept because the close below may overwrite the errno of the write.
  const int err = errno;
  if (::close(fd) != 0 || !ok) {
    return status::Fail("write " + path + ": " + syserror::Explain(ok ? errno : err));
  }
  return {};
}

}  // namespace compress::detail
