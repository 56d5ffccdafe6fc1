#include "app/mlog/mlog.hpp"

#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace mlog {

MemLog Log;

std::string_view LevelText(int8_t level) {
  switch (level) {
    case Error:
      return "Error";
    case Warning:
      return "Warning";
    case Notice:
      return "Notice";
    case Debug:
      return "Debug";
    default:
      return "Info";
  }
}

namespace {

// Removes leading and trailing '[', ']' and spaces, then makes the text fit on one line of a
// JSON-like record: '"' becomes '\'', CR goes, LF becomes "↵".
std::string CleanMessage(std::string_view text) {
  constexpr std::string_view kTrim = "[] ";
  size_t begin = text.find_first_not_of(kTrim);
  if (begin == std::string_view::npos) return "";
  text = text.substr(begin, text.find_last_not_of(kTrim) - begin + 1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"') {
      out += '\'';
    } else if (c == '\n') {
      out += "\u21b5";
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

std::string FormatLine(int64_t layer, std::string_view module, std::string_view level,
                       std::string_view msg) {
  std::string line = "{\"Layer\":\"" + std::to_string(layer) + "\",\"module\":\"";
  line += module;
  line += "\",\"level\":\"";
  line += level;
  line += "\",\"msg\":\"";
  line += msg;
  line += "\"}";
  return line;
}

struct LocalTime {
  std::tm tm;
  long micros;
};

LocalTime Now() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  LocalTime now;
  localtime_r(&tv.tv_sec, &now.tm);
  now.micros = tv.tv_usec;
  return now;
}

// "2026/12/15 13:04:07 " as the standard logger prefixes echoed lines.
std::string EchoPrefix(const LocalTime& t) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &t.tm);
  return buf;
}

// "2026-12-15 13:04:07.25": fraction with trailing zeros removed, nothing when it is zero.
std::string EntryStamp(const LocalTime& t) {
  char buf[48];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &t.tm);
  std::string stamp(buf, n);
  if (t.micros > 0) {
    char frac[24];
    std::snprintf(frac, sizeof frac, ".%06ld", t.micros);
    std::string f = frac;
    f.erase(f.find_last_not_of('0') + 1);
    stamp += f;
  }
  return stamp;
}

void EchoToStderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void MemLog::AddText(std::string_view module, int8_t level, std::string_view message) {
  if (level >= 3) return;
  std::string msg = CleanMessage(message);

  uint64_t dup;
  std::string last;
  int64_t layer;
  {
    std::shared_lock read(lock_);
    dup = dup_;
    last = last_log_;
    layer = layer_id_;
  }

  std::string line = FormatLine(layer, module, LevelText(level), msg);
  if (line == last) {
    // Of a run of identical entries the first two are kept, the third becomes the notice and
    // the rest are dropped; dup is not stored past 2, so the run stays silenced.
    ++dup;
    if (dup == 2) line = FormatLine(layer, "Logging", "Info", "Suppressing duplicate logs");
    if (dup > 2) return;
  } else {
    last = line;
    dup = 0;
  }

  LocalTime now = Now();
  if (level < 1) (echo_ ? echo_ : EchoToStderr)(EchoPrefix(now) + line + "\n");

  std::string text = EntryStamp(now) + " " + line;
  std::unique_lock write(lock_);
  dup_ = dup;
  last_log_ = std::move(last);
  const Entry entry{seq_++, std::move(text)};
  if (level < 0) Keep(important_, kMaxImportant, entry);
  Keep(logs_, kMaxEntries, entry);
}

void MemLog::Keep(std::deque<Entry>& window, size_t most, const Entry& entry) {
  if (window.size() >= most) window.pop_front();
  window.push_back(entry);
}

std::string MemLog::Display() const {
  std::shared_lock read(lock_);
  std::string out;
  auto put = [&out](const Entry& e) {
    if (!out.empty()) out += '\n';
    out += e.text;
  };
  // Warnings and errors older than every recent entry come first; the rest are among those.
  const uint64_t recent = logs_.empty() ? seq_ : logs_.front().seq;
  for (const Entry& e : important_) {
    if (e.seq < recent) put(e);
  }
  for (const Entry& e : logs_) put(e);
  return out;
}

}  // namespace mlog
