/*
 * Replaces a file by way of a temporary one in the same directory. Pending::Beside checks the
 * target and reserves a hidden name, the writer fills that file through its path, and Commit
 * checks again, carries over the old file's mode and renames. path_ holds the state: it is set
 * while there is a temporary file to commit or remove, and empty after Commit, Discard or a move,
 * when Discard has nothing to do.
 */
#include "app/outfile/outfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "app/outfile/random_name.hpp"
#include "app/syserror/syserror.hpp"

namespace outfile {

namespace {

std::string Named(std::string_view what, const std::string& target) {
  return std::string(what) + " \"" + target + "\"";
}

// The kind of a file that is not a regular one, in words.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

// The directory part of `path` ("." when it has none) and its last component.
std::pair<std::string, std::string> Split(const std::string& path) {
  // "/a" gives "/" and "a", "d/a" gives "d" and "a", and a bare "a" gives "." and "a".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

std::string RandomSuffix() {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // One generator per thread, seeded on first use, so callers need no lock.
  thread_local std::mt19937_64 rng(std::random_device{}());
  std::string out(8, '0');
  for (char& c : out) c = kDigits[rng() % 36];
  return out;
}

status::Result<> CheckTarget(std::string_view what, const std::string& target) {
  if (target.empty()) return status::Fail(std::string(what) + " is empty; name the file to write");
  if (target.back() == '/') {
    return status::Fail(Named(what, target) + " names a directory; name a file to write");
  }
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    // A missing directory also ends here as ENOENT; Beside then reports it when its open fails.
    if (errno == ENOENT) return {};
    return status::Fail(Named(what, target) + " cannot be examined: " + syserror::Explain(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return status::Fail(Named(what, target) + " is " + KindOf(st.st_mode) +
                        ", not a file; name a regular file to write, or a new one");
  }
  // Renaming needs write permission on the directory, not on the file, so without this test a
  // read-only file would be replaced.
  if (::access(target.c_str(), W_OK) != 0) {
    return status::Fail(Named(what, target) +
                        " is read-only; make it writable or name another file");
  }
  return {};
}

status::Result<Pending> Pending::Beside(std::string_view what, const std::string& target) {
  STATUS_RETURN_IF_ERROR(CheckTarget(what, target));
  const auto [dir, name] = Split(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The root is dropped from the join so that "/a" gives "/.a.<random>" and not a double slash.
    std::string path = (dir == "/" ? "" : dir) + "/." + name + "." + RandomSuffix();
    // O_EXCL makes the open fail if the name exists, even as a symbolic link, so no other file is
    // truncated.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return Pending(std::string(what), target, std::move(path));
    }
    // Only a taken name is worth another try; other errors would most likely come back with a new
    // suffix.
    if (errno != EEXIST) {
      return status::Fail("cannot write beside " + Named(what, target) + ": " +
                          syserror::Explain(errno));
    }
  }
  return status::Fail("cannot find a free name beside " + Named(what, target));
}

Pending::Pending(Pending&& other) noexcept
    : what_(std::move(other.what_)),
      target_(std::move(other.target_)),
      path_(std::exchange(other.path_, {})) {}

Pending& Pending::operator=(Pending&& other) noexcept {
  if (this != &other) {
    // The file held so far must go before its path is overwritten, or nothing would remove it.
    Discard();
    what_ = std::move(other.what_);
    target_ = std::move(other.target_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

status::Result<> Pending::Commit() {
  if (path_.empty()) return status::Fail(Named(what_, target_) + " was already written");
  // The target may have changed while the output was being written.
  if (auto ok = CheckTarget(what_, target_); !ok) {
    Discard();
    return ok;
  }
  // A replaced file keeps its permissions, and its owner when the superuser writes it.
  struct stat old {};
  if (::lstat(target_.c_str(), &old) == 0) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      // The owner is set before the mode because changing the owner can clear the set-user-ID and
      // set-group-ID bits.
      if (::geteuid() == 0) (void)::fchown(fd, old.st_uid, old.st_gid);
      (void)::fchmod(fd, old.st_mode & 07777);
      ::close(fd);
    }
  }
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    // Saved first, since the calls in Discard can overwrite errno.
    const int err = errno;
    Discard();
    return status::Fail(Named(what_, target_) + " could not be written: " + syserror::Explain(err));
  }
  path_.clear();
  return {};
}

void Pending::Discard() {
  if (path_.empty()) return;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace outfile
