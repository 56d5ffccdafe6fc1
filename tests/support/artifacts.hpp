// What end-to-end tests look at in the files the programs leave: temporary directories, whole
// files, PNG layer images (decoded with libspng, independent of our decoder) and ZIP archives
// (read with libzip, independent of our writer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A new directory in the temporary directory whose name starts with `prefix`.
std::string MakeTempDir(const std::string& prefix);

// The whole file; empty when it cannot be read.
std::string ReadAll(const std::filesystem::path& path);

// An image as 8-bit RGBA rows.
struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
  uint8_t Red(uint32_t x, uint32_t y) const { return rgba[(size_t(y) * width + x) * 4]; }
  // Pixels whose red is above 127.
  size_t Lit() const;
};

// The decoded PNG, or nothing when it is not one.
std::optional<Image> DecodePng(const std::string& bytes);
std::optional<Image> DecodePngFile(const std::filesystem::path& path);

// The entry names of a ZIP archive in stored order, or {"unreadable"}.
std::vector<std::string> ZipNames(const std::string& path);
// Every entry of a ZIP archive by name; empty when it cannot be opened.
std::map<std::string, std::string> ZipContents(const std::string& path);

}  // namespace testsupport
