// The package's error texts. Private to the package.
#pragma once

#include <string>

#include "app/status/status.hpp"

namespace png {

// "png: invalid format: " + text and "png: unsupported feature: " + text.
inline std::unexpected<status::Error> FormatError(const std::string& text) {
  return status::Fail("png: invalid format: " + text);
}
inline std::unexpected<status::Error> UnsupportedError(const std::string& text) {
  return status::Fail("png: unsupported feature: " + text);
}

}  // namespace png
