// Printer files of every format family: the header, then a few layers decoded (the first, the
// last and one between), as images and as runs, as a conversion reads them.
#include <initializer_list>
#include <memory>

#include "app/export/anycubic/anycubic.hpp"
#include "app/export/chitu/chitu.hpp"
#include "app/export/longer/longer.hpp"
#include "app/export/pngzip/pngzip.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/memory_file.hpp"

namespace fuzz {

namespace {

// Real screens stay under this; larger claims are legal but would only measure the allocator.
constexpr int64_t kMaxPixels = int64_t(1) << 24;

void ReadLayers(status::Result<std::unique_ptr<printjob::Source>> opened) {
  if (!opened) return;
  const printjob::Source& source = **opened;
  const printjob::Job& job = source.Header();
  if (job.Width <= 0 || job.Height <= 0 || job.Width * job.Height > kMaxPixels) return;
  const size_t count = job.Layers.size();
  if (count == 0) return;
  printjob::Runs runs;
  for (size_t i : {size_t{0}, count / 2, count - 1}) {
    (void)source.LayerImage(i);
    (void)source.LayerRuns(i, runs);
  }
}

}  // namespace

int Chitu(const uint8_t* data, size_t size) {
  MemoryFile file(data, size);
  for (auto format : {chitu::Format::Cbddlp, chitu::Format::Photon, chitu::Format::Ctb,
                      chitu::Format::Phz, chitu::Format::Fdg}) {
    ReadLayers(chitu::Open(file.path(), format));
  }
  return 0;
}

int Anycubic(const uint8_t* data, size_t size) {
  MemoryFile file(data, size);
  for (auto format : {anycubic::Format::Pws, anycubic::Format::Pw0}) {
    ReadLayers(anycubic::Open(file.path(), format));
  }
  return 0;
}

int Longer(const uint8_t* data, size_t size) {
  MemoryFile file(data, size);
  for (auto format : {longer::Format::Lgs, longer::Format::Lgs30}) {
    ReadLayers(longer::Open(file.path(), format));
  }
  return 0;
}

int Pngzip(const uint8_t* data, size_t size) {
  MemoryFile file(data, size);
  for (auto kind : {pngzip::Kind::Uvj, pngzip::Kind::Sl1, pngzip::Kind::Zip, pngzip::Kind::Cws,
                    pngzip::Kind::Zcodex}) {
    ReadLayers(pngzip::Open(file.path(), kind));
  }
  return 0;
}

}  // namespace fuzz
