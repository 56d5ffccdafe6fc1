// Reading and writing of the agent's JSON files (plate.json, info.json, profile.json, …): files
// are tab-indented without a trailing line feed, `<`, `>`, `&` escaped, permissions rw for all
// before the file-creation mask.
#pragma once

#include <string>
#include <string_view>

#include "app/jsonio/jsonio.hpp"
#include "app/outfile/outfile.hpp"
#include "app/status/status.hpp"

namespace setting {

// The file's bytes, or "File <path> issue. <error> " when it cannot be examined and
// "Read file <path> issue. <error> " when it cannot be read (note the trailing spaces).
[[nodiscard]] status::Result<std::string> ReadForLoad(const std::string& path);

// Logs (module "JSON", level Error, "Could Not Write to JSON File") that `path` could not be
// written, and answers the error.
status::Error LogWriteFailure(const std::string& path, status::Error error);

// Replaces the file at `path` by `text` whole (readers never see a partial file); failures are
// logged as LogWriteFailure does and answered; callers may ignore them.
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
  // A hidden, exclusive temporary name: two writers of one file never share a half-written one.
  auto file = outfile::Replacing::Open(path, {.hiddenTemp = true});
  if (!file) return std::unexpected(LogWriteFailure(path, std::move(file).error()));
  bool written = true;
  auto encoded = jsonio::EncodeTo(value, jsonio::Style::Tabs, [&](std::string_view text) {
    auto r = file->Write(text);
    written = r.has_value();
    return r;
  });
  if (!encoded) {
    if (written) {
      LogEncodeFailure(path, encoded.error());
      return encoded;
    }
    return std::unexpected(LogWriteFailure(path, std::move(encoded).error()));
  }
  if (auto committed = file->Commit(); !committed) {
    return std::unexpected(LogWriteFailure(path, std::move(committed).error()));
  }
  return {};
}

}  // namespace setting
