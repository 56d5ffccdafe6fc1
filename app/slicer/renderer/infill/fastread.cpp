// Reading back the layers the renderer wrote. They are PNGs of our own encoder (8-bit RGB,
// filter None, one zlib stream): a 3840 x 2400 read costs about 200 ms through the general
// decoder, 13 ms inflated whole with ISA-L, and 3.5 ms as a content box through our own decoder
// (black background) which skips the blank rows. Anything else (other colour types, filters,
// interlacing, damage) goes through the general decoder.
#include "app/slicer/renderer/infill/fastread.hpp"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/slicer/renderer/img/img.hpp"
#include "app/slicer/renderer/infill/inflate.hpp"

namespace infill {

namespace {

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The concatenated IDAT data of an 8-bit RGB, non-interlaced PNG of the given size; false for
// anything else.
bool ourPng(const std::vector<uint8_t>& file, int64_t width, int64_t height,
            std::vector<uint8_t>& idat) {
  if (file.size() < 8 + 25 || std::memcmp(file.data(), png::Signature, 8) != 0) return false;
  size_t at = 8;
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
  return header && !idat.empty();
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = f ? std::streamoff(f.tellg()) : -1;
  if (size <= 0) return {};
  std::vector<uint8_t> file(static_cast<size_t>(size));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(file.data()), size);
  if (!f) file.clear();
  return file;
}

// A zlib header for deflate without a preset dictionary.
bool zlibHeader(const std::vector<uint8_t>& idat) {
  return idat.size() >= 2 + 4 && (idat[0] & 0x0f) == 8 && (idat[0] >> 4) <= 7 &&
         !(idat[1] & 0x20) && (unsigned(idat[0]) << 8 | idat[1]) % 31 == 0;
}

// Inflates the scanlines of `idat` a block of rows at a time into a buffer that stays in cache
// and hands each row's R, G, B bytes to `row(y, bytes)`. False when the stream is damaged, holds
// more or fewer bytes than the image or uses a row filter (ours never do).
template <typename Row>
bool scanlines(std::vector<uint8_t>& idat, int64_t width, int64_t height, Row&& row) {
  const size_t stride = size_t(width) * 3 + 1;
  const size_t blockRows = std::max<size_t>(1, (1024u << 10) / stride);
  // One spare byte: a longer stream fails. Kept per thread: fresh memory would cost a page fault
  // per 4 KiB on every layer.
  thread_local std::vector<uint8_t> block;
  block.resize(blockRows * stride + 1);
  // The zlib header is checked here and the stream inflated raw: the Adler-32 trailer is not
  // verified, which would cost a fifth of the read. The files are our own, renamed into place
  // complete; a damaged deflate stream or a wrong length still fails.
  if (!zlibHeader(idat)) return false;
  inflate_state st;
  isal_inflate_init(&st);
  st.crc_flag = ISAL_DEFLATE;
  st.next_in = idat.data() + 2;
  st.avail_in = uint32_t(idat.size() - 2);
  for (int64_t y = 0; y < height;) {
    const size_t rows = std::min<size_t>(blockRows, size_t(height - y));
    const bool last = y + int64_t(rows) == height;
    const uint32_t want = uint32_t(rows * stride) + (last ? 1 : 0);
    st.next_out = block.data();
    st.avail_out = want;
    if (isal_inflate(&st) != ISAL_DECOMP_OK) return false;
    if (want - st.avail_out != rows * stride) return false;
    if (last && st.block_state != ISAL_BLOCK_FINISH) return false;
    for (size_t r = 0; r < rows; ++r, ++y) {
      const uint8_t* line = &block[r * stride];
      if (line[0] != 0) return false;
      row(y, line + 1);
    }
  }
  return true;
}

// RGB -> RGBA with alpha 255.
void expand(const uint8_t* rgb, uint8_t* rgba, size_t pixels) {
  for (size_t x = 0; x < pixels; ++x, rgb += 3, rgba += 4) {
    rgba[0] = rgb[0], rgba[1] = rgb[1], rgba[2] = rgb[2], rgba[3] = 255;
  }
}

bool fast(const std::vector<uint8_t>& file, int64_t width, int64_t height, img::Pixels& out) {
  std::vector<uint8_t> idat;
  if (!ourPng(file, width, height, idat)) return false;
  out.resize(size_t(width) * size_t(height) * 4);
  const size_t w = size_t(width);
  return scanlines(idat, width, height,
                   [&](int64_t y, const uint8_t* rgb) { expand(rgb, &out[size_t(y) * w * 4], w); });
}

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The first index in [0, n) where a and b differ, or n; eight bytes at a time.
size_t firstDiff(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const uint64_t d = (load64(a + i) ^ load64(b + i)) | (load64(a + i + 8) ^ load64(b + i + 8)) |
                       (load64(a + i + 16) ^ load64(b + i + 16)) |
                       (load64(a + i + 24) ^ load64(b + i + 24));
    if (d != 0) break;
  }
  for (; i < n; ++i)
    if (a[i] != b[i]) return i;
  return n;
}

