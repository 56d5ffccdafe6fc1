#include "app/export/exporter/exporter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "app/compress/compress.hpp"
#include "app/export/formats/formats.hpp"
#include "app/export/pngzip/pngzip.hpp"
#include "app/mlog/mlog.hpp"
#include "app/syserror/syserror.hpp"

namespace exporter {

namespace fs = std::filesystem;

namespace {

// A new empty file in the system's temporary directory named by a random number and `suffix`.
status::Result<std::string> tempFile(const std::string& suffix) {
  std::random_device seed;
  std::mt19937_64 rng(seed());
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return status::Fail("no temporary directory: " + syserror::Explain(ec));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = (dir / (std::to_string(rng() % 10000000000ULL) + suffix)).string();
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return status::Fail("cannot create " + path + ": " + syserror::Explain(errno));
  }
  return status::Fail("cannot create a temporary file ending in " + suffix);
}

status::Result<std::string> workingDir() {
  std::error_code ec;
  const std::string pattern = (fs::temp_directory_path(ec) / "uvjXXXXXX").string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (ec || ::mkdtemp(name.data()) == nullptr) {
    return status::Fail("cannot create a working directory: " + syserror::Explain(errno));
  }
  const std::string dir = name.data();
  for (const char* sub : {"/preview", "/slice"}) {
    if (::mkdir((dir + sub).c_str(), 0755) != 0) {
      return status::Fail("cannot create " + dir + sub + ": " + syserror::Explain(errno));
    }
  }
  return dir;
}

status::Result<> copyFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return status::Fail("cannot copy " + from + " to " + to + ": " + syserror::Explain(ec));
  return {};
}

status::Result<> writeConfig(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return status::Fail("cannot create " + path + ": " + syserror::Explain(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  ::close(fd);
  if (done != text.size()) {
    return status::Fail("number of bytes writtern to file is not consistent with the data count");
  }
  return {};
}

// Packs the working directory: config.json at the top, files of "slice" and "preview" under
// their directory name; anything else is not a UVJ tree.
status::Result<> pack(const std::string& dir, const std::string& target) {
  std::vector<std::pair<std::string, std::string>> entries;  // name, file
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    const fs::path& p = it->path();
    const std::string parent = p.parent_path().filename().string();
    if (p.filename() == "config.json") {
      entries.emplace_back("config.json", p.string());
    } else if (parent == "slice" || parent == "preview") {
      entries.emplace_back(parent + "/" + p.filename().string(), p.string());
    } else {
      return status::Fail("directory tree is not according to UVJ format");
    }
  }
  if (ec) return status::Fail("cannot read the directory " + dir + ": " + syserror::Explain(ec));
  std::ranges::sort(entries);
  auto storage = compress::Storage::NewStorage(target);
  if (!storage) return std::unexpected(storage.error());
  for (const auto& [name, file] : entries) STATUS_RETURN_IF_ERROR((*storage)->AddFile(name, file));
  return (*storage)->Close();
}

printjob::Exposure exposure(const profile::Struct& p, bool bottom) {
  printjob::Exposure e;
  e.LightOnTime = p.CureTime;
  e.LightOffTime = p.WaitBeforePrint;
  e.LightPWM = 0;
  e.LiftHeight = bottom ? p.SupportWaitHeight : p.WaitHeight;
  e.LiftSpeed = float(bottom ? p.SlowSectionStepWait : p.ZStepWait);
  e.RetractHeight = e.LiftHeight;
  e.RetractSpeed = e.LiftSpeed;
  return e;
}

}  // namespace

