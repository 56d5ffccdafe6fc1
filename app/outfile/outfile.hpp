// Output files that replace a file a user named: the new content is written under a fresh name
// beside the target and renamed over it only when complete, so a failed or interrupted write
// leaves the target exactly as it was, and nothing is removed but what was created here.
#pragma once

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

}  // namespace outfile