// One past the last index in [0, n) where a and b differ, or 0.
size_t lastDiff(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = n;
  for (; i >= 32; i -= 32) {
    const size_t k = i - 32;
    const uint64_t d = (load64(a + k) ^ load64(b + k)) | (load64(a + k + 8) ^ load64(b + k + 8)) |
                       (load64(a + k + 16) ^ load64(b + k + 16)) |
                       (load64(a + k + 24) ^ load64(b + k + 24));
    if (d != 0) break;
  }
  for (; i > 0; --i)
    if (a[i - 1] != b[i - 1]) return i;
  return 0;
}

// The content box of a whole RGBA screen (the general decoder's result).
// The red bytes of n RGBA pixels.
void redsOf(const uint8_t* px, uint8_t* red, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  // 16 pixels a step: keep each pixel's low byte, pack twice.
  const __m128i low = _mm_set1_epi32(0xff);
  auto four = [&](size_t k) {
    return _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(px + 4 * k)), low);
  };
  for (; i + 16 <= n; i += 16) {
    const __m128i lo = _mm_packs_epi32(four(i), four(i + 4));
    const __m128i hi = _mm_packs_epi32(four(i + 8), four(i + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(red + i), _mm_packus_epi16(lo, hi));
  }
#endif
  for (; i < n; ++i) red[i] = px[4 * i];
}

// With a `mask`, the copy is scaled by it and the red bytes as drawn are kept (Masked).
Layer boxOf(std::span<const uint8_t> full, int64_t width, int64_t height, std::array<uint8_t, 3> bg,
            const std::optional<Box>& content = std::nullopt, std::span<const uint8_t> mask = {}) {
  Layer l;
  l.Width = width;
  l.Height = height;
  l.Background = {bg[0], bg[1], bg[2], 255};
  const size_t w = size_t(width);
  Box b{width, height, 0, 0};
  if (bg[0] != 0) {
    b = {0, 0, width, height};  // a background with red counts as solid: nothing to leave out
  } else if (content) {
    b = {std::clamp<int64_t>(content->X0, 0, width), std::clamp<int64_t>(content->Y0, 0, height),
         std::clamp<int64_t>(content->X1, 0, width), std::clamp<int64_t>(content->Y1, 0, height)};
  } else {
    for (int64_t y = 0; y < height; ++y) {
      const uint8_t* row = &full[size_t(y) * w * 4];
      for (size_t x = 0; x < w; ++x) {
        const uint8_t* p = row + 4 * x;
        if (p[0] == bg[0] && p[1] == bg[1] && p[2] == bg[2] && p[3] == 255) continue;
        b.X0 = std::min(b.X0, int64_t(x)), b.X1 = std::max(b.X1, int64_t(x) + 1);
        b.Y0 = std::min(b.Y0, y), b.Y1 = std::max(b.Y1, y + 1);
      }
    }
  }
  if (b.Empty()) b = {};
  l.Content = b;
  const size_t bw = size_t(b.Width());
  l.Pix.resize(bw * size_t(b.Height()) * 4);
  l.Masked = !mask.empty();
  if (l.Masked) l.Red.resize(bw * size_t(b.Height()));
  for (int64_t y = b.Y0; y < b.Y1; ++y) {
    const size_t at = (size_t(y) * w + size_t(b.X0)) * 4;
    const uint8_t* src = &full[at];
    uint8_t* dst = &l.Pix[size_t(y - b.Y0) * bw * 4];
    if (!l.Masked) {
      std::memcpy(dst, src, bw * 4);
      continue;
    }
    redsOf(src, &l.Red[size_t(y - b.Y0) * bw], bw);
    // A mask shorter than the screen leaves the rest as it is.
    const size_t masked = at < mask.size() ? std::min(bw * 4, (mask.size() - at) / 4 * 4) : 0;
    png::ScaleByMask(src, mask.data() + at, dst, masked);
    std::memcpy(dst + masked, src + masked, bw * 4 - masked);
  }
  return l;
}

