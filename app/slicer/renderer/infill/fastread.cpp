// Reading back the layers the renderer wrote. They are PNGs of our own encoder (8-bit RGB,
// filter None, one zlib stream); inflating them with ISA-L instead of zlib cuts a 3840 x 2400
// read from about 200 ms to a fraction, and the step reads every layer twice. Anything else
// (other colour types, filters, interlacing, damage) goes through the general decoder.
#include "app/slicer/renderer/infill/fastread.hpp"

#include <isa-l/igzip_lib.h>

#include <cstring>
#include <fstream>

#include "app/slicer/renderer/img/img.hpp"

namespace infill {

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

bool fast(const std::vector<uint8_t>& file, int64_t width, int64_t height, img::Pixels& out) {
  if (file.size() < 8 + 25 || std::memcmp(file.data(), png::Signature, 8) != 0) return false;
  size_t at = 8;
  std::vector<uint8_t> idat;
  bool header = false;
  while (at + 12 <= file.size()) {
    const uint32_t len = be32(&file[at]);
    if (len > file.size() - at - 12) return false;
    const uint8_t* type = &file[at + 4];
    const uint8_t* data = &file[at + 8];
    if (std::memcmp(type, "IHDR", 4) == 0) {
      if (len != 13 || be32(data) != width || be32(data + 4) != height || data[8] != 8 ||
          data[9] != 2 || data[10] != 0 || data[11] != 0 || data[12] != 0)
        return false;
      header = true;
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      idat.insert(idat.end(), data, data + len);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    at += 12 + size_t(len);
  }
  if (!header || idat.empty()) return false;
  const size_t stride = size_t(width) * 3 + 1;
  img::Pixels raw(stride * size_t(height));  // pooled, not zeroed: inflate fills it all
  inflate_state st;
  isal_inflate_init(&st);
  st.crc_flag = ISAL_ZLIB;
  st.next_in = idat.data();
  st.avail_in = uint32_t(idat.size());
  st.next_out = raw.data();
  st.avail_out = uint32_t(raw.size());
  if (isal_inflate(&st) != ISAL_DECOMP_OK || st.block_state != ISAL_BLOCK_FINISH ||
      st.avail_out != 0)
    return false;
  out.resize(size_t(width) * size_t(height) * 4);
  uint8_t* dst = out.data();
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* row = &raw[size_t(y) * stride];
    if (row[0] != 0) return false;
    ++row;
    for (int64_t x = 0; x < width; ++x, row += 3, dst += 4) {
      dst[0] = row[0], dst[1] = row[1], dst[2] = row[2], dst[3] = 255;
    }
  }
  return true;
}

}  // namespace

status::Result<img::Pixels> ReadLayerFile(const std::string& path, int64_t width, int64_t height) {
  if (width < 1 || height < 1 || width * height > (int64_t(1) << 28))
    return status::Fail("screen size out of range");
  {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = f ? std::streamoff(f.tellg()) : -1;
    if (size > 0) {
      std::vector<uint8_t> file(static_cast<size_t>(size));
      f.seekg(0);
      f.read(reinterpret_cast<char*>(file.data()), size);
      if (!f) file.clear();
      img::Pixels out;
      if (fast(file, width, height, out)) return out;
    }
  }
  auto image = img::LoadPix(path);
  if (!image) return std::unexpected(image.error());
  if (image->Width != width || image->Height != height)
    return status::Fail("size differs from the screen");
  return img::Pixels(image->Pix.begin(), image->Pix.end());
}

}  // namespace infill
