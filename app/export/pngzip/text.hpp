// Text helpers of the archive formats' settings files; private to the package.
#pragma once

#include <charconv>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pngzip::detail {

// Shortest text that reads back to the same float ("0.05", "8", "120.96").
inline std::string Num(float v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : "0";
}

// The number at the start of `text` after blanks (a trailing unit is ignored); `fallback` when
// there is none.
inline float ParseNum(std::string_view text, float fallback = 0) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  float v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() ? v : fallback;
}

inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

inline std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// "key <sep> value" lines (after stripping `prefix` from each line) as a map; other lines are
// skipped.
inline std::map<std::string, std::string> KeyValues(std::string_view text, std::string_view sep,
                                                    std::string_view prefix = "") {
  std::map<std::string, std::string> out;
  for (std::string_view line : Lines(text)) {
    line = Trim(line);
    if (!line.starts_with(prefix)) continue;
    line.remove_prefix(prefix.size());
    const size_t at = line.find(sep);
    if (at == std::string_view::npos) continue;
    out.emplace(std::string(Trim(line.substr(0, at))),
                std::string(Trim(line.substr(at + sep.size()))));
  }
  return out;
}

inline float Get(const std::map<std::string, std::string>& m, const std::string& key,
                 float fallback = 0) {
  auto it = m.find(key);
  return it == m.end() ? fallback : ParseNum(it->second, fallback);
}

}  // namespace pngzip::detail
