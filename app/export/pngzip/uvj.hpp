// The per-format halves of the package, private to it.
#pragma once

#include "app/export/pngzip/zipin.hpp"

namespace pngzip::detail {

[[nodiscard]] status::Result<std::string> UVJConfigText(const printjob::Job& job);
[[nodiscard]] status::Result<std::unique_ptr<printjob::Source>> OpenUVJ(const std::string& path);
[[nodiscard]] status::Result<> WriteUVJ(const printjob::Source& source, const std::string& path,
                                        const printjob::WriteOptions& options);

}  // namespace pngzip::detail