struct Span {
  int64_t x0, x1;
  size_t at;
};

// Our own files, streamed: each row's differing span is kept, then the spans are laid out in
// their common box.
bool fastBox(const std::vector<uint8_t>& file, int64_t width, int64_t height,
             std::array<uint8_t, 3> bg, Layer& out) {
  std::vector<uint8_t> idat;
  if (!ourPng(file, width, height, idat)) return false;
  const size_t w = size_t(width), rowBytes = 3 * w;
  std::vector<uint8_t> blank(rowBytes);
  for (size_t x = 0; x < w; ++x) std::memcpy(&blank[3 * x], bg.data(), 3);
  const bool all = bg[0] != 0;
  // Per thread and reused, like the inflate block: they grow to a layer's drawing once.
  thread_local std::vector<Span> spans;
  thread_local std::vector<uint8_t> kept;
  spans.assign(size_t(height), Span{0, 0, 0});
  kept.clear();
  Box b{width, height, 0, 0};
  auto row = [&](int64_t y, const uint8_t* rgb) {
    size_t first = 0, last = rowBytes;
    if (!all) {
      first = firstDiff(rgb, blank.data(), rowBytes);
      if (first == rowBytes) return;
      last = lastDiff(rgb, blank.data(), rowBytes);
    }
    const size_t x0 = first / 3, x1 = (last + 2) / 3;
    spans[size_t(y)] = {int64_t(x0), int64_t(x1), kept.size()};
    kept.insert(kept.end(), rgb + 3 * x0, rgb + 3 * x1);
    b.X0 = std::min(b.X0, int64_t(x0)), b.X1 = std::max(b.X1, int64_t(x1));
    b.Y0 = std::min(b.Y0, y), b.Y1 = std::max(b.Y1, y + 1);
  };
  bool ok = false;
  if (bg[0] == 0 && bg[1] == 0 && bg[2] == 0) {
    // Black background: our decoder hands out only rows that may hold something.
    if (!zlibHeader(idat)) return false;
    bool filtered = false;
    ok = InflateRows({idat.data() + 2, idat.size() - 2}, 1 + rowBytes, size_t(height),
                     [&](size_t y, const uint8_t* line) {
                       if (line[0] != 0) {
                         filtered = true;
                         return;
                       }
                       row(int64_t(y), line + 1);
                     }) &&
         !filtered;
  } else {
    ok = scanlines(idat, width, height, row);
  }
  if (!ok) return false;
  if (b.Empty()) b = {};
  out.Width = width;
  out.Height = height;
  out.Background = {bg[0], bg[1], bg[2], 255};
  out.Content = b;
  const size_t bw = size_t(b.Width());
  out.Pix.resize(bw * size_t(b.Height()) * 4);
  for (int64_t y = b.Y0; y < b.Y1; ++y) {
    uint8_t* row = &out.Pix[size_t(y - b.Y0) * bw * 4];
    const Span& sp = spans[size_t(y)];
    const int64_t s0 = sp.x1 > sp.x0 ? sp.x0 : b.X1, s1 = sp.x1 > sp.x0 ? sp.x1 : b.X1;
    for (int64_t x = b.X0; x < s0; ++x)
      std::memcpy(row + 4 * size_t(x - b.X0), out.Background.data(), 4);
    expand(kept.data() + sp.at, row + 4 * size_t(s0 - b.X0), size_t(s1 - s0));
    for (int64_t x = s1; x < b.X1; ++x)
      std::memcpy(row + 4 * size_t(x - b.X0), out.Background.data(), 4);
  }
  return true;
}

}  // namespace

