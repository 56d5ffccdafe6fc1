// The printable job that every printer-file format reads into and writes from: screen and
// header settings, each layer's height and exposure, the layer images (decoded on demand, one
// byte a pixel or as runs of equal pixels) and the previews; plus what the format writers share:
// ordered parallel layer encoding, little-endian byte packing, bounded reading, output files that
// appear only whole, previews scaled to a format's size and the estimates (volume, print time)
// headers carry.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/slicer/renderer/img/png/png.hpp"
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
struct Grey {
  int64_t Width = 0;
  int64_t Height = 0;
  std::vector<uint8_t> Pix;
};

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
};

// A job read from a file: the header at once, layer images when asked for.
class Source {
 public:
  virtual ~Source() = default;
  virtual const Job& Header() const = 0;
  // Layer i (from 0) decoded; safe to call from several threads at once. Fails with a message
  // naming the layer (counted from 1) when the image cannot be read or decoded.
  [[nodiscard]] virtual status::Result<Grey> LayerImage(size_t i) const = 0;
  // Layer i as runs into `runs` (its storage reused), failing like LayerImage. Sources that can
  // make runs without the whole image override it; by default the image is decoded and walked.
  [[nodiscard]] virtual status::Result<> LayerRuns(size_t i, Runs& runs) const;
};

// A job held in memory with all its layers, for tests, benchmarks and small conversions.
class Held : public Source {
 public:
  Held(Job job, std::vector<Grey> layers) : job_(std::move(job)), layers_(std::move(layers)) {}
  const Job& Header() const override { return job_; }
  [[nodiscard]] status::Result<Grey> LayerImage(size_t i) const override;

 private:
  Job job_;
  std::vector<Grey> layers_;
};

// A job of known layers for tests and benchmarks: `count` layers of width × height pixels that
// cycle through an empty layer, a lit rectangle, a disc with anti-aliased grey edges and a ramp
// of every grey value; one bottom and one transition layer; 0.05 mm pixels and layers; a small
// coloured preview.
Held SampleJob(int64_t width, int64_t height, size_t count);

// How a writer runs. The key and time are parameters so tests can reproduce a file byte for byte.
struct WriteOptions {
  unsigned Threads = 2;
  // Called after each layer written; answering false stops the writer (see Report).
  std::function<bool(size_t done, size_t total)> Progress;
  uint32_t Key = 0x5A3C96E1;                                // for formats that encrypt layers
  uint64_t Timestamp = 0;                                   // s since 1970; 0 = now
};

// Tells the options' Progress of a written layer; fails with "the conversion was interrupted"
// when it answers false.
[[nodiscard]] status::Result<> Report(const WriteOptions& options, size_t done, size_t total);

// "Layer N: " + text, N counted from 1.
status::Error LayerError(size_t i, std::string_view text);

// Runs produce(i) for i in 0 … count − 1 on `threads` tasks and consume(i, bytes) on the calling
// thread in layer order; at most about 2 × threads produced layers wait at any time, so memory
// stays a few layers whatever the count. Stops at the first failure and answers it.
[[nodiscard]] status::Result<> Ordered(size_t count, unsigned threads,
                                       const std::function<status::Result<std::string>(size_t)>& produce,
                                       const std::function<status::Result<>(size_t, std::string&)>& consume);

// Little-endian packing into a byte string.
class Bytes {
 public:
  void U8(uint8_t v) { s_.push_back(char(v)); }
  void U16(uint16_t v);
  void U32(uint32_t v);
  void F32(float v);
  void Raw(std::string_view v) { s_.append(v); }
  void Zeros(size_t n) { s_.append(n, '\0'); }
  // Overwrites 4 bytes at `at`.
  void SetU32(size_t at, uint32_t v);
  size_t Size() const { return s_.size(); }
  std::string& Str() { return s_; }

 private:
  std::string s_;
};

// Bounded little-endian reading: every read past the end marks the view bad and gives 0.
class View {
 public:
  explicit View(std::span<const uint8_t> b) : b_(b) {}
  uint8_t U8(uint64_t at);
  uint16_t U16(uint64_t at);
  uint32_t U32(uint64_t at);
  float F32(uint64_t at);
  std::string_view Str(uint64_t at, uint64_t n);
  bool Has(uint64_t at, uint64_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  bool Ok() const { return ok_; }
  uint64_t Size() const { return b_.size(); }

 private:
  std::span<const uint8_t> b_;
  bool ok_ = true;
};

// A file written under `path` + ".tmp" and renamed to `path` by Commit; dropped without Commit
// (after any failure) the temporary file is removed, so the path never holds half a file.
class OutFile {
 public:
  [[nodiscard]] static status::Result<std::unique_ptr<OutFile>> Create(const std::string& path);
  ~OutFile();
  [[nodiscard]] status::Result<> Write(std::string_view bytes);
  [[nodiscard]] status::Result<> WriteAt(uint64_t at, std::string_view bytes);
  uint64_t Offset() const { return offset_; }
  [[nodiscard]] status::Result<> Commit();

 private:
  OutFile(std::string path, std::FILE* f) : path_(std::move(path)), f_(f) {}
  std::string path_;
  std::FILE* f_;
  uint64_t offset_ = 0;
};

// The whole file at `path`.
[[nodiscard]] status::Result<std::string> ReadFile(const std::string& path);

// A file mapped read-only, so readers of large files touch only the layers they decode.
class Mapped {
 public:
  [[nodiscard]] static status::Result<std::unique_ptr<Mapped>> Open(const std::string& path);
  ~Mapped();
  std::span<const uint8_t> Bytes() const { return {data_, size_}; }

 private:
  Mapped(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  const uint8_t* data_;
  size_t size_;
};

// `image` scaled (bilinear) to width × height; a black image when `image` is empty.
png::RGBA Scale(const png::RGBA& image, int64_t width, int64_t height);

// A PNG of the grey image (colour type 0, 8 bits) and any PNG decoded to grey (luminance).
[[nodiscard]] status::Result<std::string> EncodeGreyPNG(const Grey& image);
[[nodiscard]] status::Result<Grey> DecodeGreyPNG(std::span<const uint8_t> data);
// Any PNG decoded to grey as DecodeGreyPNG does, as runs; the slicer's own layer files without
// making the image (black rows skipped, grey stretches found 64 bytes at a time).
[[nodiscard]] status::Result<> DecodeGreyPNGRuns(std::span<const uint8_t> data, Runs& runs);
// A PNG of an RGBA image (alpha dropped).
[[nodiscard]] status::Result<std::string> EncodePNG(const png::RGBA& image);

// The end of the run of bytes equal to pix[i] that starts at i (i < pix.size()). Layers are mostly
// long flat stretches, so this compares 64 bytes at a time.
size_t RunEnd(std::span<const uint8_t> pix, size_t i);

// Sum of the grey values of the image / 255: the lit area in pixels.
double LitPixels(const Runs& runs);
// The number of pixels at `threshold` or brighter.
size_t CountAtLeast(const Runs& runs, uint8_t threshold);
// Resin volume in ml from the summed lit pixels of every layer, weighted by its thickness.
float VolumeMl(const Job& job, std::span<const double> litPerLayer);
// Print time estimate in s: exposure, light-off and lift and retract moves of every layer.
float PrintTime(const Job& job);
// Layer i's thickness: its Z minus the previous layer's (the first layer's Z itself).
float Thickness(const Job& job, size_t i);
// Bottom layers in header-only formats: every layer that carries the bottom exposure.
int64_t HeaderBottomLayers(const Job& job);

}  // namespace printjob
