// The agent-wide in-memory log: the last 101 entries for GET /log, and beside them the last 100
// warnings and errors, so that a job's many per-layer lines never push out what a user must see.
// Important lines are echoed to standard error; runs of identical entries are suppressed. Safe to
// call from any thread.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <deque>
#include <ranges>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "app/syserror/syserror.hpp"

namespace mlog {

// Levels as callers pass them; the negative ones are also written as the bytes 254 and 255.
inline constexpr int8_t Error = -2;
inline constexpr int8_t Warning = -1;
inline constexpr int8_t Notice = 0;
inline constexpr int8_t Debug = 1;
inline constexpr int8_t Info = 2;

// The level's name in a log line: "Error", "Warning", "Notice", "Debug", else "Info".
std::string_view LevelText(int8_t level);

// Renders one value of a message in its default text form.
namespace detail {
template <typename T>
void Render(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(value);
  } else if constexpr (std::is_same_v<T, std::error_code>) {
    out += syserror::Explain(value);  // in our words, not the C library's
  } else if constexpr (requires { value.message(); }) {
    out += value.message();  // errors print as their message
  } else if constexpr (std::ranges::range<T>) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ' ';
      first = false;
      Render(out, item);
    }
    out += ']';
  } else {
    static_assert(sizeof(T) == 0, "mlog cannot render this type");
  }
}
}  // namespace detail

// Joins the values with single spaces, as Add renders a message before trimming it.
template <typename... Args>
std::string Sprint(const Args&... values) {
  std::string out;
  bool first = true;
  ((out += first ? "" : " ", first = false, detail::Render(out, values)), ...);
  return out;
}

class MemLog {
 public:
  // Adds one entry: module, level and the values of the message. Levels 3 and above are dropped.
  template <typename... Args>
  void Add(std::string_view module, int8_t level, const Args&... msg) {
    if (level >= 3) return;
    AddText(module, level, Sprint(msg...));
  }

  // Adds one entry whose message is already rendered (it is still trimmed and cleaned).
  void AddText(std::string_view module, int8_t level, std::string_view message);

  // The stored entries, oldest first, joined by line feeds; empty when there are none: the last
  // 101 entries and, before them, the warnings and errors among the last 100 of those that are
  // older.
  std::string Display() const;

  // Where echoed lines go; standard error unless a test redirects it.
  void SetEchoForTest(void (*echo)(const std::string& line)) { echo_ = echo; }

 private:
  static constexpr size_t kMaxEntries = 101;
  static constexpr size_t kMaxImportant = 100;

  struct Entry {
    uint64_t seq;  // the order entries were added in
    std::string text;
  };
  static void Keep(std::deque<Entry>& window, size_t most, const Entry& entry);

  mutable std::shared_mutex lock_;
  std::deque<Entry> logs_;       // every level
  std::deque<Entry> important_;  // warnings and errors
  uint64_t seq_ = 0;
  std::string last_log_;
  uint64_t dup_ = 0;
  int64_t layer_id_ = 0;
  void (*echo_)(const std::string& line) = nullptr;
};

// The one log of the agent.
extern MemLog Log;

template <typename... Args>
void Add(std::string_view module, int8_t level, const Args&... msg) {
  Log.Add(module, level, msg...);
}

}  // namespace mlog
