#include <stb_image.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "app/img/img.hpp"
#include "app/mlog/mlog.hpp"
#include "app/outfile/outfile.hpp"
#include "app/png/decode.hpp"

namespace img {

namespace {

constexpr uint64_t kMaxPixels = 1ULL << 28;
// Pixels a byte of compressed picture data can stand for at most (see fitsFile).
constexpr uint64_t kCodedPixelsPerByte = 4096;

// A tiny file can declare a huge picture (a decompression bomb): refused before decoding.
std::unexpected<status::Error> tooLarge(const char* format, int64_t w, int64_t h) {
  return status::Fail(std::string(format) + ": the image declares " + std::to_string(w) + "x" +
                      std::to_string(h) + " pixels, more than this use of it allows");
}

// A file of `bytes` bytes cannot hold more than `pixelsPerByte` pixels a byte in its format:
// one announcing more is damaged or hostile, and is refused before a picture of its size is made.
// The figures are generous bounds (an uncompressed bitmap holds at most 8 pixels a byte; an LZW or
// deflate code of a few bits stands for at most a few thousand bytes).
status::Result<> fitsFile(const char* format, int64_t w, int64_t h, size_t bytes,
                          uint64_t pixelsPerByte) {
  if (uint64_t(w) * uint64_t(h) <= uint64_t(bytes) * pixelsPerByte) return {};
  return status::Fail(std::string(format) + ": the image declares " + std::to_string(w) + "x" +
                      std::to_string(h) + " pixels, more than its " + std::to_string(bytes) +
                      " bytes can hold; the file is damaged");
}

bool startsWith(std::span<const uint8_t> d, std::string_view magic) {
  return d.size() >= magic.size() && std::memcmp(d.data(), magic.data(), magic.size()) == 0;
}

status::Result<png::RGBA> decodeStb(std::span<const uint8_t> d, const char* format,
                                    uint64_t maxPixels, uint64_t pixelsPerByte) {
  if (d.size() > size_t(INT32_MAX)) return status::Fail(std::string(format) + ": file too large");
  int w = 0, h = 0, n = 0;
  if (!stbi_info_from_memory(d.data(), int(d.size()), &w, &h, &n)) {
    return status::Fail(std::string(format) + ": the image is damaged or of a kind not read here");
  }
  if (uint64_t(w) * uint64_t(h) > maxPixels) return tooLarge(format, w, h);
  if (auto fits = fitsFile(format, w, h, d.size(), pixelsPerByte); !fits) {
    return std::unexpected(fits.error());
  }
  stbi_uc* px = stbi_load_from_memory(d.data(), int(d.size()), &w, &h, &n, 4);
  if (px == nullptr) {
    return status::Fail(std::string(format) + ": the image is damaged or of a kind not read here");
  }
  png::RGBA img{w, h, std::vector<uint8_t>(px, px + size_t(w) * size_t(h) * 4)};
  stbi_image_free(px);
  return img;
}

// libtiff reads through these callbacks from the bytes already in memory.
struct TiffMem {
  std::span<const uint8_t> data;
  toff_t at = 0;
};
tsize_t tiffRead(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<TiffMem*>(h);
  toff_t left = m->at < m->data.size() ? m->data.size() - m->at : 0;
  tsize_t k = tsize_t(std::min<toff_t>(toff_t(n), left));
  std::memcpy(buf, m->data.data() + m->at, size_t(k));
  m->at += toff_t(k);
  return k;
}
tsize_t tiffWrite(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t tiffSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMem*>(h);
  toff_t base = whence == SEEK_CUR ? m->at : whence == SEEK_END ? m->data.size() : 0;
  m->at = base + off;
  return m->at;
}
int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) { return static_cast<TiffMem*>(h)->data.size(); }
int tiffMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiffUnmap(thandle_t, tdata_t, toff_t) {}

status::Result<png::RGBA> decodeTiff(std::span<const uint8_t> d, uint64_t maxPixels) {
  // libtiff reports through process-wide handlers; its messages would only clutter standard error.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
  TiffMem mem{d};
  TIFF* tif = TIFFClientOpen("image", "rm", &mem, tiffRead, tiffWrite, tiffSeek, tiffClose,
                             tiffSize, tiffMap, tiffUnmap);
  if (tif == nullptr) return status::Fail("tiff: invalid format");
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  if (w == 0 || h == 0) {
    TIFFClose(tif);
    return status::Fail("tiff: invalid image size");
  }
  if (uint64_t(w) * h > maxPixels) {
    TIFFClose(tif);
    return tooLarge("tiff", w, h);
  }
  if (auto fits = fitsFile("tiff", w, h, d.size(), kCodedPixelsPerByte); !fits) {
    TIFFClose(tif);
    return std::unexpected(fits.error());
  }
  // The decoder sizes its own buffers by the channels and the strips the file announces.
  uint16_t channels = 1, bits = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &channels);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  const uint64_t strip = TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
  if (channels < 1 || channels > 8 || bits < 1 || bits > 16 ||
      strip / kCodedPixelsPerByte > d.size()) {
    TIFFClose(tif);
    return status::Fail("tiff: the image declares " + std::to_string(channels) + " channels of " +
                        std::to_string(bits) + " bits a pixel, in strips larger than its " +
                        std::to_string(d.size()) + " bytes can hold; the file is damaged");
  }
  std::vector<uint32_t> raster(size_t(w) * h);
  int ok = TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(tif);
  if (!ok) return status::Fail("tiff: cannot decode image");
  png::RGBA img{w, h, std::vector<uint8_t>(raster.size() * 4)};
  for (size_t i = 0; i < raster.size(); ++i) {
    img.Pix[4 * i] = uint8_t(TIFFGetR(raster[i]));
    img.Pix[4 * i + 1] = uint8_t(TIFFGetG(raster[i]));
    img.Pix[4 * i + 2] = uint8_t(TIFFGetB(raster[i]));
    img.Pix[4 * i + 3] = uint8_t(TIFFGetA(raster[i]));
  }
  return img;
}

}  // namespace

