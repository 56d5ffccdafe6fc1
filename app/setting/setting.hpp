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

// Replaces the file at `path` by `text` so that readers never see a partial file: the text goes
// to a new file beside it, which is then renamed over the path. Failures are logged (module
// "JSON", level Error, "Could Not Write to JSON File") and answered; callers may ignore them.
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

// Writes `value` as an indented JSON file; an empty path does nothing. Problems are logged and
// answered; callers that can go on without the file ignore them.
template <typename T>
status::Result<> Save(const std::string& path, const T& value) {
  if (path.empty()) return {};
  auto text = jsonio::Encode(value, jsonio::Style::Tabs);
  if (!text) {
    LogEncodeFailure(path, text.error());
    return std::unexpected(text.error());
  }
  return WriteForSave(path, *text);
}

}  // namespace setting
