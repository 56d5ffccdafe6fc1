/*
 * Converts layer images to runs of equal grey and back, encodes and scales pictures, and works out
 * the estimates that headers carry. RunsOf steps through the pixels with RunEnd, and the lit sums
 * then walk the runs instead of the pixels. LitPixels gives one layer's lit area, and a list of
 * such areas in layer order is what VolumeMl weights by Thickness. Volume and print time are
 * computed only when the job does not already hold them.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/export/printjob/printjob.hpp"
#include "app/png/encode.hpp"

namespace printjob {

namespace {

// Collects an encoded stream; reserved for a typical layer so it rarely grows.
struct StringSink : png::Writer {
  std::string out;
  status::Result<> Write(std::span<const uint8_t> b) override {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  }
};

}  // namespace

status::Result<std::string> LayerPNG(const Grey& image) {
  StringSink sink;
  sink.out.reserve(64 << 10);
  STATUS_RETURN_IF_ERROR(png::Encoder{}.EncodeGrey(sink, image.Pix, image.Width, image.Height));
  // A member is not moved implicitly on return; without the move the whole stream would be copied.
  return std::move(sink.out);
}

status::Result<std::string> EncodePNG(const png::RGBA& image) {
  StringSink sink;
  STATUS_RETURN_IF_ERROR(png::Encoder{}.Encode(sink, png::View(image)));
  return std::move(sink.out);
}

png::RGBA Scale(const png::RGBA& src, int64_t width, int64_t height) {
  png::RGBA out{width, height, std::vector<uint8_t>(size_t(width * height * 4), 0)};
  // Opaque black to begin with, which is also the answer when the source is empty or has fewer
  // bytes than its size needs.
  for (size_t i = 3; i < out.Pix.size(); i += 4) out.Pix[i] = 255;
  if (src.Width <= 0 || src.Height <= 0 || src.Pix.size() < size_t(src.Width * src.Height * 4)) {
    return out;
  }
  for (int64_t y = 0; y < height; ++y) {
    // Pixel centres are mapped onto each other. From 4 rows to 2, row 0 samples at 0.5 × 4 / 2 −
    // 0.5 = 0.5, an equal mix of source rows 0 and 1. From 2 rows to 4 it would sample at −0.25,
    // which the clamp turns into 0.
    const double fy =
        std::clamp((y + 0.5) * src.Height / height - 0.5, 0.0, double(src.Height - 1));
    const int64_t y0 = int64_t(fy), y1 = std::min(y0 + 1, src.Height - 1);
    const double wy = fy - y0;
    for (int64_t x = 0; x < width; ++x) {
      const double fx = std::clamp((x + 0.5) * src.Width / width - 0.5, 0.0, double(src.Width - 1));
      const int64_t x0 = int64_t(fx), x1 = std::min(x0 + 1, src.Width - 1);
      const double wx = fx - x0;
      for (int c = 0; c < 4; ++c) {
        auto at = [&](int64_t xx, int64_t yy) {
          return double(src.Pix[size_t((yy * src.Width + xx) * 4 + c)]);
        };
        const double v = (at(x0, y0) * (1 - wx) + at(x1, y0) * wx) * (1 - wy) +
                         (at(x0, y1) * (1 - wx) + at(x1, y1) * wx) * wy;
        out.Pix[size_t((y * width + x) * 4 + c)] = uint8_t(std::lround(v));
      }
    }
  }
  return out;
}

size_t RunEnd(std::span<const uint8_t> pix, size_t i) {
  const uint8_t* p = pix.data();
  const size_t n = pix.size();
  // The product repeats the byte in all eight places: 0x80 becomes 0x8080808080808080.
  const uint64_t pattern = 0x0101010101010101ULL * p[i];
  size_t j = i + 1;
  // 64 bytes a step through the stretch (vectors of 16 that any target has), then the word where
  // it ends: twice as fast as words alone on a layer's rows.
  using V16 = uint8_t __attribute__((vector_size(16)));
  const V16 all = V16{} + p[i];
  // On a difference j stays at the start of the block, and the word loop below finds the exact
  // byte.
  for (; j + 64 <= n; j += 64) {
    V16 a, b, c, d;
    std::memcpy(&a, p + j, 16);
    std::memcpy(&b, p + j + 16, 16);
    std::memcpy(&c, p + j + 32, 16);
    std::memcpy(&d, p + j + 48, 16);
    const V16 diff = (a ^ all) | (b ^ all) | (c ^ all) | (d ^ all);
    uint64_t half[2];
    std::memcpy(half, &diff, 16);
    if ((half[0] | half[1]) != 0) break;
  }
  for (uint64_t w; j + 8 <= n; j += 8) {
    std::memcpy(&w, p + j, 8);
    // Relies on little-endian loads, where the lowest set bit lies in the first differing byte: a
    // first difference in byte 3 gives 24 to 31 trailing zeros, and dividing by 8 gives 3.
    if (const uint64_t diff = w ^ pattern; diff != 0) return j + size_t(__builtin_ctzll(diff) / 8);
  }
  while (j < n && p[j] == p[i]) ++j;
  return j;
}

double LitPixels(const Runs& runs) {
  uint64_t sum = 0;
  // Widened first because both bit-fields promote to int, which 255 × 16777215 would overflow.
  for (const Run& r : runs.Items) sum += uint64_t(r.Grey) * r.Length;
  return double(sum) / 255.0;
}

size_t CountAtLeast(const Runs& runs, uint8_t threshold) {
  size_t count = 0;
  for (const Run& r : runs.Items) count += r.Grey >= threshold ? r.Length : 0;
  return count;
}

void RunsOf(std::span<const uint8_t> pix, int64_t width, int64_t height, Runs& runs) {
  runs.Reset(width, height);
  for (size_t i = 0; i < pix.size();) {
    // RunEnd answers at least i + 1, so the loop always advances; Add splits a stretch longer than
    // kMaxRun.
    const size_t j = RunEnd(pix, i);
    runs.Add(pix[i], j - i);
    i = j;
  }
}

std::vector<uint8_t> PixelsOf(const Runs& runs) {
  std::vector<uint8_t> pix;
  for (const Run& r : runs.Items) pix.insert(pix.end(), r.Length, uint8_t(r.Grey));
  return pix;
}

float Thickness(const Job& job, size_t i) {
  if (i >= job.Layers.size()) return 0;
  return i == 0 ? job.Layers[0].Z : job.Layers[i].Z - job.Layers[i - 1].Z;
}

float VolumeMl(const Job& job, std::span<const double> litPerLayer) {
  if (job.Volume > 0) return job.Volume;
  if (job.Width <= 0 || job.Height <= 0) return 0;
  // The area of one pixel. With 100 mm over 1000 px both ways it is 0.01 mm², so 100000 lit pixels
  // in a 0.05 mm layer make 50 mm³, or 0.05 ml.
  const double pixelMm2 =
      double(job.ScreenX) / double(job.Width) * double(job.ScreenY) / double(job.Height);
  double mm3 = 0;
  // Entries beyond the job's layers add nothing, as their thickness is 0.
  for (size_t i = 0; i < litPerLayer.size(); ++i)
    mm3 += litPerLayer[i] * pixelMm2 * Thickness(job, i);
  return float(mm3 / 1000.0);
}

float PrintTime(const Job& job) {
  if (job.PrintTime > 0) return job.PrintTime;
  double s = 0;
  for (const Layer& l : job.Layers) {
    const Exposure& e = l.Exposure;
    s += e.LightOnTime + e.LightOffTime;
    // Speeds are per minute, hence the 60: 5 mm at 60 mm/min takes 5 s. A speed of zero skips the
    // move instead of dividing by it.
    if (e.LiftSpeed > 0) s += 60.0 * e.LiftHeight / e.LiftSpeed;
    // A retract height or speed left at zero falls back to the lift's, each on its own.
    const float down = e.RetractHeight > 0 ? e.RetractHeight : e.LiftHeight;
    const float speed = e.RetractSpeed > 0 ? e.RetractSpeed : e.LiftSpeed;
    if (speed > 0) s += 60.0 * down / speed;
  }
  return float(s);
}

int64_t HeaderBottomLayers(const Job& job) {
  // Never more than the job has: 5 bottom and 10 transition layers in a job of 8 give 8.
  return std::clamp<int64_t>(job.BottomCount + job.Transition, 0, int64_t(job.Layers.size()));
}

}  // namespace printjob
