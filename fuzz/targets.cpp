#include <sys/mman.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/compress/compress.hpp"
#include "app/machine/machine.hpp"
#include "app/plate/plate.hpp"
#include "app/profile/profile.hpp"
#include "app/setting/setting.hpp"
#include "app/slicer/format/format.hpp"
#include "app/slicer/format/stl/stl.hpp"
#include "app/slicer/renderer/img/img.hpp"
#include "cmd/agent/discovery/dns.hpp"
#include "cmd/agent/discovery/ssdp.hpp"
#include "fuzz/fuzz.hpp"

namespace fuzz {

namespace {

// The input as a file that path-based readers can open, kept in memory (no disk traffic).
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size) {
    fd_ = memfd_create("fuzz", MFD_CLOEXEC);
    for (size_t done = 0; fd_ >= 0 && done < size;) {
      const ssize_t n = write(fd_, data + done, size - done);
      if (n <= 0) break;
      done += size_t(n);
    }
  }
  ~MemoryFile() {
    if (fd_ >= 0) close(fd_);
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_ = -1;
};

std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

template <typename T>
int DecodeRecord(const uint8_t* data, size_t size) {
  T value{};
  (void)jsonio::Decode(Text(data, size), value);
  return 0;
}

}  // namespace

int Stl(const uint8_t* data, size_t size) {
  MemoryFile file(data, size);
  (void)stl::Load(file.path());
  return 0;
}

int Png(const uint8_t* data, size_t size) {
  (void)png::Decode({data, size});
  return 0;
}

int Image(const uint8_t* data, size_t size) {
  MemoryFile file(data, size);
  (void)img::LoadPix(file.path());
  return 0;
}

int Unzip(const uint8_t* data, size_t size) {
  // One destination for the whole run, emptied after each input; in memory where possible.
  static const std::string destination = [] {
    std::string pattern =
        (std::filesystem::exists("/dev/shm") ? std::string("/dev/shm") : std::string("/tmp")) +
        "/fuzzunzipXXXXXX";
    return std::string(mkdtemp(pattern.data()));
  }();
  MemoryFile file(data, size);
  (void)compress::Unzip(file.path(), destination);
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(destination, ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
  return 0;
}

int Machine(const uint8_t* data, size_t size) {
  return DecodeRecord<machine::Configuration>(data, size);
}
int Profile(const uint8_t* data, size_t size) {
  return DecodeRecord<profile::ProfilesStruct>(data, size);
}
int Plate(const uint8_t* data, size_t size) { return DecodeRecord<plate::PlateStruct>(data, size); }
int Options(const uint8_t* data, size_t size) { return DecodeRecord<format::Options>(data, size); }

int Settings(const uint8_t* data, size_t size) {
  MemoryFile file(data, size);
  std::vector<std::string> printers;
  (void)setting::Load(file.path(), printers);
  std::vector<float> heights;
  (void)setting::Load(file.path(), heights);
  return 0;
}

int Dns(const uint8_t* data, size_t size) {
  (void)discovery::dns::Decode({data, size});
  return 0;
}

int Ssdp(const uint8_t* data, size_t size) {
  (void)discovery::ParseSSDPResponse(Text(data, size));
  return 0;
}

std::span<const Target> Targets() {
  static constexpr Target kTargets[] = {
      {"stl", Stl},         {"png", Png},         {"jpeg", Image},     {"gif", Image},
      {"bmp", Image},       {"tiff", Image},      {"unzip", Unzip},    {"machine", Machine},
      {"profile", Profile}, {"plate", Plate},     {"options", Options}, {"settings", Settings},
      {"dns", Dns},         {"ssdp", Ssdp},       {"form", Form},
  };
  return kTargets;
}

}  // namespace fuzz
