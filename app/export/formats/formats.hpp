// The printer-file format library as one entry point: each of the fourteen format keys is a
// file extension, and a file is read or written by the package of its format family (chitu,
// anycubic, longer, pngzip). Converting reads the input as a job and writes the same job.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/export/printjob/printjob.hpp"
#include "app/status/status.hpp"

namespace formats {

// "uvj", "cbddlp", "photon", "ctb", "cws", "zip", "fdg", "lgs", "lgs30", "phz", "pws", "pw0",
// "sl1", "zcodex".
const std::vector<std::string>& Keys();
bool Known(std::string_view key);

// The text after the path's last '.', in lower case ("" when there is none).
std::string KeyOf(const std::string& path);

// Opens a file by its extension.
[[nodiscard]] status::Result<std::unique_ptr<printjob::Source>> Open(const std::string& path);

// Writes the job in the format its extension names; nothing is left at `path` on failure.
[[nodiscard]] status::Result<> Write(const printjob::Source& source, const std::string& path,
                                     const printjob::WriteOptions& options = {});

// Open(input), then Write(output).
[[nodiscard]] status::Result<> Convert(const std::string& input, const std::string& output,
                                       const printjob::WriteOptions& options = {});

}  // namespace formats
