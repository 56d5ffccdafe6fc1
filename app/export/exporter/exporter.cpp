/*
 * Converts a sliced plate, a directory of numbered layer images, into a printer's file by way of
 * an intermediate archive. BuildUVJ copies the images into a temporary tree, adds a description
 * made by UVJJob and packs it. ConvertPlate opens that archive again, replaces its print time and
 * resin volume with the plate's own estimates and writes the output, and ConvertTo does the same
 * into a new temporary file. The created callback is told of temporary paths as they come into
 * being. Failed steps remove what they made, and after a successful build the archive and tree
 * belong to the caller.
 */
#include "app/export/exporter/exporter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>

#include "app/estimate/estimate.hpp"
#include "app/export/binary/binary.hpp"
#include "app/export/formats/formats.hpp"
#include "app/export/pngzip/pngzip.hpp"
#include "app/jsonio/jsonio.hpp"
#include "app/mlog/mlog.hpp"
#include "app/outfile/outfile.hpp"
#include "app/syserror/syserror.hpp"

namespace exporter {

namespace fs = std::filesystem;

namespace {

// A new empty file in the system's temporary directory named by a random number and `suffix`,
// created exclusively: it is ours alone, so removing it can never touch anyone else's file.
status::Result<std::string> tempFile(const std::string& suffix) {
  std::random_device seed;
  std::mt19937_64 rng(seed());
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec) return status::Fail("no temporary directory: " + syserror::Explain(ec));
  // Only a name that is already taken leads to another try. Any other error would recur, so it is
  // reported at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path = (dir / (std::to_string(rng() % 10000000000ULL) + suffix)).string();
    // O_EXCL makes the check for an existing name and the creation one step, so two conversions
    // cannot both get the same file. Mode 0600 keeps it to the current user.
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      // The empty file stays behind to hold the name, and the path is opened again later for
      // writing.
      return path;
    }
    if (errno != EEXIST) {
      return status::Fail("cannot create a file in the temporary directory " + dir.string() + ": " +
                          syserror::Explain(errno));
    }
  }
  return status::Fail("cannot create a file in the temporary directory " + dir.string());
}

// A new directory (mkdtemp) with "preview" and "slice" inside.
status::Result<std::string> workingDir() {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  const std::string pattern = (tmp / "uvjXXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in a null
  // byte.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (ec || ::mkdtemp(name.data()) == nullptr) {
    return status::Fail("cannot create a working directory in the temporary directory " +
                        tmp.string() + ": " + syserror::Explain(errno));
  }
  const std::string dir = name.data();
  for (const char* sub : {"/preview", "/slice"}) {
    if (::mkdir((dir + sub).c_str(), 0755) != 0) {
      // The reason is taken before the clean-up, since rmdir may overwrite errno. Removing
      // "preview" simply fails if it was the one that could not be made.
      const std::string why = syserror::Explain(errno);
      ::rmdir((dir + "/preview").c_str());
      ::rmdir(dir.c_str());
      return status::Fail("cannot create a working directory in the temporary directory " +
                          tmp.string() + ": " + why);
    }
  }
  return dir;
}

// Copies a plate file into the working directory; the message names the plate's file only.
status::Result<> copyFile(const std::string& from, const std::string& to, const std::string& what) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return status::Fail(what + " " + from + " cannot be read: " + syserror::Explain(ec));
  return {};
}