status::Result<png::RGBA> LoadPix(const std::string& path, uint64_t maxPixels) {
  maxPixels = std::min(maxPixels, kMaxPixels);
  auto data = outfile::ReadWhole(path);
  if (!data) return std::unexpected(data.error());
  const std::span<const uint8_t> d(reinterpret_cast<const uint8_t*>(data->data()), data->size());

  status::Result<png::RGBA> img;
  bool stored8BitRGB = false;
  if (startsWith(d, std::string_view(reinterpret_cast<const char*>(png::Signature), 8))) {
    auto cfg = png::DecodeConfig(d);
    if (!cfg) return std::unexpected(cfg.error());
    stored8BitRGB = cfg->ColorType == 2 && cfg->BitDepth == 8;
    if (uint64_t(cfg->Width) * uint64_t(cfg->Height) > maxPixels)
      return tooLarge("png", cfg->Width, cfg->Height);
    img = png::Decode(d);
  } else if (startsWith(d, "\xff\xd8\xff")) {
    img = decodeStb(d, "jpeg", maxPixels, kCodedPixelsPerByte);
  } else if (startsWith(d, "GIF87a") || startsWith(d, "GIF89a")) {
    img = decodeStb(d, "gif", maxPixels, kCodedPixelsPerByte);
  } else if (startsWith(d, "BM")) {
    img = decodeStb(d, "bmp", maxPixels, 8);
  } else if (startsWith(d, std::string_view("II*\0", 4)) ||
             startsWith(d, std::string_view("MM\0*", 4))) {
    img = decodeTiff(d, maxPixels);
  } else {
    return status::Fail("image: unknown format");
  }
  if (img && !stored8BitRGB) mlog::Add("IMG", mlog::Debug, "Image converted to RGBA");
  return img;
}

}  // namespace img
