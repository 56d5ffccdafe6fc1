/*
 * Builds an archive whose entries are compressed by the calling threads, queued in libzip under a
 * lock and written to disk on closing. A null handle marks the archive as closed, after which
 * adding and closing fail.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/compress/compress.hpp"
#include "app/compress/deflated.hpp"
#include "app/compress/zip_util.hpp"
#include "app/syserror/syserror.hpp"

namespace compress {

status::Result<std::shared_ptr<Storage>> Storage::NewStorage(const std::string& path) {
  std::string target = path;
  if (target.empty()) {
    auto tmp = detail::TempFile("export");
    if (!tmp) return std::unexpected(std::move(tmp).error());
    target = *tmp;
  } else {
    // libzip does not write the file before Close, so a path that cannot be created is found out
    // here.
    STATUS_RETURN_IF_ERROR(detail::CreateTruncate(target));
  }
  int code = 0;
  zip_t* archive = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) return status::Fail(target + ": " + detail::ZipErrorText(code));
  return std::shared_ptr<Storage>(new Storage(target, archive));
}

Storage::~Storage() {
  // An archive destroyed without Close loses its queued entries.
  if (archive_ != nullptr) zip_discard(archive_);
}

status::Result<> Storage::AddStringFile(const std::string& name, std::string_view content) {
  // Deflating here, on the caller's task and outside the lock, lets render tasks compress in
  // parallel; libzip keeps only the compressed bytes until Close and copies them then.
  auto deflated = detail::Deflate(content, detail::kFolderDeflateLevel);
  if (!deflated) return std::unexpected(std::move(deflated).error());
  std::lock_guard guard(lock_);
  if (archive_ == nullptr) return status::Fail(name + ": archive is closed");
  zip_source_t* src = detail::DeflatedBufferSource(archive_, std::move(*deflated));
  if (src == nullptr) return status::Fail(name + ": " + detail::ZipErrorText(archive_));
  // An entry of the same name is replaced. On success libzip owns the source; on failure it is
  // still ours and must be freed.
  const zip_int64_t index = zip_file_add(archive_, name.c_str(), src, ZIP_FL_OVERWRITE);
  if (index < 0) {
    zip_source_free(src);
    return status::Fail(name + ": " + detail::ZipErrorText(archive_));
  }
  ++entries_;
  // Matches the method the source reports, so libzip copies the bytes as they are.
  if (zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) !=
      0) {
    return status::Fail(name + ": " + detail::ZipErrorText(archive_));
  }
  return {};
}

// Reads the whole file before touching the archive, so a read error leaves no entry.
status::Result<> Storage::AddFile(const std::string& name, const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return status::Fail("open " + file + ": " + syserror::Explain(errno));
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved because close may change errno.
      const int err = errno;
      ::close(fd);
      return status::Fail("read " + file + ": " + syserror::Explain(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return AddStringFile(name, content);
}

status::Result<> Storage::Close() {
  std::lock_guard guard(lock_);
  if (archive_ == nullptr) return status::Fail(path_ + ": archive is closed");
  if (zip_close(archive_) != 0) {
    // A failed zip_close leaves the handle open; its error text must be taken before the discard.
    std::string text = detail::ZipErrorText(archive_);
    zip_discard(archive_);
    archive_ = nullptr;
    return status::Fail(path_ + ": " + text);
  }
  archive_ = nullptr;
  // libzip leaves no file for an archive without entries, so an empty one is written separately.
  if (entries_ == 0) return detail::WriteEmptyArchive(path_);
  return {};
}

}  // namespace compress
