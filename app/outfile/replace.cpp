/*
 * Replaces a file by writing a temporary one beside it and renaming that over the target on
 * commit, so readers of the target see the old content or the new. Small writes gather in a buffer
 * that is flushed before a patch, a large write or the commit. An open descriptor means the
 * replacement is still in progress; a failed write or commit discards the temporary file and mark,
 * after which further calls are refused.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/outfile/outfile.hpp"
#include "app/outfile/random_name.hpp"
#include "app/syserror/syserror.hpp"

namespace outfile {

namespace {

// Small writes gather to this size before they reach the file: a PNG encoder hands over a few
// kilobytes at a time, a header writer a few bytes.
constexpr size_t kBuffer = 64 * 1024;

// Writes all of `bytes` (at `at`, or at the end); answers 0 or the errno of the failure.
int WriteAll(int fd, std::string_view bytes, off_t at = -1) {
  // A write may take only part of the bytes, so the rest is offered again. pwrite does not move
  // the file position, so appends after a patch still go to the end.
  while (!bytes.empty()) {
    const ssize_t n = at < 0 ? ::write(fd, bytes.data(), bytes.size())
                             : ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    bytes.remove_prefix(size_t(n));
    if (at >= 0) at += n;
  }
  return 0;
}

// A fresh hidden name beside `path`, created exclusively; the open descriptor in `fd`.
std::string MakeHidden(const std::string& path, int& fd) {
  // For "out/a.png" dir is "out/" and the result looks like "out/.a.png." plus the random suffix.
  // A bare name gets an empty dir and stays in the working directory.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = dir + "." + name + "." + RandomSuffix();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Only a name already taken is worth another try; any other failure is returned with errno
    // still set for the caller.
    if (fd >= 0 || errno != EEXIST) return temp;
  }
  return {};
}

}  // namespace

status::Result<Replacing> Replacing::Open(const std::string& path, ReplaceOptions options) {
  Replacing file;
  file.path_ = path;
  file.options_ = options;
  // The mark is made before the temporary file, so it already stands when the first byte is
  // written.
  if (options.markUnfinished) file.mark_ = UnfinishedMark::Make(path);
  if (options.hiddenTemp) {
    file.temp_ = MakeHidden(path, file.fd_);
  } else {
    file.temp_ = path + ".tmp";
    file.fd_ = ::open(file.temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  }
  if (file.fd_ < 0) {
    const int err = errno;
    // Nothing was opened under this name, so it is forgotten, or Discard would unlink a file that
    // is not this object's.
    file.temp_.clear();
    return std::unexpected(status::Error("cannot write " + path + ": " + syserror::Explain(err) +
                                         "; check that its directory exists and is writable"));
  }
  file.buffer_.reserve(kBuffer);
  return file;
}

// The source ends with no descriptor and no temporary name, so discarding it cannot close or
// unlink what was moved.
Replacing::Replacing(Replacing&& other) noexcept
    : path_(std::move(other.path_)),
      temp_(std::exchange(other.temp_, {})),
      options_(other.options_),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      buffer_(std::move(other.buffer_)),
      mark_(std::move(other.mark_)) {}

Replacing& Replacing::operator=(Replacing&& other) noexcept {
  if (this != &other) {
    // An unfinished replacement held here is dropped, not committed.
    Discard();
    path_ = std::move(other.path_);
    temp_ = std::exchange(other.temp_, {});
    options_ = other.options_;
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    buffer_ = std::move(other.buffer_);
    mark_ = std::move(other.mark_);
  }
  return *this;
}

// The errno comes in as an argument because the close and unlink in Discard may change it.
status::Result<> Replacing::Fail(const char* doing, int err) {
  Discard();
  std::string why = "cannot " + std::string(doing) + " " + path_ + ": " + syserror::Explain(err);
  if (err == ENOSPC || err == EDQUOT) why += "; check the free disk space";
  return std::unexpected(status::Error(std::move(why)));
}

status::Result<> Replacing::Flush() {
  if (buffer_.empty()) return {};
  const int err = WriteAll(fd_, buffer_);
  buffer_.clear();
  if (err != 0) return Fail("write", err);
  return {};
}

status::Result<> Replacing::Write(std::string_view bytes) {
  if (fd_ < 0) return status::Fail("cannot write " + path_ + ": the file is already finished");
  // Counts buffered bytes too, so WriteAt can check its range before they reach the file.
  size_ += bytes.size();
  if (buffer_.size() + bytes.size() <= kBuffer) {
    buffer_.append(bytes);
    return {};
  }
  STATUS_RETURN_IF_ERROR(Flush());
  // The buffer is empty now: a piece under 65536 bytes starts it again, and a larger one skips the
  // copy.
  if (bytes.size() < kBuffer) {
    buffer_.append(bytes);
    return {};
  }
  if (const int err = WriteAll(fd_, bytes); err != 0) return Fail("write", err);
  return {};
}

status::Result<> Replacing::WriteAt(uint64_t offset, std::string_view bytes) {
  if (fd_ < 0) return status::Fail("cannot write " + path_ + ": the file is already finished");
  if (offset + bytes.size() > size_) {
    return status::Fail("cannot write " + path_ + " past the bytes written so far");
  }
  // The bytes to patch may still be buffered; flushed later, they would overwrite the patch.
  STATUS_RETURN_IF_ERROR(Flush());
  if (const int err = WriteAll(fd_, bytes, off_t(offset)); err != 0) return Fail("write", err);
  return {};
}

status::Result<> Replacing::Commit() {
  if (fd_ < 0) return status::Fail("cannot write " + path_ + ": the file is already finished");
  STATUS_RETURN_IF_ERROR(Flush());
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (options_.sync && ::fsync(fd_) != 0) return Fail("write", errno);
  // Given up before close, so a failure there does not make Discard close the same number twice.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return Fail("write", errno);
  if (::rename(temp_.c_str(), path_.c_str()) != 0) return Fail("write", errno);
  // The temporary name no longer exists; clearing it keeps Discard from unlinking it. The mark
  // goes last, once the target is complete.
  temp_.clear();
  mark_.Clear();
  return {};
}

// Can be called repeatedly: each step leaves a state that the next call skips.
void Replacing::Discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_.empty()) ::unlink(std::exchange(temp_, {}).c_str());
  buffer_.clear();
  mark_.Clear();
}

status::Result<> ReplaceWhole(const std::string& path, std::string_view bytes,
                              ReplaceOptions options) {
  auto file = Replacing::Open(path, options);
  if (!file) return std::unexpected(file.error());
  // A failed write has already discarded the temporary file, so returning here leaves the target
  // as it was.
  STATUS_RETURN_IF_ERROR(file->Write(bytes));
  return file->Commit();
}

}  // namespace outfile
