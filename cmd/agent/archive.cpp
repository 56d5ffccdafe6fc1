/*
 * Packs plate directories into archives through compress::Folder and unlinks them afterwards; a
 * directory named by a caller must first hold a regular plate.json.
 */
#include "cmd/agent/archive.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "app/compress/compress.hpp"

namespace agent {

status::Result<std::string> ZipPlate(const std::string& directory) {
  return compress::Folder(directory);
}

status::Result<std::string> ZipNamedPlate(const std::string& directory) {
  struct stat st;
  // The empty name is refused first, since it would turn the path into /plate.json at the root.
  if (directory.empty() || ::stat((directory + "/plate.json").c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return status::Fail("\"" + directory +
                        "\" is not a plate directory (it has no plate.json); name the directory "
                        "a slice answered");
  }
  return compress::Folder(directory);
}

void RemoveArchive(const std::string& archive) { ::unlink(archive.c_str()); }

}  // namespace agent
