// Reading and writing of the agent's JSON files (plate.json, info.json, profile.json, …): files
// are tab-indented without a trailing line feed, `<`, `>`, `&` escaped, permissions rw for all
// before the file-creation mask.
#pragma once

#include <string>
#include <string_view>

#include "app/jsonio/jsonio.hpp"
#include "app/status/status.hpp"

namespace setting {

// The file's bytes, or "File <path> issue. <error> " when it cannot be examined and
// "Read file <path> issue. <error> " when it cannot be read (note the trailing spaces).
[[nodiscard]] status::Result<std::string> ReadForLoad(const std::string& path);

// The new content of the file at `path`, written in pieces, which replaces the file only when
// committed, so that readers never see a partial file: the text goes to a new file beside it,
// which Commit renames over the path. Dropped uncommitted, the new file is removed. Failures
// are logged (module "JSON", level Error, "Could Not Write to JSON File") and answered.
class ReplacingFile {
 public:
  explicit ReplacingFile(const std::string& path);  // creates the new file: see Opened
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  [[nodiscard]] status::Result<> Opened() const { return opened_; }
  [[nodiscard]] status::Result<> Write(std::string_view text);
  [[nodiscard]] status::Result<> Commit();

 private:
  status::Result<> fail(const char* op, const std::string& p, int err);

  std::string path_, tmp_;
  int fd_ = -1;
  status::Result<> opened_;
};

// Replaces the file at `path` by `text` (ReplacingFile); callers may ignore failures.
status::Result<> WriteForSave(const std::string& path, std::string_view text);

// Decodes the file into `dest`: unknown keys ignored, missing keys leave members unchanged.
// An empty or malformed file answers "Decoding <path> JSON file issue. <error> ".
template <typename T>
[[nodiscard]] status::Result<> Load(const std::string& path, T& dest) {
  auto text = ReadForLoad(path);
  if (!text) return std::unexpected(std::move(text).error());
  if (auto r = jsonio::Decode(*text, dest); !r) {
    return status::Fail("Decoding " + path + " JSON file issue. " + r.error().message() + " ");
  }
  return {};
}

// Logs that `value` could not be encoded for `path`.
void LogEncodeFailure(const std::string& path, const status::Error& error);

// Writes `value` as an indented JSON file, as it is encoded (a mask of a large screen is tens of
// megabytes of text, never held whole); an empty path does nothing. Problems are logged and
// answered; callers that can go on without the file ignore them.
template <typename T>
status::Result<> Save(const std::string& path, const T& value) {
  if (path.empty()) return {};
  ReplacingFile file(path);
  STATUS_RETURN_IF_ERROR(file.Opened());
  bool written = true;
  auto encoded = jsonio::EncodeTo(value, jsonio::Style::Tabs, [&](std::string_view text) {
    auto r = file.Write(text);
    written = r.has_value();
    return r;
  });
  if (!encoded) {
    if (written) LogEncodeFailure(path, encoded.error());
    return encoded;
  }
  return file.Commit();
}

}  // namespace setting
