#include "cmd/agent/unfinished.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace agent {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMark = outfile::kUnfinishedSuffix;
constexpr std::string_view kMaking = outfile::kUnfinishedMaking;
constexpr const char* kPrefixes[] = {"slicer", "prepared", "export", "uvj"};

// The names this system gives outputs in the temporary directory: plate directories, archives,
// conversion working directories and converted files (a number, "." and the format).
bool MadeHere(std::string_view name) {
  for (std::string_view prefix : kPrefixes) {
    if (name.starts_with(prefix) && name.size() > prefix.size()) return true;
  }
  const size_t dot = name.find('.');
  return dot > 0 && dot != std::string_view::npos && dot + 1 < name.size() &&
         std::all_of(name.begin(), name.begin() + dot, [](char c) { return c >= '0' && c <= '9'; });
}

// The open, locked mark at `path` when no live process holds it and it is still the file there
// (a writer that finished removes its mark before letting it go); -1 otherwise.
int TakeAbandoned(const std::string& path) {
  // Not blocking: a pipe someone put under the name must not hold the agent.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat held {
  }, named{};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 ||
      ::lstat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
      held.st_dev != named.st_dev || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

void RemoveOutput(const std::string& path) {
  const fs::path output(path);
  const std::string prefix = output.filename().string() + ".";
  std::error_code ec;
  for (fs::directory_iterator it(output.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      ::unlink(it->path().c_str());
    }
  }
  std::error_code ignored;
  fs::remove_all(output, ignored);
}

std::vector<std::string> RemoveAbandoned(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::vector<std::string> removed;
  auto gone = [](const std::string& path) {
    std::error_code ignored;
    return !fs::exists(fs::symlink_status(path, ignored));
  };
  for (const std::string& name : names) {
    const std::string path = (fs::path(dir) / name).string();
    if (const size_t making = name.rfind(kMaking);
        making != std::string::npos && name.size() == making + kMaking.size() + 6) {
      // A writer killed between making and naming its mark; a live one names it at once.
      const int fd = TakeAbandoned(path);
      if (fd < 0) continue;
      std::error_code ignored;
      const auto age = fs::file_time_type::clock::now() - fs::last_write_time(path, ignored);
      if (age > std::chrono::minutes(1)) ::unlink(path.c_str());
      ::close(fd);
      continue;
    }
    if (!name.ends_with(kMark) || !MadeHere(name.substr(0, name.size() - kMark.size()))) continue;
    const std::string output = path.substr(0, path.size() - kMark.size());
    const int fd = TakeAbandoned(path);
    if (fd < 0) continue;
    // Only a plate directory or an archive of this user; anything else under the name stays.
    struct stat st {};
    if (::lstat(output.c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
        (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      RemoveOutput(output);
      if (gone(output)) removed.push_back(output);
    }
    // The mark goes last: a removal cut short leaves it for the next start.
    if (gone(output)) ::unlink(path.c_str());
    ::close(fd);
  }
  return removed;
}

}  // namespace agent
