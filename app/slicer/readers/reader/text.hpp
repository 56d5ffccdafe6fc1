// Reading model files for the readers: a file read by offset, complete lines of a text file,
// whitespace-separated fields and locale-free numbers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/syserror/syserror.hpp"

namespace reader {

// A file read by offset; closes itself.
class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) {
      error_ = syserror::Explain(errno);
      return;
    }
    struct stat st;
    if (::fstat(fd_, &st) == 0) size_ = static_cast<uint64_t>(st.st_size);
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  uint64_t size() const { return size_; }
  // Reads up to n bytes at offset; answers the count read (short at the end of the file or on an
  // error).
  size_t Read(uint64_t offset, void* buf, size_t n) const {
    size_t done = 0;
    while (done < n) {
      const ssize_t r =
          ::pread(fd_, static_cast<char*>(buf) + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  }

 private:
  int fd_;
  uint64_t size_ = 0;
  std::string error_;
};

// Calls visit(line) for every complete line (ending in a line feed), in order; a last line
// without line feed is not visited, as a line reader that stops at the end of the file would.
template <typename Visit>
void forEachLine(const File& f, Visit visit) {
  // No larger than the file: small files are common, and zeroing 1 MiB each time is not free.
  std::vector<char> buf(std::clamp<uint64_t>(f.size(), 4096, 1 << 20));
  std::string carry;
  uint64_t offset = 0;
  for (;;) {
    const size_t n = f.Read(offset, buf.data(), buf.size());
    if (n == 0) return;
    offset += n;
    std::string_view data(buf.data(), n);
    size_t start = 0;
    for (size_t nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n', start)) {
      if (!carry.empty()) {
        carry.append(data.substr(start, nl - start));
        visit(std::string_view(carry));
        carry.clear();
      } else {
        visit(data.substr(start, nl - start));
      }
      start = nl + 1;
    }
    carry.append(data.substr(start));
    if (n < buf.size() && offset >= f.size()) return;
  }
}

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Splits a line into up to N whitespace-separated fields; answers the field count, N meaning N
// or more.
template <int N>
int fields(std::string_view line, std::string_view (&out)[N]) {
  int count = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    if (i == line.size()) break;
    const size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (count == N) return N;
    out[count++] = line.substr(start, i - start);
  }
  return count;
}

// A number field; anything that is not wholly a number reads as 0. No locale is consulted.
template <typename T>
T number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  T v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

}  // namespace reader