// O_EXCL makes this fail if the tree already has a config.json, so it can run once per working
// directory.
status::Result<> writeConfig(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0)
    return status::Fail("cannot write the conversion's description: " + syserror::Explain(errno));
  size_t done = 0;
  // write may accept only part of the text, so the loop goes on from where it stopped. An
  // interrupted call is repeated, and any other failure leaves done short, which the comparison
  // after the loop reports.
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
status::Result<> pack(const std::string& dir, const std::string& target, const Created& created) {
  std::vector<std::pair<std::string, std::string>> entries;  // name, file
  std::error_code ec;
  // The error_code forms are used so that a directory that cannot be read ends the walk instead of
  // throwing. The error is then reported after the loop.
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
  if (ec)
    return status::Fail("cannot read the conversion's working directory: " + syserror::Explain(ec));
  // A directory walk has no fixed order. Sorting puts config.json first, then the previews, then
  // the slices, whose zero-padded names sort in layer order.
  std::ranges::sort(entries);
  auto file = binary::OutFile::Create(target, created);
  if (!file) return std::unexpected(file.error());
  binary::ZipOut zip(**file, 0);
  for (const auto& [name, path] : entries) {
    // One file at a time is held in memory.
    auto bytes = outfile::ReadWhole(path);
    if (!bytes) return status::Fail("cannot read the conversion's copy of " + name);
    STATUS_RETURN_IF_ERROR(zip.Add(name, *bytes));
  }
  STATUS_RETURN_IF_ERROR(zip.Finish());
  // Commit is reached only when every entry and the archive's ending have been written.
  return (*file)->Commit();
}

printjob::Exposure exposure(const profile::Struct& p, const estimate::Motion& m,
                            float layerHeight) {
  printjob::Exposure e;
  e.LightOnTime = float(m.Exposure);
  e.LightOffTime = p.WaitBeforePrint;
  // Zero means that no power was chosen; the chitu writer, for one, stores it as 255.
  e.LightPWM = 0;
  // A profile without a lift still gets one of a single layer height, and the retract height below
  // follows it.
  e.LiftHeight = m.Lift > 0 ? float(m.Lift) : layerHeight;
  e.LiftSpeed = float(m.LiftSpeed);
  e.RetractHeight = e.LiftHeight;
  e.RetractSpeed = float(m.RetractSpeed);
  return e;
}

// Removes a conversion's intermediate archive and working directory when it ends: both were
// made by this conversion (exclusively and by mkdtemp), so nothing else is touched.
struct Intermediate {
  // Errors in the destructor are ignored, so a failed removal neither throws nor changes the
  // conversion's result. An empty path means there is nothing to remove.
  UVJArchive uvj;
  ~Intermediate() {
    std::error_code ignored;
    if (!uvj.path.empty()) fs::remove(uvj.path, ignored);
    if (!uvj.workDir.empty()) fs::remove_all(uvj.workDir, ignored);
  }
};

// A message in the plate's terms: the intermediate archive and the converted file's temporary
// names are internal, so they are left out or named for what they are.
status::Error forPlate(const plate::PlateStruct& plate, const status::Error& e,
                       const std::string& uvj, const std::string& output) {
  std::string text = e.message();
  auto drop = [&](const std::string& name, const std::string& instead) {
    // An empty name would be found at position 0 forever and the second loop would not end.
    // ConvertPlate passes one when the build failed and it has no archive name.
    if (name.empty()) return;
    // The prefix form goes first: "/tmp/42.uvj: bad entry" becomes "bad entry". In the other order
    // it would read "the intermediate archive: bad entry".
    for (size_t at; (at = text.find(name + ": ")) != std::string::npos;)
      text.erase(at, name.size() + 2);
    for (size_t at; (at = text.find(name)) != std::string::npos;)
      text.replace(at, name.size(), instead);
  };
  drop(uvj, "the intermediate archive");
  drop(output, "the converted file");
  return status::Error("plate " + plate.Dir() + ": " + text);
}

}  // namespace

