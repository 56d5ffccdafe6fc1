#include "app/threed/preview/scale.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace preview {

namespace {

// The source samples and weights (summing to 1) of each output sample along one axis.
struct Taps {
  std::vector<int> first;  // first source sample of output i
  std::vector<int> count;
  std::vector<float> weights;  // count[i] weights for output i, one output after another
  std::vector<size_t> at;      // where output i's weights start
};

Taps tent(int in, int out) {
  Taps t;
  const double scale = double(in) / out, radius = std::max(1.0, scale);
  std::vector<double> w;
  for (int i = 0; i < out; ++i) {
    const double centre = (i + 0.5) * scale - 0.5;
    const int lo = int(std::ceil(centre - radius)), hi = int(std::floor(centre + radius));
    // Samples past an edge count as the edge sample.
    const int first = std::clamp(lo, 0, in - 1), last = std::clamp(hi, 0, in - 1);
    w.assign(size_t(last - first + 1), 0.0);
    double sum = 0;
    for (int j = lo; j <= hi; ++j) {
      const double v = 1.0 - std::fabs(j - centre) / radius;
      if (v <= 0) continue;
      w[size_t(std::clamp(j, 0, in - 1) - first)] += v;
      sum += v;
    }
    t.first.push_back(first);
    t.count.push_back(int(w.size()));
    t.at.push_back(t.weights.size());
    for (double v : w) t.weights.push_back(float(v / sum));
  }
  return t;
}

uint8_t toByte(float v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

std::vector<uint8_t> ScaleRGBA(const uint8_t* src, int width, int height, size_t stride,
                               int outWidth, int outHeight) {
  if (width < 1 || height < 1 || outWidth < 1 || outHeight < 1)
    throw std::invalid_argument("image size below 1 pixel");
  const Taps tx = tent(width, outWidth), ty = tent(height, outHeight);

  // Rows first, into alpha-weighted floats: R·a, G·a, B·a (a from 0 to 1) and alpha.
  std::vector<float> rows(size_t(height) * size_t(outWidth) * 4);
  for (int y = 0; y < height; ++y) {
    const uint8_t* line = src + size_t(y) * stride;
    float* dst = &rows[size_t(y) * size_t(outWidth) * 4];
    for (int x = 0; x < outWidth; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const float* w = &tx.weights[tx.at[size_t(x)]];
      const uint8_t* p = line + size_t(tx.first[size_t(x)]) * 4;
      for (int k = 0; k < tx.count[size_t(x)]; ++k, p += 4) {
        const float a = w[k] * p[3];
        acc[0] += a * p[0];
        acc[1] += a * p[1];
        acc[2] += a * p[2];
        acc[3] += a;
      }
      std::copy(acc, acc + 4, dst + 4 * size_t(x));
    }
  }

  std::vector<uint8_t> out(size_t(outWidth) * size_t(outHeight) * 4);
  std::vector<float> acc(size_t(outWidth) * 4);
  for (int y = 0; y < outHeight; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = &ty.weights[ty.at[size_t(y)]];
    for (int k = 0; k < ty.count[size_t(y)]; ++k) {
      const float* row = &rows[size_t(ty.first[size_t(y)] + k) * size_t(outWidth) * 4];
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += w[k] * row[i];
    }
    uint8_t* dst = &out[size_t(y) * size_t(outWidth) * 4];
    for (int x = 0; x < outWidth; ++x) {
      const float* a = &acc[4 * size_t(x)];
      // a[3] is alpha times 255; the colours carry it once more.
      const float alpha = a[3];
      for (int c = 0; c < 3; ++c) dst[4 * x + c] = alpha > 0 ? toByte(a[c] / alpha) : 0;
      dst[4 * x + 3] = toByte(alpha);
    }
  }
  return out;
}

}  // namespace preview
