/*
 * Unpacks a ZIP archive into an existing directory, reading through libzip and writing with plain
 * system calls. Unzip opens the archive and a descriptor for the destination, and Extract walks
 * the entries in order, stopping at the first error. Each entry name goes through Components,
 * which reduces it to checked path parts, and then through OpenBelow, which opens the output
 * relative to the destination descriptor. Files written before an error stay on disk. UnzipTmp
 * does the same into a new temporary directory.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "app/compress/compress.hpp"
#include "app/compress/zip_util.hpp"
#include "app/syserror/syserror.hpp"

namespace compress {

namespace {

// The entry name as path components below the destination, or nothing when the name is
// absolute or climbs above the destination ("a/../b" stays inside and is "b").
std::optional<std::vector<std::string>> Components(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  // For "a/b" the parts are "a" (start 0, end 1) and "b" (start 2, end 3), then start becomes 4
  // and the loop ends. Empty parts, as from "a//b", are dropped below.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  // A name such as "a/.." or "." reduces to nothing and leaves no file to create. OpenBelow relies
  // on this, since it calls parts.back().
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Opens the output file below `root` without following any symbolic link on the way, so a
// link planted in the destination cannot redirect the write.
int OpenBelow(int root, const std::vector<std::string>& parts, mode_t mode) {
  int dir = root;
  // O_NOFOLLOW covers only the last component of a path, so each directory is opened by its own
  // openat call. Directories are not created here: a missing one ends in -1 with errno set.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next =
        ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // close may change errno, so the value from openat is kept for the caller.
    const int err = errno;
    // root belongs to the caller; only descriptors opened in this loop are closed.
    if (dir != root) ::close(dir);
    if (next < 0) {
      errno = err;
      return -1;
    }
    dir = next;
  }
  const int fd = ::openat(dir, parts.back().c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  const int err = errno;
  if (dir != root) ::close(dir);
  errno = err;
  return fd;
}

status::Result<> Extract(zip_t* archive, int root, const std::string& destination) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const zip_uint64_t index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(archive, index, 0);
    if (raw == nullptr) {
      return status::Fail("Problem openining individual file on compressed file - " +
                          detail::ZipErrorText(archive));
    }
    const std::string name = raw;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes);
    // Unix archives keep st_mode in the upper 16 bits: 0x81A40000 >> 16 is 0100644, a regular file
    // with rw-r--r--. For other systems the mode is 0, which matches neither the directory nor the
    // link test.
    const mode_t unix_mode = opsys == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
    if (name.ends_with('/') || S_ISDIR(unix_mode)) continue;
    if (S_ISLNK(unix_mode)) {
      return status::Fail("Problem openining individual file on compressed file - " + name +
                          " is a symbolic link");
    }
    const auto parts = Components(name);
    if (!parts) {
      return status::Fail("Problem openning individual file on disk - illegal file path - " +
                          destination + "/" + name);
    }
    zip_file_t* entry = zip_fopen_index(archive, index, 0);
    if (entry == nullptr) {
      return status::Fail("Problem openining individual file on compressed file - " +
                          detail::ZipErrorText(archive));
    }
    std::string out_path = destination;
    for (const std::string& p : *parts) out_path += "/" + p;
    // Only permission bits: set-id and sticky bits from an archive are not honoured.
    const mode_t perm = (unix_mode & 0777) != 0 ? (unix_mode & 0777) : 0666;
    const int fd = OpenBelow(root, *parts, perm);
    if (fd < 0) {
      // Explained before zip_fclose, which could change errno.
      const std::string err = syserror::Explain(errno);
      zip_fclose(entry);
      return status::Fail("Problem openning individual file on disk - open " + out_path + ": " +
                          err + " - " + out_path);
    }
    char buf[65536];
    std::string copy_error;
    for (;;) {
      const zip_int64_t n = zip_fread(entry, buf, sizeof buf);
      if (n < 0) {
        copy_error = detail::ZipErrorText(zip_file_get_error(entry));
        break;
      }
      if (n == 0) break;
      // write may take fewer bytes than asked, so the rest is sent again from buf + done; an
      // interrupted call is simply repeated.
      for (zip_int64_t done = 0; done < n;) {
        const ssize_t w = ::write(fd, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          copy_error = "write " + out_path + ": " + syserror::Explain(errno);
          break;
        }
        done += w;
      }
      if (!copy_error.empty()) break;
    }
    zip_fclose(entry);
    // Some file systems report a failed write only at close. An earlier copy error takes
    // precedence.
    if (::close(fd) != 0 && copy_error.empty()) {
      copy_error = "close " + out_path + ": " + syserror::Explain(errno);
    }
    if (!copy_error.empty()) {
      return status::Fail("Problem coping content of individual file - " + copy_error);
    }
  }
  return {};
}

}  // namespace

status::Result<> Unzip(const std::string& archive_path, const std::string& destination) {
  int code = 0;
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) {
    return status::Fail("Problem openining source compressed file - open " + archive_path + ": " +
                        detail::ZipErrorText(code));
  }
  const int root = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    const std::string err = syserror::Explain(errno);
    zip_discard(archive);
    return status::Fail("Problem openning individual file on disk - open " + destination + ": " +
                        err + " - " + destination);
  }
  auto result = Extract(archive, root, destination);
  ::close(root);
  // The archive was only read, so it is discarded rather than closed. Extract has already copied
  // the libzip error texts it needs.
  zip_discard(archive);
  return result;
}

// The directory is returned even when unpacking fails, so the caller can remove it. The path is
// empty only when no directory could be made.
UnzipResult UnzipTmp(const std::string& archive) {
  auto dir = detail::TempDir("unzip");
  if (!dir) return {"", std::unexpected(std::move(dir).error())};
  return {*dir, Unzip(archive, *dir)};
}

}  // namespace compress
