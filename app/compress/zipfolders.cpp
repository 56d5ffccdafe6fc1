/*
 * Packs files and directory trees into one ZIP archive. ZipFoldersWith truncates the target, opens
 * it with libzip, and sends each source to a single Packer, which adds entries and sets their
 * method, time and mode. libzip reads the queued sources when the archive is closed, so the source
 * files must stay in place until then. With several sources, entries are named below each source's
 * base name; with one, files are stored under their bare names. Folder packs one source into a new
 * temporary file.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/compress/compress.hpp"
#include "app/compress/deflated.hpp"
#include "app/compress/zip_util.hpp"
#include "app/syserror/syserror.hpp"

namespace compress {

namespace {

using detail::ZipErrorText;

// Trailing slashes go first, so "plates/one/" gives "one" rather than an empty name. A lone "/" is
// left by the loop and gives "".
std::string BaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The comparison is case-sensitive and looks from the last dot on: "a.b.zip" is skipped,
// "a.zip.png" is not.
bool Skipped(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view ext = std::string_view(name).substr(dot);
  return ext == ".zip" || ext == ".lumenvat";
}

// Device and inode together identify a file whatever path led to it, so links and relative paths
// compare correctly.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Archives this program writes or has left: the target being written (and libzip's working copy
// beside it, "<target>.XXXXXX"), and the "prepared…" and "export…" files of the temporary
// directory. Packing them would nest every earlier archive in the next one.
class OwnArchives {
 public:
  // The target must exist by now for its identity to be known; ZipFoldersWith creates it
  // beforehand. If either stat fails, the matching check in Contains is turned off.
  explicit OwnArchives(const std::string& target) {
    have_target_ = ::stat(target.c_str(), &target_) == 0;
    have_tmp_ = ::stat(detail::TempDirectory().c_str(), &tmp_) == 0;
  }
  bool Contains(const struct stat& dir, const std::string& name, const struct stat& file) const {
    if (have_target_ && SameFile(file, target_)) return true;
    // The name prefixes count only for files directly inside the temporary directory. A file
    // called "export1.png" in some other folder is packed.
    if (!have_tmp_ || !SameFile(dir, tmp_)) return false;
    return name.starts_with("prepared") || name.starts_with("export");
  }

 private:
  struct stat target_ {};
  struct stat tmp_ {};
  bool have_target_ = false, have_tmp_ = false;
};

// Adds entries to an archive it does not own: the caller opens it and closes or discards it. The
// entry counter tells the caller whether anything was added at all.
class Packer {
 public:
  Packer(zip_t* archive, bool several, detail::Engine engine, int level, const OwnArchives& own)
      : archive_(archive), several_(several), engine_(engine), level_(level), own_(own) {}

  size_t entries() const { return entries_; }

  status::Result<> AddFile(const std::string& path, const std::string& name,
                           const struct stat& st) {
    zip_source_t* src = nullptr;
    if (engine_ == detail::Engine::Isal) {
      src = detail::DeflatedFileSource(archive_, path, level_);
      if (src == nullptr) return status::Fail(path + ": " + ZipErrorText(archive_));
    } else {
      // This source is created apart from the archive, so its error is reported in a record of its
      // own that has to be released.
      zip_error_t error;
      zip_error_init(&error);
      // Start 0 and length 0 ask for the whole file.
      src = zip_source_file_create(path.c_str(), 0, 0, &error);
      if (src == nullptr) {
        std::string text = ZipErrorText(&error);
        zip_error_fini(&error);
        return status::Fail(path + ": " + text);
      }
    }
    // With ZIP_FL_OVERWRITE a later file of the same name replaces the earlier entry instead of
    // failing. On success the archive takes over src; on failure it stays ours and must be freed.
    const zip_int64_t index = zip_file_add(archive_, name.c_str(), src, ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(src);
      return status::Fail(name + ": " + ZipErrorText(archive_));
    }
    ++entries_;
    return Describe(index, name, st,
                    engine_ == detail::Engine::Store ? ZIP_CM_STORE : ZIP_CM_DEFLATE);
  }

  status::Result<> AddDir(const std::string& name, const struct stat& st) {
    const zip_int64_t index = zip_dir_add(archive_, name.c_str(), 0);
    if (index < 0) return status::Fail(name + ": " + ZipErrorText(archive_));
    ++entries_;
    return Describe(index, name, st, ZIP_CM_STORE);
  }

  // Walks `dir` in lexical order; `prefix` is the directory source's base name and `rel` the
  // path below it ("" for the source itself).
  status::Result<> Walk(const std::string& dir, const std::string& prefix, const std::string& rel,
                        const struct stat& st) {
    // The directory entry goes in before its contents, its name ending in a slash. With a single
    // source no directory entries are written.
    if (several_) STATUS_RETURN_IF_ERROR(AddDir(Join(prefix, rel) + "/", st));
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return status::Fail("open " + dir + ": " + syserror::Explain(errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared first and saved before closedir.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return status::Fail("readdir " + dir + ": " + syserror::Explain(err));
    // readdir promises no order, so sorting makes the entry order repeatable. It compares bytes:
    // "10.png" comes before "2.png".
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      const std::string path = dir + "/" + n;
      const std::string child_rel = rel.empty() ? n : rel + "/" + n;
      struct stat cst;
      // lstat does not follow links, so a symbolic link is neither a directory nor a regular file
      // below and is left out. This also keeps the recursion free of link cycles.
      if (::lstat(path.c_str(), &cst) != 0) {
        return status::Fail("lstat " + path + ": " + syserror::Explain(errno));
      }
      if (S_ISDIR(cst.st_mode)) {
        STATUS_RETURN_IF_ERROR(Walk(path, prefix, child_rel, cst));
      } else if (S_ISREG(cst.st_mode) && !Skipped(n) && !own_.Contains(st, n, cst)) {
        // For source "plates/one" and file "a/1.png" the entry is "one/a/1.png" among several
        // sources and "1.png" when it is the only one.
        STATUS_RETURN_IF_ERROR(AddFile(path, several_ ? Join(prefix, child_rel) : n, cst));
      }
    }
    return {};
  }

 private:
  static std::string Join(const std::string& prefix, const std::string& rel) {
    return rel.empty() ? prefix : prefix + "/" + rel;
  }

  status::Result<> Describe(zip_int64_t index, const std::string& name, const struct stat& st,
                            zip_int32_t method) {
    const zip_uint64_t i = static_cast<zip_uint64_t>(index);
    // libzip's level applies only when it compresses itself; ISA-L entries arrive deflated.
    const zip_uint32_t level =
        engine_ == detail::Engine::Zlib ? static_cast<zip_uint32_t>(level_) : 0;
    // The mode goes into the upper 16 bits, where Extract in unzip.cpp looks for it: 0100644
    // becomes 0x81A40000. The file type bits are kept, so directories stay recognisable.
    if (zip_set_file_compression(archive_, i, method, level) != 0 ||
        zip_file_set_mtime(archive_, i, st.st_mtime, 0) != 0 ||
        zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(st.st_mode & 0177777) << 16) !=
            0) {
      return status::Fail(name + ": " + ZipErrorText(archive_));
    }
    return {};
  }

  zip_t* archive_;
  bool several_;
  detail::Engine engine_;
  int level_;
  // A reference, so the OwnArchives object must outlive the packer.
  const OwnArchives& own_;
  size_t entries_ = 0;
};

}  // namespace

status::Result<> ZipFolders(const std::vector<std::string>& sources, const std::string& target) {
  return detail::ZipFoldersWith(sources, target, detail::kFolderEngine,
                                detail::kFolderDeflateLevel);
}

status::Result<> detail::ZipFoldersWith(const std::vector<std::string>& sources,
                                        const std::string& target, Engine engine, int level) {
  // Gives a plain "open" error for an unwritable target before libzip is involved, and makes sure
  // the file exists when OwnArchives looks it up.
  STATUS_RETURN_IF_ERROR(detail::CreateTruncate(target));
  int code = 0;
  zip_t* archive = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) return status::Fail(target + ": " + ZipErrorText(code));

  const OwnArchives own(target);
  Packer packer(archive, sources.size() > 1, engine, level, own);
  status::Result<> first;
  for (const std::string& source : sources) {
    struct stat st;
    // A source that cannot be examined is passed over without an error. stat follows links, so a
    // source may itself be a link to a directory.
    if (::stat(source.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      first = packer.Walk(source, BaseName(source), "", st);
    } else if (S_ISREG(st.st_mode) && !Skipped(BaseName(source))) {
      first = packer.AddFile(source, BaseName(source), st);
    }
    if (!first) break;
  }
  // Runs after a failed source too, because a successful close also frees the archive. If closing
  // fails the archive is still allocated: its error text is read first, then it is discarded. An
  // earlier error is kept over one from here.
  if (zip_close(archive) != 0) {
    std::string text = ZipErrorText(archive);
    zip_discard(archive);
    if (first) first = status::Fail(target + ": " + text);
  } else if (packer.entries() == 0) {
    auto r = detail::WriteEmptyArchive(target);
    if (first && !r) first = std::move(r);
  }
  return first;
}

// The naming callback learns the path before packing starts, so it is called even if packing then
// fails. The "prepared" prefix has to match the one OwnArchives tests for.
status::Result<std::string> Folder(const std::string& source,
                                   const std::function<void(const std::string& path)>& naming) {
  auto path = detail::TempFile("prepared");
  if (!path) return path;
  if (naming) naming(*path);
  if (auto r = ZipFolders({source}, *path); !r) {
    ::unlink(path->c_str());  // the caller gets no path to clean up
    return std::unexpected(std::move(r).error());
  }
  return path;
}

}  // namespace compress
