// The printable job that every printer-file format reads into and writes from: screen and
// header settings, each layer's height and exposure, the layer images (decoded on demand, one
// byte a pixel or as runs of equal pixels) and the previews; plus what the format writers share
// about the job: ordered parallel layer encoding, runs joined as an encoder can tell them apart,
// previews scaled to a format's size and the estimates (volume, print time) headers carry. Layer
// PNGs are decoded and encoded by app/png; bytes and files are app/export/binary's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/png/png.hpp"
#include "app/status/status.hpp"

namespace printjob {

// Settings of one layer or of a group of layers. Times in s, heights in mm, speeds in mm/min.
struct Exposure {
  float LightOnTime = 0;
  float LightOffTime = 0;
  uint8_t LightPWM = 255;  // 255 = full power
  float LiftHeight = 0;
  float LiftSpeed = 0;
  float RetractHeight = 0;
  float RetractSpeed = 0;
  bool operator==(const Exposure&) const = default;
};

struct Layer {
  float Z = 0;  // absolute platform height, mm
  printjob::Exposure Exposure;
};

// A layer image: Width × Height bytes, rows top to bottom, 0 = dark, 255 = full light.
using Grey = png::Grey;

// A layer image as runs of one grey value in raster order, rows joined: what the run-length
// encoders and the lit sums walk. Layers are mostly long flat stretches, so the runs are a small
// fraction of the pixels, and a decoder can make them without writing every pixel.
struct Run {
  uint32_t Length : 24;  // pixels, at least 1
  uint32_t Grey : 8;
};

struct Runs {
  static constexpr size_t kMaxRun = (1u << 24) - 1;
  int64_t Width = 0;
  int64_t Height = 0;
  // Neighbouring runs differ in grey unless the first is kMaxRun long.
  std::vector<Run> Items;

  // Appends n pixels of `grey`, joining the last run where it can.
  void Add(uint8_t grey, size_t n) {
    if (!Items.empty() && Items.back().Grey == grey) {
      const size_t k = std::min<size_t>(n, kMaxRun - Items.back().Length);
      Items.back().Length += uint32_t(k);
      n -= k;
    }
    for (; n > 0;) {
      const size_t k = std::min(n, kMaxRun);
      Items.push_back({uint32_t(k), grey});
      n -= k;
    }
  }
  // Starts over for a width × height image, keeping the storage.
  void Reset(int64_t width, int64_t height) {
    Width = width;
    Height = height;
    Items.clear();
  }
};

// The runs of width × height grey pixels (pix.size() == width × height).
void RunsOf(std::span<const uint8_t> pix, int64_t width, int64_t height, Runs& runs);
// The pixels the runs cover, expanded.
std::vector<uint8_t> PixelsOf(const Runs& runs);

// Neighbouring stretches of equal key joined into one run, for the run-length encoders: a format
// that stores greys coarser than a byte (grey >> 1, lit or not) must not write two runs of one
// stored value side by side. Stretches are added in order and the joiner flushed at the end (or
// wherever a format cuts its runs); put(key, n) is told each joined run, n ≥ 1. Keys are not
// negative.
class RunJoiner {
 public:
  template <typename Put>
  void Add(int key, size_t n, Put&& put) {
    if (key != key_) {
      if (pending_ > 0) put(key_, pending_);
      key_ = key;
      pending_ = 0;
    }
    pending_ += n;
  }
  template <typename Put>
  void Flush(Put&& put) {
    if (pending_ > 0) put(key_, pending_);
    key_ = -1;
    pending_ = 0;
  }

