// The file seam every writer and reader of whole files goes through: a new file replaces the one
// it names whole or not at all (written under a temporary name beside it and renamed over it only
// when complete, so a failed or interrupted write leaves the old file exactly as it was and
// removes nothing but what it created), outputs marked unfinished while they are written, and
// whole files read or mapped with a size limit.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "app/status/status.hpp"

namespace outfile {

// Whether `target` may be replaced by a new output: it does not exist yet, or it is a regular
// file (not a symbolic link) that this process may write. Otherwise an error that names `what`
// (the form value or option the path came from) and the path, and says what to do. A symbolic
// link is refused because renaming over it would replace the link, not the file it points to.
[[nodiscard]] status::Result<> CheckTarget(std::string_view what, const std::string& target);

// A new, empty file beside `target`, made exclusively under a fresh hidden name
// (".<name>.<random>" in the target's directory) that no other file can hold. Commit moves it
// over the target; otherwise it is removed when dropped. Not thread-safe.
class Pending {
 public:
  // Checks the target (CheckTarget) and makes the new file.
  [[nodiscard]] static status::Result<Pending> Beside(std::string_view what,
                                                      const std::string& target);
  Pending(Pending&& other) noexcept;
  Pending& operator=(Pending&& other) noexcept;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending() { Discard(); }

  // Where the output is to be written. Writers may replace the file by renaming their own over
  // it (as ZIP writers do); it must stay a regular file.
  const std::string& Path() const { return path_; }
  const std::string& Target() const { return target_; }

  // Checks the target again, gives the written file the permissions (and, for the superuser, the
  // owner) of the file it replaces, and renames it over the target in one step. On failure the
  // written file is removed and the target is untouched.
  [[nodiscard]] status::Result<> Commit();

  // Removes the written file if it is still there and still a regular file; a no-op once
  // committed or discarded.
  void Discard();

 private:
  Pending(std::string what, std::string target, std::string path)
      : what_(std::move(what)), target_(std::move(target)), path_(std::move(path)) {}

  std::string what_, target_, path_;
};

// The suffix of an unfinished mark: the mark of "<output>" is "<output>.unfinished".
inline constexpr std::string_view kUnfinishedSuffix = ".unfinished";

// An output marked unfinished in a way that outlives a killed writer: beside the output,
// "<output>.unfinished", a file the writing process holds locked (flock) until the output is
// complete. A lock dies with its process, so a later process can tell an output whose writer is
// gone from one that a running process still writes.
class UnfinishedMark {
 public:
  // Creates and locks the mark of `path`. When the mark cannot be made the answer is empty.
  static UnfinishedMark Make(const std::string& path);
  UnfinishedMark() = default;
  UnfinishedMark(UnfinishedMark&& other) noexcept;
  UnfinishedMark& operator=(UnfinishedMark&& other) noexcept;
  UnfinishedMark(const UnfinishedMark&) = delete;
  UnfinishedMark& operator=(const UnfinishedMark&) = delete;
  ~UnfinishedMark() { Clear(); }

  bool Held() const { return fd_ >= 0; }
  // Removes the mark (still locked, so no other process can take the output for abandoned while
  // it goes): the output is complete, or gone.
  void Clear();

 private:
  std::string mark_;
  int fd_ = -1;
};

// A mark appears under its name already locked (an unnamed file linked in once locked). Where the
// file system has no unnamed files it is made as "<output>.unfinished-" and six random
// characters, locked, then renamed to the mark; a killed writer may leave such a making name.
inline constexpr std::string_view kUnfinishedMaking = ".unfinished-";

// How a Replacing file is written.
struct ReplaceOptions {
  // fsync the file before the rename, for outputs that must survive a power cut once reported.
  bool sync = false;
  // The temporary name: "<path>.tmp" (for files in a directory this system owns), or a fresh
  // hidden name ".<name>.<random>" beside the target, made exclusively (for paths a user named).
  bool hiddenTemp = false;
  // Hold an UnfinishedMark of the target while it is written.
  bool markUnfinished = false;
};

// A file written under a temporary name and renamed over `path` by Commit; dropped uncommitted,
// it removes its temporary file and leaves `path` untouched. Writes are buffered. Not
// thread-safe; movable.
class Replacing {
 public:
  // Creates (truncates) the temporary file. Fails naming the path when it cannot be made.
  [[nodiscard]] static status::Result<Replacing> Open(const std::string& path,
                                                      ReplaceOptions options = {});
  Replacing(Replacing&& other) noexcept;
  Replacing& operator=(Replacing&& other) noexcept;
  Replacing(const Replacing&) = delete;
  Replacing& operator=(const Replacing&) = delete;
  ~Replacing() { Discard(); }

  // Appends `bytes`.
  [[nodiscard]] status::Result<> Write(std::string_view bytes);
  // Overwrites bytes already written, from `offset` (offset + size <= Size()).
  [[nodiscard]] status::Result<> WriteAt(uint64_t offset, std::string_view bytes);
  // The number of bytes written so far.
  uint64_t Size() const { return size_; }
  // The file this one replaces.
  const std::string& Path() const { return path_; }

  // Writes what is buffered, syncs when asked, closes and renames over the target. On failure
  // the temporary file is removed and the target is untouched; either way the file is finished.
  [[nodiscard]] status::Result<> Commit();
  // Removes the temporary file; a no-op once committed or discarded.
  void Discard();

 private:
  Replacing() = default;
  status::Result<> Flush();
  status::Result<> Fail(const char* doing, int err);

  std::string path_, temp_;
  ReplaceOptions options_;
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string buffer_;
  UnfinishedMark mark_;
};

// Replaces `path` whole with `bytes`.
[[nodiscard]] status::Result<> ReplaceWhole(const std::string& path, std::string_view bytes,
                                            ReplaceOptions options = {});

// The whole content of the file at `path`; an error when it cannot be read or is larger than
// `limit` bytes (the limit is checked before anything is read).
[[nodiscard]] status::Result<std::string> ReadWhole(
    const std::string& path, uint64_t limit = std::numeric_limits<uint64_t>::max());

// A whole file mapped read-only; an empty file maps to an empty view. Movable; unmapped when
// dropped.
class Mapped {
 public:
  [[nodiscard]] static status::Result<Mapped> Open(const std::string& path);
  Mapped(Mapped&& other) noexcept;
  Mapped& operator=(Mapped&& other) noexcept;
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  ~Mapped();

  std::string_view Bytes() const { return {data_, size_}; }

 private:
  Mapped() = default;
  const char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace outfile
