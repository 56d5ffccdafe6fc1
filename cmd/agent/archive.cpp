#include "cmd/agent/archive.hpp"

#include "app/compress/compress.hpp"

namespace agent {

status::Result<std::string> ZipPlate(const std::string& directory) {
  return compress::Folder(directory);
}

}  // namespace agent
