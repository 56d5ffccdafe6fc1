// Layer and mask images: our PNG decoder, and loading by content (JPEG, GIF, BMP, TIFF too).
#include "app/img/img.hpp"
#include "app/png/decode.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/memory_file.hpp"

namespace fuzz {

int Png(const uint8_t* data, size_t size) {
  (void)png::Decode({data, size});
  return 0;
}

int Image(const uint8_t* data, size_t size) {
  MemoryFile file(data, size);
  (void)img::LoadPix(file.path());
  return 0;
}

}  // namespace fuzz