status::Result<printjob::Job> UVJJob(const plate::PlateStruct& plate,
                                     const format::Options& options,
                                     const profile::Struct& profile) {
  printjob::Job j;
  j.Width = std::max<int64_t>(options.PWidth, 0);
  j.Height = std::max<int64_t>(options.PHeight, 0);
  // The screen's physical size: every format derives its pixel pitch, bed size and resin volume
  // from it. Rotating by a quarter turn puts the model's Y pitch along the screen's X.
  double pitchX = options.XPixelSize > 0 ? options.XPixelSize : options.XRes / 1000;
  double pitchY = options.YPixelSize > 0 ? options.YPixelSize : options.YRes / 1000;
  // With pitches of 0.05 in X and 0.04 in Y, a quarter turn makes a screen 1440 pixels wide
  // measure 1440 × 0.04 = 57.6 instead of 72.
  if (options.ImageRotate == 1 || options.ImageRotate == 3) std::swap(pitchX, pitchY);
  j.ScreenX = float(double(j.Width) * pitchX);
  j.ScreenY = float(double(j.Height) * pitchY);
  // A Depth of 50 gives a layer height of 0.05.
  j.LayerHeight = 0.001f * profile.Depth;
  j.Normal = exposure(profile, estimate::Normal(profile), j.LayerHeight);
  j.Bottom = exposure(profile, estimate::Bottom(profile), j.LayerHeight);
  j.BottomCount = profile.SupportLayerNumber;
  j.Transition = 1;
  const int64_t count = std::max<int64_t>(plate.LayersCount, 0);
  // An empty array means equal layers. Otherwise the loop below indexes it by layer, so it must
  // hold exactly one value for each.
  if (!plate.DynamicThickness.empty() && int64_t(plate.DynamicThickness.size()) != count) {
    return status::Fail("DynamicThickness array length doesn't match layers count");
  }
  for (int64_t i = 0; i < count; ++i) {
    // The height is multiplied out rather than added up, so rounding errors do not pile up over
    // many layers. A DynamicThickness value is taken as the layer's Z as it stands.
    const float z = plate.DynamicThickness.empty() ? float(i + 1) * j.LayerHeight
                                                   : plate.DynamicThickness[size_t(i)];
    // The transition layer also gets the bottom exposure: with a BottomCount of 4, the first 5
    // layers have it.
    j.Layers.push_back({z, i < j.BottomCount + j.Transition ? j.Bottom : j.Normal});
  }
  return j;
}

Estimates EstimatesOf(const plate::PlateStruct& plate, const format::Options& options,
                      const profile::Struct& profile) {
  // LoadFillAreas is called on a copy because the caller's plate is const.
  plate::PlateStruct p = plate;
  p.LoadFillAreas();
  // Time and resin are both worked out from this one list, so they describe the same layers.
  const std::vector<double> thick =
      estimate::Thicknesses(p.DynamicThickness, options.Thickness, p.LayersCount);
  return {estimate::PrintSeconds(profile, thick), estimate::ResinMl(p, thick)};
}

namespace {

// Fills dir and packs it. On failure it removes only the archive it made; dir is left to BuildUVJ,
// so the early returns here need no clean-up of their own.
status::Result<UVJArchive> buildIn(const std::string& dir, const plate::PlateStruct& plate,
                                   const format::Options& options, const profile::Struct& profile,
                                   const Created& created) {
  const std::string src = plate.Dir();
  // SVG and SLC jobs have no 3-D preview: the archive then has none, and every writer draws
  // its previews black.
  std::error_code ec;
  if (fs::exists(src + "/3d.png", ec)) {
    STATUS_RETURN_IF_ERROR(copyFile(src + "/3d.png", dir + "/preview/huge.png", "the preview"));
    STATUS_RETURN_IF_ERROR(copyFile(src + "/3d.png", dir + "/preview/tiny.png", "the preview"));
  }
  // The plate counts its images from 1 and the archive from 0: 12.png becomes slice/00000011.png.
  for (int64_t n = 1; n <= plate.LayersCount; ++n) {
    mlog::Add("Exporter", mlog::Notice, "Mediating layer", n);
    // 32 bytes are enough even for a 19-digit index: 7 + 19 + 4 characters and the null byte make
    // 31.
    char name[32];
    std::snprintf(name, sizeof name, "/slice/%08lld.png", static_cast<long long>(n - 1));
    STATUS_RETURN_IF_ERROR(copyFile(src + "/" + std::to_string(n) + ".png", dir + name,
                                    "Layer " + std::to_string(n) + ": the image"));
  }
  auto j = UVJJob(plate, options, profile);
  if (!j) return std::unexpected(j.error());
  auto config = pngzip::UVJConfig(*j);
  if (!config) return std::unexpected(config.error());
  STATUS_RETURN_IF_ERROR(writeConfig(dir + "/config.json", *config));
  // The archive is made beside the working directory, not in it, where pack would come across it
  // and reject the tree.
  auto target = tempFile(".uvj");
  if (!target) return std::unexpected(target.error());
  // The path is reported before packing starts, so the caller knows of it while it is still being
  // filled.
  if (created) created(*target);
  if (auto r = pack(dir, *target, created); !r) {
    std::error_code ignored;
    fs::remove(*target, ignored);
    return std::unexpected(r.error());
  }
  return UVJArchive{*target, dir};
}

}  // namespace

