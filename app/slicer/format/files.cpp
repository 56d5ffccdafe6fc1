/*
 * File-system helpers for a slice job: a temporary output directory, the opened source model, file
 * sizes and plain copies. Except for FileSize, which answers 0 on failure, they return an error
 * built from the operation, the path and the system's error number.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/slicer/format/format.hpp"
#include "app/syserror/syserror.hpp"

namespace format {

namespace {
// The error number is passed in, so a caller can save errno before a cleanup call overwrites it.
status::Error SysError(const std::string& op, const std::string& path, int err) {
  return status::Error(op + " " + path + ": " + syserror::Explain(err));
}
// A file stream reading through its own 4096-byte buffer. The buffer only serves reads, so the
// stream's buffer object never touches it after the member is gone.
class BufferedFile : public std::ifstream {
 public:
  // The buffer is handed over in the constructor because a file stream may ignore one given after
  // opening.
  BufferedFile() { rdbuf()->pubsetbuf(buffer_, sizeof buffer_); }

 private:
  char buffer_[4096];
};

}  // namespace

status::Result<> Options::SetTemporaryOutput() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  // mkdtemp needs the six trailing X characters and replaces them in place, so name holds the real
  // path afterwards.
  std::string name = (dir / "slicerXXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) {
    return std::unexpected(SysError("mkdir", name, errno));
  }
  OutputPath = name;
  return {};
}

status::Result<OpenedFile> Options::OpenFile() {
  auto file = std::make_shared<BufferedFile>();
  // A stream is not bound to set errno when opening fails, so it is cleared here and a value still
  // at 0 is reported as ENOENT.
  errno = 0;
  file->open(File, std::ios::binary);
  if (!file->is_open()) {
    return std::unexpected(SysError("open", File, errno == 0 ? ENOENT : errno));
  }
  // Both pointers share one stream, so reading through R also moves OFile's position.
  OFile = file;
  R = file;
  return OpenedFile{OFile, R};
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

status::Result<> CopyFile(const std::string& source, const std::string& destination) {
  // The source is opened first, so a missing source neither creates nor truncates the destination.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(SysError("open", source, errno));
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(SysError("open", destination, err));
  }
  char buf[2048];
  status::Result<> result;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = std::unexpected(SysError("read", source, errno));
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    // write may accept fewer bytes than asked, so the rest is sent again from where it stopped.
    while (done < n) {
      const ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) break;
      done += w;
    }
    if (done < n) {
      result = std::unexpected(SysError("write", destination, errno));
      break;
    }
  }
  ::close(in);
  // close runs even after a failed copy, but its error is reported only if nothing failed earlier.
  // It matters because some write errors surface only on closing.
  if (::close(out) != 0 && result) result = std::unexpected(SysError("close", destination, errno));
  return result;
}

}  // namespace format
