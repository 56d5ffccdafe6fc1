// Layer PNGs as runs. The slicer's own layer files go through the codec's layer reader (black
// rows skipped while inflating) and become runs row by row; any other PNG is decoded by the codec
// into an image kept per thread and walked.
#include "app/export/printjob/printjob.hpp"

#include "app/png/decode.hpp"

namespace printjob {

namespace {

constexpr uint64_t kMaxPixels = 1ULL << 28;

// An unfiltered RGB row's runs, appended. A stretch of grey pixels (R = G = B) of one value is
// one run of equal bytes, found a few words at a time; other pixels are taken one at a time as
// their luminance, as png::DecodeLayerGrey gives it.
void addRGBRow(const uint8_t* rgb, size_t width, Runs& runs) {
  const std::span<const uint8_t> bytes(rgb, 3 * width);
  size_t x = 0;
  while (x < width) {
    const uint8_t* p = rgb + 3 * x;
    if (p[0] == p[1] && p[1] == p[2]) {
      const size_t n = (RunEnd(bytes, 3 * x) - 3 * x) / 3;
      runs.Add(p[0], n);
      x += n;
      continue;
    }
    runs.Add(uint8_t((77 * p[0] + 150 * p[1] + 29 * p[2] + 128) >> 8), 1);
    ++x;
  }
}

}  // namespace

status::Result<> RunsOfPNG(std::span<const uint8_t> data, Runs& runs) {
  // The slicer's own layer files: rows left out by the reader are black, joined into the runs
  // as they are passed.
  if (auto config = png::DecodeConfig(data);
      config && config->ColorType == 2 && config->BitDepth == 8 && config->Width > 0 &&
      config->Height > 0 && uint64_t(config->Width) * uint64_t(config->Height) <= kMaxPixels) {
    const size_t w = size_t(config->Width);
    runs.Reset(config->Width, config->Height);
    size_t next = 0;  // the first row not yet in the runs
    const bool own = png::ReadOwnRows(data, config->Width, config->Height, true,
                                      [&](int64_t y, const uint8_t* rgb) {
                                        runs.Add(0, (size_t(y) - next) * w);
                                        addRGBRow(rgb, w, runs);
                                        next = size_t(y) + 1;
                                      });
    if (own) {
      runs.Add(0, (size_t(config->Height) - next) * w);
      return {};
    }
  }
  thread_local Grey grey;
  STATUS_RETURN_IF_ERROR(png::DecodeLayerGrey(data, grey));
  RunsOf(grey.Pix, grey.Width, grey.Height, runs);
  return {};
}

}  // namespace printjob
