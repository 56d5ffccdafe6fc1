// Archive unpacking, into one directory for the whole run that is emptied after each input.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/compress/compress.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/memory_file.hpp"

namespace fuzz {

int Unzip(const uint8_t* data, size_t size) {
  // Never destroyed: the exit handler that removes the directory still needs its name.
  static const std::string* destination = [] {
    std::string pattern =
        (std::filesystem::exists("/dev/shm") ? std::string("/dev/shm") : std::string("/tmp")) +
        "/fuzzunzipXXXXXX";
    auto* made = new std::string(mkdtemp(pattern.data()) ? pattern : std::string());
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(*destination, ignored);
    });
    return made;
  }();
  MemoryFile file(data, size);
  (void)compress::Unzip(file.path(), *destination);
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(*destination, ignored)) {
    std::filesystem::remove_all(entry.path(), ignored);
  }
  return 0;
}

}  // namespace fuzz
