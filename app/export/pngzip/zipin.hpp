// Reading ZIP entries by name, shared by the readers of this package; private to it.
#pragma once

#include <zip.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/export/printjob/printjob.hpp"
#include "app/status/status.hpp"

namespace pngzip::detail {

class ZipIn {
 public:
  [[nodiscard]] static status::Result<std::unique_ptr<ZipIn>> Open(const std::string& path);
  ~ZipIn();
  bool Has(const std::string& name) const;
  // The entry's bytes; safe from several threads (reads from the file are serialised, inflating
  // is not).
  [[nodiscard]] status::Result<std::string> Read(const std::string& name) const;
  std::vector<std::string> Names() const;

 private:
  explicit ZipIn(zip_t* z) : z_(z) {}
  zip_t* z_;
  mutable std::mutex lock_;
};

// A job whose layers are PNG entries of an archive, listed by name in layer order.
class PngLayers : public printjob::Source {
 public:
  PngLayers(printjob::Job job, std::unique_ptr<ZipIn> zip, std::vector<std::string> names)
      : job_(std::move(job)), zip_(std::move(zip)), names_(std::move(names)) {}
  const printjob::Job& Header() const override { return job_; }
  status::Result<> LayerInto(size_t i, printjob::Grey& image) const override;
  status::Result<> LayerRuns(size_t i, printjob::Runs& runs) const override;
  status::Result<> LayerGreyPNG(size_t i, std::string& png) const override;

 private:
  printjob::Job job_;
  std::unique_ptr<ZipIn> zip_;
  std::vector<std::string> names_;

  // The size of layer i's image checked against the screen's.
  status::Result<> checkSize(size_t i, int64_t width, int64_t height) const;
};

// A preview entry decoded, or an empty image when it is missing or unreadable (previews are
// only pictures; a bad one must not stop a conversion).
png::RGBA Preview(const ZipIn& zip, const std::string& name);

// Writes the archive: `texts` (name, content) first, then the previews given, then one grey PNG
// per layer named by `layerName`, in layer order; entries dated by the options' Timestamp.
struct Entry {
  std::string name;
  std::string content;
};
[[nodiscard]] status::Result<> WriteArchive(
    const printjob::Source& source, const std::string& path, const std::vector<Entry>& texts,
    const std::vector<std::pair<std::string, png::RGBA>>& previews,
    const std::function<std::string(size_t)>& layerName, const printjob::WriteOptions& options);

// printf-style layer names ("slice/%08d.png" and the like) without the printf.
std::string Padded(size_t n, int width);

}  // namespace pngzip::detail
