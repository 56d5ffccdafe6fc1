#include "app/export/pngzip/pngzip.hpp"

#include "app/export/pngzip/uvj.hpp"

namespace pngzip {

status::Result<std::string> UVJConfig(const printjob::Job& job) { return detail::UVJConfigText(job); }

status::Result<> Write(const printjob::Source& source, const std::string& path, Kind kind,
                       const printjob::WriteOptions& options) {
  switch (kind) {
    case Kind::Uvj:
      return detail::WriteUVJ(source, path, options);
    default:
      return status::Fail("writing this format is not supported yet");
  }
}

status::Result<std::unique_ptr<printjob::Source>> Open(const std::string& path, Kind kind) {
  switch (kind) {
    case Kind::Uvj:
      return detail::OpenUVJ(path);
    default:
      return status::Fail("reading this format is not supported yet");
  }
}

}  // namespace pngzip
