// What the format packages' tests share (GoogleTest; the library printjob_testing, linked by
// tests only): a job of known layers held in memory, a written job read back, and a reader fed
// damaged copies of a valid file.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "app/export/printjob/printjob.hpp"

namespace printjob::testing {

// A job held in memory with all its layers.
class Held : public Source {
 public:
  Held(Job job, std::vector<Grey> layers) : job_(std::move(job)), layers_(std::move(layers)) {}
  const Job& Header() const override { return job_; }
  [[nodiscard]] status::Result<> LayerInto(size_t i, Grey& image) const override;

 private:
  Job job_;
  std::vector<Grey> layers_;
};

// A job of known layers: `count` layers of width × height pixels that cycle through an empty
// layer, a lit rectangle, a disc with anti-aliased grey edges and a ramp of every grey value; one
// bottom and one transition layer; 0.05 mm pixels and layers; a small coloured preview.
Held SampleJob(int64_t width, int64_t height, size_t count);

// Every layer of `back` equals the layer of `want` after `quantise`, pixel for pixel.
inline void ExpectSameLayers(const Source& want, const Source& back,
                             const std::function<uint8_t(uint8_t)>& quantise) {
  ASSERT_EQ(back.Header().Layers.size(), want.Header().Layers.size());
  for (size_t i = 0; i < want.Header().Layers.size(); ++i) {
    SCOPED_TRACE("layer " + std::to_string(i));
    auto w = want.LayerImage(i);
    auto g = back.LayerImage(i);
    ASSERT_TRUE(g) << g.error().message();
    ASSERT_EQ(g->Width, w->Width);
    ASSERT_EQ(g->Pix.size(), w->Pix.size());
    for (size_t p = 0; p < w->Pix.size(); ++p) {
      ASSERT_EQ(g->Pix[p], quantise(w->Pix[p])) << "pixel " << p << " grey " << int(w->Pix[p]);
    }
  }
}

// Writes `rounds` damaged copies of `good` to `path` (cut short or with random bytes changed)
// and opens each with `open`, decoding every layer of what opens (as an image and as runs):
// nothing may crash or read outside the file (the sanitizer build checks the second).
inline void Mutate(
    const std::string& good, const std::string& path, int rounds,
    const std::function<status::Result<std::unique_ptr<Source>>(const std::string&)>& open) {
  std::mt19937 rng(11);
  for (int round = 0; round < rounds; ++round) {
    std::string b = good;
    if (round % 3 == 0) {
      b.resize(rng() % b.size());
    } else {
      for (int k = 0; k < 1 + round % 8; ++k) b[rng() % b.size()] = char(rng());
    }
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << b; }
    auto src = open(path);
    if (!src) continue;
    Runs runs;
    for (size_t i = 0; i < (*src)->Header().Layers.size(); ++i) {
      (void)(*src)->LayerImage(i);
      (void)(*src)->LayerRuns(i, runs);
    }
  }
}

}  // namespace printjob::testing
