// Layers are read back through the codec's reader of our own files; most of a layer is the
// blank background, so only each row's span that differs from it is kept, then the spans are laid
// out in their common box.
#include "app/slicer/renderer/infill/layer.hpp"
#include "app/png/decode.hpp"
#include "app/png/mask.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace infill {

namespace {

// RGB -> RGBA with alpha 255.
void expand(const uint8_t* rgb, uint8_t* rgba, size_t pixels) {
  for (size_t x = 0; x < pixels; ++x, rgb += 3, rgba += 4) {
    rgba[0] = rgb[0], rgba[1] = rgb[1], rgba[2] = rgb[2], rgba[3] = 255;
  }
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

// The layer in a whole RGBA screen, its box given or searched for. With a `mask`, the copy is
// scaled by it and the red bytes as drawn are kept (Masked).
Layer boxOf(std::span<const uint8_t> full, int64_t width, int64_t height, std::array<uint8_t, 3> bg,
            const std::optional<Box>& content = std::nullopt, std::span<const uint8_t> mask = {}) {
  Layer l;
  l.Width = width;
  l.Height = height;
  l.Background = {bg[0], bg[1], bg[2], 255};
  const size_t w = size_t(width);
  Box b;
  if (bg[0] != 0) {
    b = {0, 0, width, height};  // a background with red counts as solid: nothing to leave out
  } else if (content) {
    b = {std::clamp<int64_t>(content->X0, 0, width), std::clamp<int64_t>(content->Y0, 0, height),
         std::clamp<int64_t>(content->X1, 0, width), std::clamp<int64_t>(content->Y1, 0, height)};
  } else {
    b = png::ContentBox(full, width, height, bg);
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
bool fastBox(std::span<const uint8_t> file, int64_t width, int64_t height,
             std::array<uint8_t, 3> bg, Layer& out) {
  const size_t w = size_t(width), rowBytes = 3 * w;
  std::vector<uint8_t> blank(rowBytes);
  for (size_t x = 0; x < w; ++x) std::memcpy(&blank[3 * x], bg.data(), 3);
  const bool all = bg[0] != 0;
  // Per thread and reused: they grow to a layer's drawing once.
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
  // On a black background the reader hands out only rows that may hold something.
  const bool black = bg[0] == 0 && bg[1] == 0 && bg[2] == 0;
  if (!png::ReadOwnRows(file, width, height, black, row)) return false;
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

status::Result<Layer> ReadLayerBox(const std::string& path, int64_t width, int64_t height,
                                   std::array<uint8_t, 3> background) {
  if (width < 1 || height < 1 || width * height > (int64_t(1) << 28))
    return status::Fail("screen size out of range");
  auto file = png::ReadFile(path);
  if (!file) return std::unexpected(file.error());
  Layer out;
  if (fastBox(*file, width, height, background, out)) return out;
  auto image = png::Decode(*file);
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
