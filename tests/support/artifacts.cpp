/*
 * Reads back what a program under test has written: whole files as strings, PNG bytes as RGBA
 * pixels through libspng, and ZIP archives as entry names or contents through libzip.
 * DecodePngFile chains ReadAll into DecodePng, so a file that cannot be read reaches the decoder
 * as empty bytes and comes back as no image. The functions share no state.
 */
#include "tests/support/artifacts.hpp"

#include <spng.h>
#include <stdlib.h>
#include <zip.h>

#include <fstream>
#include <sstream>

namespace testsupport {

namespace fs = std::filesystem;

// mkdtemp overwrites the six X characters in the string's own buffer, so `pattern` holds the real
// name afterwards. The result is empty when the directory cannot be made.
std::string MakeTempDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Steps over four bytes at a time to see only the red ones; a red of 127 does not count, 128 does.
size_t Image::Lit() const {
  size_t n = 0;
  for (size_t i = 0; i < rgba.size(); i += 4) n += rgba[i] > 127;
  return n;
}

std::optional<Image> DecodePng(const std::string& bytes) {
  spng_ctx* ctx = spng_ctx_new(0);
  Image image;
  spng_ihdr header{};
  size_t size = 0;
  // The order matters: the header and the size can be read only once the buffer is set, and the
  // size is needed before the pixels are allocated.
  bool ok = spng_set_png_buffer(ctx, bytes.data(), bytes.size()) == 0 &&
            spng_get_ihdr(ctx, &header) == 0 &&
            spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0;
  if (ok) {
    image.width = header.width;
    image.height = header.height;
    image.rgba.resize(size);
    ok = spng_decode_image(ctx, image.rgba.data(), size, SPNG_FMT_RGBA8, 0) == 0;
  }
  spng_ctx_free(ctx);
  if (!ok) return std::nullopt;
  return image;
}

std::optional<Image> DecodePngFile(const fs::path& path) { return DecodePng(ReadAll(path)); }

std::vector<std::string> ZipNames(const std::string& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive) return {"unreadable"};
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    names.push_back(zip_get_name(archive, i, 0));
  }
  zip_discard(archive);
  return names;
}

std::map<std::string, std::string> ZipContents(const std::string& path) {
  std::map<std::string, std::string> entries;
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    if (!file || zip_stat_index(archive, i, 0, &st) != 0) {
      if (file) zip_fclose(file);
      continue;
    }
    std::string bytes(st.size, '\0');
    // An entry that cannot be read in full is left out, and of two entries with the same name the
    // later one wins.
    if (zip_fread(file, bytes.data(), st.size) == static_cast<zip_int64_t>(st.size)) {
      entries[zip_get_name(archive, i, 0)] = std::move(bytes);
    }
    zip_fclose(file);
  }
  zip_discard(archive);
  return entries;
}

}  // namespace testsupport
