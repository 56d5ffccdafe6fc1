// The per-format halves of the package, private to it.
#pragma once

#include "app/export/pngzip/zipin.hpp"

namespace pngzip::detail {

// Needs only the job, no archive or file, which lets pngzip::UVJConfig hand out the text on its
// own.
[[nodiscard]] status::Result<std::string> UVJConfigText(const printjob::Job& job);
// Like the other Open functions here, it returns a source owned by the caller, or an error in its
// place. pngzip::Open picks the one to call from the kind.
[[nodiscard]] status::Result<std::unique_ptr<printjob::Source>> OpenUVJ(const std::string& path);
[[nodiscard]] status::Result<> WriteUVJ(const printjob::Source& source, const std::string& path,
                                        const printjob::WriteOptions& options);
[[nodiscard]] status::Result<std::unique_ptr<printjob::Source>> OpenSL1(const std::string& path);
[[nodiscard]] status::Result<> WriteSL1(const printjob::Source& source, const std::string& path,
                                        const printjob::WriteOptions& options);
// Reads back what WriteZip writes; both live in czip.cpp and share key names and the order of
// commands within a layer block.
[[nodiscard]] status::Result<std::unique_ptr<printjob::Source>> OpenZip(const std::string& path);
// Has the same parameters as the other writers, so pngzip::Write can pass its arguments on
// unchanged.
[[nodiscard]] status::Result<> WriteZip(const printjob::Source& source, const std::string& path,
                                        const printjob::WriteOptions& options);
[[nodiscard]] status::Result<std::unique_ptr<printjob::Source>> OpenCWS(const std::string& path);
[[nodiscard]] status::Result<> WriteCWS(const printjob::Source& source, const std::string& path,
                                        const printjob::WriteOptions& options);
[[nodiscard]] status::Result<std::unique_ptr<printjob::Source>> OpenZcodex(const std::string& path);
[[nodiscard]] status::Result<> WriteZcodex(const printjob::Source& source, const std::string& path,
                                           const printjob::WriteOptions& options);

// Seconds since 1970 of the options' timestamp, or now.
uint64_t Now(const printjob::WriteOptions& options);

}  // namespace pngzip::detail
