#include "cmd/agent/sweep.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

namespace agent {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRoster = "lumenvat-kept-";

// The paths a roster lists when no live agent holds it; nothing (and `live` false) otherwise.
std::set<std::string> ReadRoster(const std::string& path, bool& live) {
  live = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return {};
  }
  live = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  std::set<std::string> listed;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) listed.insert(line);
  return listed;
}

// Whether `name` in the temporary directory is an output kept for the front end, and finished.
bool Kept(const fs::path& path, const std::string& name, const struct stat& st) {
  if (st.st_uid != ::geteuid()) return false;
  if (name.starts_with("slicer") && S_ISDIR(st.st_mode)) {
    std::error_code ec;
    return fs::is_regular_file(path / "plate.json", ec);
  }
  if (!S_ISREG(st.st_mode)) return false;
  if (name.starts_with("prepared") && name.size() == 14) return true;
  // A converted file: a number, a dot and the format ("4113063325.ctb").
  const size_t dot = name.find('.');
  auto digits = [](char c) { return c >= '0' && c <= '9'; };
  auto alnum = [&digits](char c) { return digits(c) || (c >= 'a' && c <= 'z'); };
  return dot > 0 && dot != std::string::npos && dot + 1 < name.size() &&
         std::all_of(name.begin(), name.begin() + long(dot), digits) &&
         std::all_of(name.begin() + long(dot) + 1, name.end(), alnum);
}

}  // namespace

PlateRoster::PlateRoster(const std::string& dir) {
  std::string name = (fs::path(dir) / (std::string(kRoster) + "XXXXXX")).string();
  fd_ = ::mkostemp(name.data(), O_CLOEXEC | O_APPEND);
  if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
    ::close(fd_);
    ::unlink(name.c_str());
    fd_ = -1;
  }
  if (fd_ >= 0) path_ = name;
}

void PlateRoster::Remove() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

PlateRoster::~PlateRoster() { Remove(); }

void PlateRoster::Keep(const std::string& path) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  const std::string line = path + "\n";
  (void)!::write(fd_, line.data(), line.size());
}

std::vector<std::string> RemoveOldOutputs(const std::string& dir, std::chrono::seconds age) {
  std::vector<std::string> removed;
  if (age.count() <= 0) return removed;
  const auto now = fs::file_time_type::clock::now();
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // What running agents keep; the rosters of ended ones go (their outputs count by age alone).
  std::set<std::string> protectedPaths;
  for (const fs::path& path : entries) {
    if (!path.filename().string().starts_with(kRoster)) continue;
    bool live = false;
    std::set<std::string> listed = ReadRoster(path, live);
    if (live) {
      protectedPaths.merge(listed);
      continue;
    }
    // An agent starting this moment locks its new roster right after making it.
    if (now - fs::last_write_time(path, ec) > std::chrono::minutes(1) && !ec) {
      ::unlink(path.c_str());
    }
  }
  for (const fs::path& path : entries) {
    const std::string name = path.filename().string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !Kept(path, name, st)) continue;
    if (protectedPaths.contains(path.string())) continue;
    if (fs::exists(path.string() + ".unfinished", ec)) continue;  // the sweep of abandoned ones
    const fs::path stamp = S_ISDIR(st.st_mode) ? path / "plate.json" : path;
    const auto changed = fs::last_write_time(stamp, ec);
    if (ec || now - changed < age) continue;
    fs::remove_all(path, ec);
    if (!ec) removed.push_back(path.string());
  }
  return removed;
}

}  // namespace agent