 private:
  int key_ = -1;
  size_t pending_ = 0;
};

// The runs joined by key(grey), each told to put(key, n) in raster order.
template <typename Key, typename Put>
void JoinRuns(const Runs& runs, Key&& key, Put&& put) {
  RunJoiner joiner;
  for (const Run& r : runs.Items) joiner.Add(key(uint8_t(r.Grey)), r.Length, put);
  joiner.Flush(put);
}

struct Job {
  int64_t Width = 0;  // screen, px
  int64_t Height = 0;
  float ScreenX = 0;  // physical size of the whole pixel area, mm
  float ScreenY = 0;
  float LayerHeight = 0;  // nominal, mm
  Exposure Normal;
  Exposure Bottom;
  int64_t BottomCount = 0;  // layers with the bottom exposure in the header's terms
  int64_t Transition = 0;   // layers after them that still carry the bottom exposure
  std::vector<Layer> Layers;
  png::RGBA Huge;  // previews; empty when the file has none
  png::RGBA Tiny;
  std::string MachineName;
  // The slicer's estimates, which writers store where a format has fields for them; 0 when not
  // known, and writers then compute their own from the layers (PrintTime, VolumeMl below).
  float PrintTime = 0;  // s
  float Volume = 0;     // resin, ml
};

// A job read from a file: the header at once, layer images when asked for.
class Source {
 public:
  virtual ~Source() = default;
  virtual const Job& Header() const = 0;
  // Layer i (from 0) decoded into `image`, whose storage is reused (writers keep one image per
  // task, so no screen-sized buffer is made per layer); safe to call from several threads at
  // once. Fails with a message naming the layer (counted from 1) when the image cannot be read
  // or decoded.
  [[nodiscard]] virtual status::Result<> LayerInto(size_t i, Grey& image) const = 0;
  // LayerInto a new image.
  [[nodiscard]] status::Result<Grey> LayerImage(size_t i) const;
  // Layer i as runs into `runs` (its storage reused), failing like LayerImage. Sources that can
  // make runs without the whole image override it; by default the image is decoded and walked.
  [[nodiscard]] virtual status::Result<> LayerRuns(size_t i, Runs& runs) const;
  // Layer i as an 8-bit grey PNG (what the archive formats store) into `png`, its storage
  // reused, failing like LayerImage. Sources that hold PNG layers override it to convert the
  // file without making the image; by default the image is decoded and encoded (LayerPNG).
  [[nodiscard]] virtual status::Result<> LayerGreyPNG(size_t i, std::string& png) const;
};

// Another source's layers under a header of the caller's (the source's, with the slicer's
// estimates added, say). The source must outlive it and have as many layers as the header.
class Retitled : public Source {
 public:
  Retitled(const Source& source, Job job) : source_(source), job_(std::move(job)) {}
  const Job& Header() const override { return job_; }
  [[nodiscard]] status::Result<> LayerInto(size_t i, Grey& image) const override {
    return source_.LayerInto(i, image);
  }
  [[nodiscard]] status::Result<> LayerRuns(size_t i, Runs& runs) const override {
    return source_.LayerRuns(i, runs);
  }
  [[nodiscard]] status::Result<> LayerGreyPNG(size_t i, std::string& png) const override {
    return source_.LayerGreyPNG(i, png);
  }

 private:
  const Source& source_;
  Job job_;
};

// How a writer runs. The key and time are parameters so tests can reproduce a file byte for byte.
struct WriteOptions {
  unsigned Threads = 2;
  // Called after each layer written; answering false stops the writer (see Report).
  std::function<bool(size_t done, size_t total)> Progress;
  uint32_t Key = 0x5A3C96E1;  // for formats that encrypt layers
  uint64_t Timestamp = 0;     // s since 1970; 0 = now
  // Told the path of the temporary file the output is written under, as soon as it exists (a
  // caller can mark it unfinished, so that it is removed should the process be killed).
  std::function<void(const std::string& path)> Created;
};

// Tells the options' Progress of a written layer; fails with "the conversion was interrupted"
// when it answers false.
[[nodiscard]] status::Result<> Report(const WriteOptions& options, size_t done, size_t total);

// "Layer N: " + text, N counted from 1.
status::Error LayerError(size_t i, std::string_view text);

// Runs produce(i) for i in 0 … count − 1 on `threads` tasks and consume(i, bytes) on the calling
// thread in layer order; at most about 2 × threads produced layers wait at any time, so memory
// stays a few layers whatever the count. Stops at the first failure and answers it.
[[nodiscard]] status::Result<> Ordered(
    size_t count, unsigned threads,
    const std::function<status::Result<std::string>(size_t)>& produce,
    const std::function<status::Result<>(size_t, std::string&)>& consume);

// `image` scaled (bilinear) to width × height; a black image when `image` is empty.
png::RGBA Scale(const png::RGBA& image, int64_t width, int64_t height);

// Any PNG decoded to grey as png::DecodeLayerGrey does, as runs; the slicer's own layer files
// without making the image (black rows skipped, grey stretches found 64 bytes at a time).
[[nodiscard]] status::Result<> RunsOfPNG(std::span<const uint8_t> data, Runs& runs);
// A PNG of an RGBA image (alpha dropped), and a layer's PNG (8-bit grey), by png's encoder.
[[nodiscard]] status::Result<std::string> EncodePNG(const png::RGBA& image);
[[nodiscard]] status::Result<std::string> LayerPNG(const Grey& image);

// The end of the run of bytes equal to pix[i] that starts at i (i < pix.size()). Layers are mostly
// long flat stretches, so this compares 64 bytes at a time.
size_t RunEnd(std::span<const uint8_t> pix, size_t i);

// Sum of the grey values of the image / 255: the lit area in pixels.
double LitPixels(const Runs& runs);
// The number of pixels at `threshold` or brighter.
size_t CountAtLeast(const Runs& runs, uint8_t threshold);
// Resin volume in ml: the job's Volume when known, else from the summed lit pixels of every
// layer, weighted by its thickness.
float VolumeMl(const Job& job, std::span<const double> litPerLayer);
// Print time in s: the job's PrintTime when known, else exposure, light-off and lift and retract
// moves of every layer.
float PrintTime(const Job& job);
// Layer i's thickness: its Z minus the previous layer's (the first layer's Z itself).
float Thickness(const Job& job, size_t i);
// Bottom layers in header-only formats: every layer that carries the bottom exposure.
int64_t HeaderBottomLayers(const Job& job);

}  // namespace printjob