status::Result<UVJArchive> BuildUVJ(const plate::PlateStruct& plate, const format::Options& options,
                                    const profile::Struct& profile, const Created& created) {
  auto dir = workingDir();
  if (!dir) return std::unexpected(dir.error());
  if (created) created(*dir);
  auto built = buildIn(*dir, plate, options, profile, created);
  // The tree is this conversion's own (mkdtemp), so removing it touches nothing else.
  if (!built) {
    std::error_code ignored;
    fs::remove_all(*dir, ignored);
  }
  return built;
}

status::Result<> ConvertPlate(const plate::PlateStruct& plate, const format::Options& options,
                              const profile::Struct& profile, const std::string& output,
                              printjob::WriteOptions write, const Created& created) {
  // Checked before any temporary file exists, so there is nothing to undo.
  if (plate.LayersCount < 1) {
    return status::Fail("plate " + plate.Dir() + ": it has no layers; slice the model again");
  }
  auto built = BuildUVJ(plate, options, profile, created);
  if (!built) return std::unexpected(forPlate(plate, built.error(), "", output));
  // From here every return removes the archive and the tree. The source is declared later and so
  // destroyed earlier, which means it is closed before its file goes.
  const Intermediate intermediate{*built};
  const std::string& uvj = intermediate.uvj.path;
  mlog::Add("Exporter", mlog::Warning, "Start converting format");
  auto source = formats::Open(uvj);
  if (!source) return std::unexpected(forPlate(plate, source.error(), uvj, output));
  // The formats store the slicer's own estimates, the figures vatslice prints.
  printjob::Job job = (*source)->Header();
  const Estimates estimates = EstimatesOf(plate, options, profile);
  job.PrintTime = float(estimates.PrintSeconds);
  job.Volume = float(estimates.ResinMl);
  // The layers still come from the source, which must outlive this wrapper; only the header is
  // replaced.
  const printjob::Retitled titled(**source, std::move(job));
  if (created) {
    // The earlier callback is copied into the new one before it is overwritten, so both are
    // called. Capturing created by reference is enough, since it outlasts the Write call below.
    write.Created = [inner = write.Created, &created](const std::string& path) {
      if (inner) inner(path);
      created(path);
    };
  }
  // A partly written output is not removed here. It belongs to the caller, and ConvertTo deletes
  // its own.
  if (auto r = formats::Write(titled, output, write); !r) {
    return std::unexpected(forPlate(plate, r.error(), uvj, output));
  }
  return {};
}

status::Result<std::string> ConvertTo(const plate::PlateStruct& plate,
                                      const format::Options& options,
                                      const profile::Struct& profile, const std::string& format,
                                      const Created& created) {
  if (!formats::Known(format)) return status::Fail("file type/format suffix is not valid");
  mlog::Add("Exporter", mlog::Warning, "Start mediating format");
  // ConvertPlate is given only this path and no format, so the suffix is what carries the choice
  // on to formats::Write.
  auto out = tempFile("." + format);
  if (!out) return std::unexpected(out.error());
  if (created) created(*out);
  if (auto r = ConvertPlate(plate, options, profile, *out, {}, created); !r) {
    // Made exclusively above, so it is this conversion's own.
    std::error_code ignored;
    fs::remove(*out, ignored);
    return std::unexpected(r.error());
  }
  // The finished file now belongs to the caller, who has to move or remove it.
  return *out;
}

}  // namespace exporter
