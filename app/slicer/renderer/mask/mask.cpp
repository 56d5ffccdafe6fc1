/*
 * Reads a mask image into a flat RGBA byte buffer and multiplies pixel data by it in place. The
 * buffer from Load goes to Offset for RGBA images, or once through AsCoverage and then to
 * OffsetCoverage for planes of one byte a pixel. Nothing is cached between calls. The boxed
 * overloads clip the box and scale it row by row, indexing both buffers with the same width, so
 * mask and image must share a row length.
 */
#include "app/slicer/renderer/mask/mask.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "app/img/img.hpp"
#include "app/mlog/mlog.hpp"
#include "app/png/mask.hpp"

namespace mask {

namespace {
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
}  // namespace

std::vector<uint8_t> Load(const std::string& dir, float effect) {
  std::string path = "public/plates/mask.png";
  if (!dir.empty() && exists(dir + "/mask.png")) path = dir + "/mask.png";
  if (!exists(path)) return {};
  mlog::Add("Mask", mlog::Notice, "Applying mask file", path);
  auto img = img::LoadPix(path);
  if (!img) return {};
  const float e = std::trunc(255.0f * effect / 100.0f);
  // Effect 50 gives 127.5, truncated to 127; -10 gives -25.5, truncated to -25. Checking for
  // finite and clamping come before the cast, because converting NaN or an out-of-range float to
  // int is undefined.
  const int lift = std::isfinite(e) ? int(std::clamp(e, -255.0f, 255.0f)) : 0;
  for (auto& b : img->Pix) b = uint8_t(std::clamp(int(b) + lift, 0, 255));
  return std::move(img->Pix);
}

void Offset(std::span<uint8_t> pixels, std::span<const uint8_t> mask) {
  const size_t n = std::min(pixels.size(), mask.size()) / 4 * 4;
  png::ScaleByMask(pixels.data(), mask.data(), pixels.data(), n);
}

void Offset(std::span<uint8_t> pixels, std::span<const uint8_t> mask, int width, int x0, int y0,
            int x1, int y1) {
  if (width <= 0) return;
  const size_t w = size_t(width);
  // Only complete rows count: 176 pixels at width 53 give 3 rows, and the last 17 pixels stay
  // unscaled.
  const size_t rows = std::min(pixels.size(), mask.size()) / 4 / w;
  const size_t cx0 = size_t(std::clamp(x0, 0, width)), cx1 = size_t(std::clamp(x1, 0, width));
  // Negative bounds become 0 before the conversion to size_t, which would otherwise turn them into
  // huge row numbers.
  const size_t cy0 = size_t(std::max(y0, 0)), cy1 = std::min(size_t(std::max(y1, 0)), rows);
  if (cx0 >= cx1) return;
  for (size_t y = cy0; y < cy1; ++y) {
    const size_t at = 4 * (y * w + cx0), n = 4 * (cx1 - cx0);
    Offset(pixels.subspan(at, n), mask.subspan(at, n));
  }
}

std::optional<std::vector<uint8_t>> AsCoverage(std::span<const uint8_t> mask) {
  std::vector<uint8_t> plane(mask.size() / 4);
  for (size_t i = 0; i < plane.size(); ++i) {
    const uint8_t* p = &mask[4 * i];
    if (p[0] != p[1] || p[1] != p[2]) return std::nullopt;
    plane[i] = p[0];
  }
  return plane;
}

void OffsetCoverage(std::span<uint8_t> plane, std::span<const uint8_t> mask) {
  png::ScaleBytes(plane.data(), mask.data(), plane.data(), std::min(plane.size(), mask.size()));
}

void OffsetCoverage(std::span<uint8_t> plane, std::span<const uint8_t> mask, int width, int x0,
                    int y0, int x1, int y1) {
  if (width <= 0) return;
  const size_t w = size_t(width);
  const size_t rows = std::min(plane.size(), mask.size()) / w;
  const size_t cx0 = size_t(std::clamp(x0, 0, width)), cx1 = size_t(std::clamp(x1, 0, width));
  const size_t cy0 = size_t(std::max(y0, 0)), cy1 = std::min(size_t(std::max(y1, 0)), rows);
  if (cx0 >= cx1) return;
  for (size_t y = cy0; y < cy1; ++y) {
    uint8_t* row = plane.data() + y * w + cx0;
    png::ScaleBytes(row, mask.data() + y * w + cx0, row, cx1 - cx0);
  }
}

}  // namespace mask
