/*
 * Encodes an image as PNG straight into a file that takes its name only on commit, and separately
 * polls until a path exists.
 */
#include <sys/stat.h>

#include <thread>

#include "app/img/img.hpp"
#include "app/mlog/mlog.hpp"
#include "app/outfile/outfile.hpp"
#include "app/png/encode.hpp"

namespace img {

namespace {

// The encoder's output straight into the file (buffered there).
class FileWriter : public png::Writer {
 public:
  explicit FileWriter(outfile::Replacing& file) : file_(file) {}
  status::Result<> Write(std::span<const uint8_t> b) override {
    return file_.Write({reinterpret_cast<const char*>(b.data()), b.size()});
  }

 private:
  outfile::Replacing& file_;
};

}  // namespace

status::Result<int64_t> SaveToPngFile(std::string filePath, const png::View& image) {
  // A bare ".png" has 4 characters, so it becomes ".png.png".
  if (filePath.size() < 5 || !filePath.ends_with(".png")) filePath += ".png";
  auto file = outfile::Replacing::Open(filePath);
  if (!file) return std::unexpected(file.error());
  FileWriter w(*file);
  // On failure the file is dropped uncommitted: neither name holds a partial file.
  STATUS_RETURN_IF_ERROR(png::Encoder{}.Encode(w, image));
  const int64_t size = int64_t(file->Size());
  STATUS_RETURN_IF_ERROR(file->Commit());
  return size;
}

// Pauses only between checks, not after the last, and makes one check even when `checks` is 0.
// Whatever makes stat fail counts as "not there yet".
bool WaitFor(const std::string& path, std::chrono::milliseconds pause, int checks) {
  for (int i = 1;; ++i) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    if (i >= checks) break;
    std::this_thread::sleep_for(pause);
  }
  mlog::Add("Image", mlog::Error, "Break wait limit");
  return false;
}

// 1000 checks have 999 pauses between them, so this blocks for about 100 seconds before giving up.
bool WaitFor(const std::string& path) {
  return WaitFor(path, std::chrono::milliseconds(100), 1000);
}

}  // namespace img
