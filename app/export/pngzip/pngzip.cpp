/*
 * Routes the package's public calls to the reader or writer of the chosen archive kind. Write and
 * Open each switch on the kind and return the format function's result unchanged, errors included.
 * A new kind needs a case in both switches. The time helper is shared with the format code, which
 * can call it for its time stamps.
 */
#include "app/export/pngzip/pngzip.hpp"

#include <chrono>

#include "app/export/pngzip/kinds.hpp"

namespace pngzip {

namespace detail {
// A timestamp of 0 means not set and yields the current time; a fixed one makes the stamp
// repeatable.
uint64_t Now(const printjob::WriteOptions& options) {
  if (options.Timestamp != 0) return options.Timestamp;
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}
}  // namespace detail

status::Result<std::string> UVJConfig(const printjob::Job& job) {
  return detail::UVJConfigText(job);
}

status::Result<> Write(const printjob::Source& source, const std::string& path, Kind kind,
                       const printjob::WriteOptions& options) {
  switch (kind) {
    case Kind::Uvj:
      return detail::WriteUVJ(source, path, options);
    case Kind::Sl1:
      return detail::WriteSL1(source, path, options);
    case Kind::Zip:
      return detail::WriteZip(source, path, options);
    case Kind::Cws:
      return detail::WriteCWS(source, path, options);
    case Kind::Zcodex:
      return detail::WriteZcodex(source, path, options);
  }
  // Reached only when the value matches no enumerator, such as an integer cast to Kind.
  return status::Fail("unknown archive format");
}

status::Result<std::unique_ptr<printjob::Source>> Open(const std::string& path, Kind kind) {
  switch (kind) {
    case Kind::Uvj:
      return detail::OpenUVJ(path);
    case Kind::Sl1:
      return detail::OpenSL1(path);
    case Kind::Zip:
      return detail::OpenZip(path);
    case Kind::Cws:
      return detail::OpenCWS(path);
    case Kind::Zcodex:
      return detail::OpenZcodex(path);
  }
  return status::Fail("unknown archive format");
}

}  // namespace pngzip
