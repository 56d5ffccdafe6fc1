#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/img/img.hpp"
#include "app/mlog/mlog.hpp"
#include "app/png/encode.hpp"
#include "app/syserror/syserror.hpp"

namespace img {

namespace {

status::Error osError(const char* op, const std::string& path, int err) {
  return status::Error(std::string(op) + " " + path + ": " + syserror::Explain(err));
}

// A 4096-byte buffered file writer; larger writes bypass the buffer.
class FileWriter : public png::Writer {
 public:
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  status::Result<> Write(std::span<const uint8_t> b) override {
    if (used_ + b.size() <= sizeof buf_) {
      std::memcpy(buf_ + used_, b.data(), b.size());
      used_ += b.size();
      return {};
    }
    STATUS_RETURN_IF_ERROR(Flush());
    if (b.size() < sizeof buf_) return Write(b);
    return writeAll(b.data(), b.size());
  }

  status::Result<> Flush() {
    auto r = writeAll(buf_, used_);
    used_ = 0;
    return r;
  }

 private:
  status::Result<> writeAll(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::write(fd_, p, n);
      if (k < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(osError("write", path_, errno));
      }
      p += k;
      n -= size_t(k);
    }
    return {};
  }

  int fd_;
  std::string path_;
  uint8_t buf_[4096];
  size_t used_ = 0;
};

}  // namespace

status::Result<int64_t> SaveToPngFile(std::string filePath, const png::View& image) {
  if (filePath.size() < 5 || !filePath.ends_with(".png")) filePath += ".png";
  const std::string tmp = filePath + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(osError("open", tmp, errno));

  // A failed write leaves no partial file behind under either name.
  auto fail = [&](status::Error err) -> status::Result<int64_t> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(err));
  };
  FileWriter w(fd, tmp);
  if (auto r = png::Encoder{}.Encode(w, image); !r) return fail(r.error());
  if (auto r = w.Flush(); !r) return fail(r.error());
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(osError("stat", tmp, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(osError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), filePath.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(
        status::Error("rename " + tmp + " " + filePath + ": " + syserror::Explain(err)));
  }
  return int64_t(st.st_size);
}

bool WaitFor(const std::string& path, std::chrono::milliseconds pause, int checks) {
  for (int i = 1;; ++i) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    if (i >= checks) break;
    std::this_thread::sleep_for(pause);
  }
  mlog::Add("Image", mlog::Error, "Break wait limit");
  return false;
}

bool WaitFor(const std::string& path) {
  return WaitFor(path, std::chrono::milliseconds(100), 1000);
}

}  // namespace img