img::Pixels Layer::Full() const {
  const size_t w = size_t(Width), n = w * size_t(Height);
  img::Pixels full(n * 4);
  const Box& b = Content;
  const size_t bw = size_t(b.Width());
  // Background pixels: a run of them is copied in 64-byte pieces.
  uint8_t run[64];
  for (size_t i = 0; i < 64; i += 4) std::memcpy(run + i, Background.data(), 4);
  auto fill = [&](size_t from, size_t count) {
    uint8_t* p = &full[from * 4];
    size_t bytes = count * 4;
    for (; bytes >= 64; bytes -= 64, p += 64) std::memcpy(p, run, 64);
    std::memcpy(p, run, bytes);
  };
  if (b.Empty()) {
    fill(0, n);
    return full;
  }
  fill(0, size_t(b.Y0) * w);
  for (int64_t y = b.Y0; y < b.Y1; ++y) {
    const size_t row = size_t(y) * w;
    fill(row, size_t(b.X0));
    std::memcpy(&full[(row + size_t(b.X0)) * 4], &Pix[size_t(y - b.Y0) * bw * 4], bw * 4);
    fill(row + size_t(b.X1), w - size_t(b.X1));
  }
  fill(size_t(b.Y1) * w, size_t(Height - b.Y1) * w);
  return full;
}

status::Result<img::Pixels> ReadLayerFile(const std::string& path, int64_t width, int64_t height) {
  if (width < 1 || height < 1 || width * height > (int64_t(1) << 28))
    return status::Fail("screen size out of range");
  img::Pixels out;
  if (fast(readFile(path), width, height, out)) return out;
  auto image = img::LoadPix(path);
  if (!image) return std::unexpected(image.error());
  if (image->Width != width || image->Height != height)
    return status::Fail("size differs from the screen");
  return img::Pixels(image->Pix.begin(), image->Pix.end());
}

status::Result<Layer> ReadLayerBox(const std::string& path, int64_t width, int64_t height,
                                   std::array<uint8_t, 3> background) {
  if (width < 1 || height < 1 || width * height > (int64_t(1) << 28))
    return status::Fail("screen size out of range");
  Layer out;
  if (fastBox(readFile(path), width, height, background, out)) return out;
  auto image = img::LoadPix(path);
  if (!image) return std::unexpected(image.error());
  if (image->Width != width || image->Height != height)
    return status::Fail("size differs from the screen");
  return boxOf(image->Pix, width, height, background);
}

Layer LayerOf(std::span<const uint8_t> screen, int64_t width, int64_t height,
              std::array<uint8_t, 3> background, const std::optional<Box>& content,
              std::span<const uint8_t> mask) {
  if (width < 1 || height < 1 || screen.size() != size_t(width) * size_t(height) * 4)
    throw std::invalid_argument("layer buffer does not match the screen");
  // Only a black background stays outside the box under the mask.
  if (!mask.empty() && background != std::array<uint8_t, 3>{0, 0, 0})
    throw std::invalid_argument("a masked layer needs a black background");
  return boxOf(screen, width, height, background, content, mask);
}

}  // namespace infill
