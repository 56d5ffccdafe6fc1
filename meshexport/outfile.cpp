/*
 * Replaces a file in one step: the data goes into a newly created file in the target's own folder,
 * and a rename moves it over the target once it is written out. After open() succeeds, the caller
 * writes through the QFile it passed in and then calls commit() or discard(). file_ is set only
 * between that open() and the closing call, which is how the destructor knows that something is
 * left to remove. The caller's QFile must therefore live until then.
 */
#include "meshexport/outfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace meshexport {

namespace {

QString tr(const char* text) { return QCoreApplication::translate("Exportlib", text); }

// What a failed file operation means for the user.
QString Explain(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return tr("the disk is full");
    case EACCES:
    case EPERM:
      return tr("you may not write in that folder");
    case EROFS:
      return tr("that disk is read-only");
    case ENOENT:
    case ENOTDIR:
      return tr("the folder does not exist");
    case EFBIG:
      return tr("the file would be larger than this disk allows");
    default:
      return tr("the system refused it (error %1)").arg(err);
  }
}

// "a folder", "a device", …: what stands at a path where a file was expected.
QString KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return tr("a folder");
  if (S_ISCHR(mode) || S_ISBLK(mode)) return tr("a device");
  if (S_ISFIFO(mode)) return tr("a pipe");
  if (S_ISSOCK(mode)) return tr("a socket");
  return tr("not a regular file");
}

}  // namespace

OutFile::~OutFile() {
  if (file_ != nullptr) discard(*file_);
}

bool OutFile::open(const QString& path, QFile& file) {
  if (file_ != nullptr) discard(*file_);
  target_ = path;
  why_.clear();
  const QByteArray name = QFile::encodeName(path);
  struct stat at {};
  // lstat looks at the name itself, so a link is seen as a link. Any failure counts as nothing
  // there; a missing folder is then reported by the creation below.
  bool exists = ::lstat(name.constData(), &at) == 0;
  if (exists && S_ISLNK(at.st_mode)) {
    // The user picked the link's name: the file it stands for is the one to replace.
    char resolved[PATH_MAX];
    // stat refills `at` from the resolved file, so the type check and the permissions below
    // concern the file being replaced, and a link to a folder is refused too.
    if (::realpath(name.constData(), resolved) == nullptr || ::stat(resolved, &at) != 0) {
      why_ = tr("%1 is a link to nothing; choose another name").arg(path);
      return false;
    }
    target_ = QFile::decodeName(resolved);
  }
  if (exists && !S_ISREG(at.st_mode)) {
    why_ = tr("%1 is %2, not a file; choose another name").arg(path, KindOf(at.st_mode));
    return false;
  }
  // O_EXCL: the new name is never a file that was there before; a taken name is tried anew.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Eight hex digits, zero-padded: a random 42 turns a.stl into a.stl.partial-0000002a.
    temp_ = target_ + QStringLiteral(".partial-%1")
                          .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    const int fd =
        ::open(QFile::encodeName(temp_).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      why_ = tr("cannot create %1: %2").arg(target_, Explain(errno));
      temp_.clear();
      return false;
    }
    // A replaced file keeps its permissions.
    if (exists) (void)::fchmod(fd, at.st_mode & 07777);
    // On success closing `file` also closes fd; on failure fd is still ours to close.
    if (!file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
      ::close(fd);
      ::unlink(QFile::encodeName(temp_).constData());
      why_ = tr("cannot create %1").arg(target_);
      temp_.clear();
      return false;
    }
    file_ = &file;
    return true;
  }
  why_ = tr("cannot create %1: too many files of that name are being written").arg(target_);
  temp_.clear();
  return false;
}

bool OutFile::commit(QFile& file) {
  file_ = nullptr;
  const bool written = file.flush();
  // Saved at once, because close() and unlink() may overwrite errno.
  const int flushErr = errno;
  file.close();
  const QByteArray temp = QFile::encodeName(temp_);
  if (!written) {
    ::unlink(temp.constData());
    why_ = tr("cannot write %1: %2").arg(target_, Explain(flushErr));
    return false;
  }
  // Within one folder rename swaps the name atomically: other programs find either the old file or
  // the complete new one.
  if (::rename(temp.constData(), QFile::encodeName(target_).constData()) != 0) {
    const int err = errno;
    ::unlink(temp.constData());
    why_ = tr("cannot put the file in place of %1: %2").arg(target_, Explain(err));
    return false;
  }
  temp_.clear();
  return true;
}

void OutFile::discard(QFile& file) {
  file_ = nullptr;
  file.close();
  // temp_ is empty after a successful commit() or a failed open(), so nothing is unlinked then.
  if (!temp_.isEmpty()) ::unlink(QFile::encodeName(temp_).constData());
  temp_.clear();
}

}  // namespace meshexport