status::Result<printjob::Job> UVJJob(const plate::PlateStruct& plate, const format::Options& options,
                                const profile::Struct& profile) {
  printjob::Job j;
  j.Width = std::max<int64_t>(options.PWidth, 0);
  j.Height = std::max<int64_t>(options.PHeight, 0);
  // The screen's physical size: every format derives its pixel pitch, bed size and resin volume
  // from it. Rotating by a quarter turn puts the model's Y pitch along the screen's X.
  double pitchX = options.XPixelSize > 0 ? options.XPixelSize : options.XRes / 1000;
  double pitchY = options.YPixelSize > 0 ? options.YPixelSize : options.YRes / 1000;
  if (options.ImageRotate == 1 || options.ImageRotate == 3) std::swap(pitchX, pitchY);
  j.ScreenX = float(double(j.Width) * pitchX);
  j.ScreenY = float(double(j.Height) * pitchY);
  j.LayerHeight = 0.001f * profile.Depth;
  j.Normal = exposure(profile, false);
  j.Bottom = exposure(profile, true);
  j.BottomCount = profile.SupportLayerNumber;
  j.Transition = 1;
  const int64_t count = std::max<int64_t>(plate.LayersCount, 0);
  if (!plate.DynamicThickness.empty() && int64_t(plate.DynamicThickness.size()) != count) {
    return status::Fail("DynamicThickness array length doesn't match layers count");
  }
  for (int64_t i = 0; i < count; ++i) {
    const float z = plate.DynamicThickness.empty() ? float(i + 1) * j.LayerHeight
                                                   : plate.DynamicThickness[size_t(i)];
    j.Layers.push_back({z, i < j.BottomCount + j.Transition ? j.Bottom : j.Normal});
  }
  return j;
}

namespace {

status::Result<UVJArchive> buildIn(const std::string& dir, const plate::PlateStruct& plate,
                                   const format::Options& options, const profile::Struct& profile,
                                   const Created& created) {
  const std::string src = plate.Dir();
  STATUS_RETURN_IF_ERROR(copyFile(src + "/3d.png", dir + "/preview/huge.png"));
  STATUS_RETURN_IF_ERROR(copyFile(src + "/3d.png", dir + "/preview/tiny.png"));
  for (int64_t n = 1; n <= plate.LayersCount; ++n) {
    mlog::Add("Exporter", mlog::Notice, "Mediating layer", n);
    char name[32];
    std::snprintf(name, sizeof name, "/slice/%08lld.png", static_cast<long long>(n - 1));
    STATUS_RETURN_IF_ERROR(copyFile(src + "/" + std::to_string(n) + ".png", dir + name));
  }
  auto j = UVJJob(plate, options, profile);
  if (!j) return std::unexpected(j.error());
  auto config = pngzip::UVJConfig(*j);
  if (!config) return std::unexpected(config.error());
  STATUS_RETURN_IF_ERROR(writeConfig(dir + "/config.json", *config));
  auto target = tempFile(".uvj");
  if (!target) return std::unexpected(target.error());
  if (created) created(*target);
  if (auto r = pack(dir, *target); !r) {
    std::error_code ignored;
    fs::remove(*target, ignored);
    return std::unexpected(r.error());
  }
  return UVJArchive{*target, dir};
}

}  // namespace

status::Result<UVJArchive> BuildUVJ(const plate::PlateStruct& plate,
                                    const format::Options& options,
                                    const profile::Struct& profile, const Created& created) {
  auto dir = workingDir();
  if (!dir) return std::unexpected(dir.error());
  if (created) created(*dir);
  auto built = buildIn(*dir, plate, options, profile, created);
  // A half-built tree is of no use to anyone; a complete one stays with its archive.
  if (!built) {
    std::error_code ignored;
    fs::remove_all(*dir, ignored);
  }
  return built;
}

status::Result<std::string> ConvertTo(const plate::PlateStruct& plate,
                                      const format::Options& options,
                                      const profile::Struct& profile, const std::string& format,
                                      const Created& created) {
  if (!formats::Known(format)) return status::Fail("file type/format suffix is not valid");
  mlog::Add("Exporter", mlog::Warning, "Start mediating format");
  auto uvj = BuildUVJ(plate, options, profile, created);
  if (!uvj) return std::unexpected(uvj.error());
  auto out = tempFile("." + format);
  if (!out) return std::unexpected(out.error());
  if (created) created(*out);
  mlog::Add("Exporter", mlog::Warning, "Start converting format");
  if (auto r = formats::Convert(uvj->path, *out); !r) {
    std::error_code ignored;
    fs::remove(*out, ignored);
    return std::unexpected(r.error());
  }
  return *out;
}

}  // namespace exporter
