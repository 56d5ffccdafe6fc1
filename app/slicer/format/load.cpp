// Reading options.json without the exposure mask.
#include <cstring>
#include <string>
#include <string_view>

#include "app/jsonio/jsonio.hpp"
#include "app/setting/setting.hpp"
#include "app/slicer/format/format.hpp"

namespace format {

namespace {

// The end of the JSON string that starts at text[from] (a quote): the index of its closing
// quote, or npos. Long strings (Base64) are crossed a memchr at a time.
size_t stringEnd(std::string_view text, size_t from) {
  for (size_t at = from + 1;;) {
    const void* q = std::memchr(text.data() + at, '"', text.size() - at);
    if (!q) return std::string_view::npos;
    const size_t end = size_t(static_cast<const char*>(q) - text.data());
    size_t slashes = 0;
    while (end - slashes > from + 1 && text[end - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return end;
    at = end + 1;
  }
}

size_t skipBlanks(std::string_view text, size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
    ++at;
  return at;
}

// `text` with the string value of its top-level key "Mask" replaced by null; unchanged when it
// has none (or is not JSON, which the parser then says).
std::string withoutMask(std::string text) {
  size_t depth = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      const size_t end = stringEnd(text, at);
      if (end == std::string::npos) return text;
      if (depth == 1 && std::string_view(text).substr(at + 1, end - at - 1) == "Mask") {
        const size_t colon = skipBlanks(text, end + 1);
        const size_t value =
            colon < text.size() && text[colon] == ':' ? skipBlanks(text, colon + 1) : text.size();
        if (value < text.size() && text[value] == '"') {
          const size_t valueEnd = stringEnd(text, value);
          if (valueEnd == std::string::npos) return text;
          text.replace(value, valueEnd + 1 - value, "null");
          return text;
        }
      }
      at = end;
    }
  }
  return text;
}

}  // namespace

status::Result<> LoadWithoutMask(const std::string& path, Options& options) {
  auto text = setting::ReadForLoad(path);
  if (!text) return std::unexpected(text.error());
  // The mask's text is cut out before parsing: only the quotes around it are looked for.
  if (auto r = jsonio::Decode(withoutMask(std::move(*text)), options); !r) {
    return setting::Load(path, options);  // for the usual message
  }
  return {};
}

}  // namespace format
