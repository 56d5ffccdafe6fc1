// ZIP archives of plate directories: packing a directory for upload (`Folder`, `ZipFolders`),
// unpacking into a directory (`Unzip`, `UnzipTmp`), and `Storage`, an archive written entry by
// entry while a job runs. Entries are Deflate-compressed; archives are standard ZIP files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/jsonio/jsonio.hpp"
#include "app/status/status.hpp"

struct zip;

namespace compress {

// Packs `source` into a new file in the system's temporary directory whose name begins with
// "prepared" (no extension) and answers its path. A missing source gives an empty archive.
// `naming`, when given, hears the path before the archive is written, so a caller that may be
// stopped half-way can have the unfinished file removed.
[[nodiscard]] status::Result<std::string> Folder(
    const std::string& source, const std::function<void(const std::string& path)>& naming = {});

// Writes the archive `target` (created or truncated, rw for all before the file-creation mask)
// from the sources in order. Sources that cannot be examined are skipped. Files ending in
// ".zip" or ".lumenvat" are left out, and so are this program's own archives: the target
// itself and the "prepared…" and "export…" files of the temporary directory. With one source the
// archive is flat: every file under it by its base name, no directory entries. With several, a
// directory source contributes
// "<base>/" and its tree below that prefix, directories included. Symbolic links and special
// files are not followed or archived. Entries keep the files' modification times and
// permissions. Answers the first failure of walking, adding or finishing.
[[nodiscard]] status::Result<> ZipFolders(const std::vector<std::string>& sources,
                                          const std::string& target);

// Extracts the files of `archive` into the existing directory `destination`, in archive order.
// Sub-directories are not created: an entry below a missing one fails. Entries whose name is
// absolute or climbs out of the destination, symbolic-link entries, and existing symbolic links
// in the way are refused, and the unpacking fails; nothing is ever written outside the
// destination. Files extracted before a failure stay.
[[nodiscard]] status::Result<> Unzip(const std::string& archive, const std::string& destination);

// Extracts `archive` into a new directory in the system's temporary directory and answers it.
// When extraction fails the directory (with what was extracted) is answered beside the error.
struct UnzipResult {
  std::string directory;
  status::Result<> outcome;
};
[[nodiscard]] UnzipResult UnzipTmp(const std::string& archive);

// An archive read entry by entry in place, without unpacking it (vector layer archives). Open
// refuses archives holding an absolute entry name or one that climbs out of its directory
// (".."), like Unzip, and archives whose entries together declare more than `maxTotal` bytes
// uncompressed (zip bombs). Not thread-safe.
class ArchiveReader {
 public:
  [[nodiscard]] static status::Result<std::unique_ptr<ArchiveReader>> Open(const std::string& path,
                                                                           uint64_t maxTotal);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // Whether an entry has exactly this name.
  bool Has(const std::string& name) const;
  // The content of the entry named exactly `name`. Fails when there is none, when it declares
  // more than `maxSize` bytes, or when its data is damaged or longer than it declares.
  [[nodiscard]] status::Result<std::string> Read(const std::string& name, uint64_t maxSize);

 private:
  explicit ArchiveReader(struct zip* archive) : archive_(archive) {}
  struct zip* archive_;
};

// Entry `index` of an open archive, which declares `size` bytes. The bytes are kept as they are
// read, never allocated up front from the declared size: a few bytes of archive can declare
// hundreds of MiB that are not there. Fails ("cannot be opened", "is damaged") when the entry
// cannot be opened or holds more or fewer bytes than it declares.
[[nodiscard]] status::Result<std::string> ReadEntry(struct zip* archive, uint64_t index,
                                                    uint64_t size);

// The binary stream encoding of layer polygon entries is supplied by the package that owns the
// format: it specialises StreamEncoder<T> with `static std::string Encode(const T&)`.
template <typename T>
struct StreamEncoder;

// An archive written entry by entry; safe to add from several threads, entries appear in the
// order their writes take the lock. Close once, after every writer has finished.
class Storage {
 public:
  // Creates or truncates `path` (rw for all before the file-creation mask); an empty path makes
  // a new file in the system's temporary directory whose name begins with "export".
  [[nodiscard]] static status::Result<std::shared_ptr<Storage>> NewStorage(const std::string& path);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  const std::string& Path() const { return path_; }

  // Adds a Deflate-compressed entry holding `content`.
  [[nodiscard]] status::Result<> AddStringFile(const std::string& name, std::string_view content);
  // Adds the whole file at `file` under `name`; the read error is answered.
  [[nodiscard]] status::Result<> AddFile(const std::string& name, const std::string& file);
  // Adds `value` as compact JSON followed by one line feed.
  template <typename T>
  [[nodiscard]] status::Result<> AddJSON(const std::string& name, const T& value) {
    auto text = jsonio::Encode(value, jsonio::Style::Compact);
    if (!text) return std::unexpected(std::move(text).error());
    *text += '\n';
    return AddStringFile(name, *text);
  }
  // Adds `value` in its binary stream encoding (see StreamEncoder).
  template <typename T>
  [[nodiscard]] status::Result<> AddStruct(const std::string& name, const T& value) {
    return AddStringFile(name, StreamEncoder<T>::Encode(value));
  }
  // Finishes the archive (central directory, flush) and answers the first failure.
  [[nodiscard]] status::Result<> Close();

 private:
  Storage(std::string path, struct zip* archive) : path_(std::move(path)), archive_(archive) {}

  std::string path_;
  std::mutex lock_;
  struct zip* archive_;
  size_t entries_ = 0;
};

}  // namespace compress
