#include "netlib/wire.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSet>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace netlib {

namespace {

QString tr(const char* text) { return QCoreApplication::translate("Netlib", text); }

}  // namespace

QByteArray FormBody(const FormFields& fields) {
  // QUrlQuery would leave "+" as it is, which form decoders read as a space.
  QByteArray body;
  for (const auto& [name, value] : fields) {
    if (!body.isEmpty()) body += '&';
    body += QUrl::toPercentEncoding(name, "/:") + '=' + QUrl::toPercentEncoding(value, "/:");
  }
  return body;
}

QString PathSegment(const QString& text) {
  return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

QString ReplyErrorText(QNetworkReply* reply) {
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status >= 400) {
    const QString message =
        QJsonDocument::fromJson(reply->readAll()).object().value("message").toString();
    const QString what = QString::number(status) + (message.isEmpty() ? "" : " " + message);
    if (status == 501) {
      return tr("The agent cannot do this yet (status %1); update the agent.").arg(what);
    }
    // The standard texts say nothing the status does not; anything else is the agent naming
    // what was wrong (a printer that cannot be reached, a profile it does not have, …).
    static const QStringList standard{"Bad Request", "Forbidden", "Not Found", "Method Not Allowed",
                                      "Internal Server Error"};
    if (!message.trimmed().isEmpty() && !standard.contains(message)) return message;
    return tr("The agent could not do this (status %1); its output says why.").arg(what);
  }
  switch (reply->error()) {
    case QNetworkReply::ConnectionRefusedError:
      return tr("The agent is not running (connection refused); restart the application.");
    case QNetworkReply::RemoteHostClosedError:
      return tr("The agent closed the connection without answering; it may have stopped.");
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
      return tr("The agent did not answer in time; try again.");
    default:
      return tr("The agent could not be reached (network error %1); check that it is running.")
          .arg(int(reply->error()));
  }
}

Progress SliceProgress(const QString& percentage, const QString& plateDir) {
  bool ok = false;
  const float p = percentage.toFloat(&ok);
  if (!ok || std::isnan(p)) return Progress::Unreadable;
  // Fuzzy equality with 100, as single-precision comparison defines it.
  if (std::fabs(p - 100.0f) * 100000.0f <= std::min(std::fabs(p), 100.0f)) {
    return Progress::Complete;
  }
  if (p > 75.0f && QFileInfo(plateDir + "/plate.json").isFile()) return Progress::Complete;
  return Progress::Running;
}

namespace {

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
    default:
      return tr("the system refused it (error %1)").arg(err);
  }
}

status::Result<> Refuse(const QString& why) { return status::Fail(why.toStdString()); }

// "a folder", "a device", …: what stands at a path where a file was expected.
QString KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return tr("a folder");
  if (S_ISCHR(mode) || S_ISBLK(mode)) return tr("a device");
  if (S_ISFIFO(mode)) return tr("a pipe");
  if (S_ISSOCK(mode)) return tr("a socket");
  return tr("not a regular file");
}

// Copies the open file `in` to a new file beside `target`, created exclusively (with the mode
// `mode`), and renames it over `target` once complete. On failure only the new file is removed.
status::Result<> CopyBeside(int in, const QString& target, mode_t mode) {
  QString temp;
  int out = -1;
  for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
    temp = target + QStringLiteral(".partial-%1")
                        .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    out =
        ::open(QFile::encodeName(temp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out < 0 && errno != EEXIST) {
      return Refuse(tr("cannot write %1: %2").arg(target, Explain(errno)));
    }
  }
  if (out < 0) return Refuse(tr("cannot write %1: too many files of that name").arg(target));
  (void)::fchmod(out, mode);  // the mode asked for, whatever the file-creation mask
  const QByteArray tempName = QFile::encodeName(temp);
  auto fail = [&](int err) {
    ::close(out);
    ::unlink(tempName.constData());
    return Refuse(tr("cannot write %1: %2").arg(target, Explain(err)));
  };
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno);
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buffer.data() + done, size_t(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return fail(errno);
      done += put;
    }
  }
  if (::fsync(out) != 0) return fail(errno);
  if (::close(out) != 0) {
    const int err = errno;
    ::unlink(tempName.constData());
    return Refuse(tr("cannot write %1: %2").arg(target, Explain(err)));
  }
  if (::rename(tempName.constData(), QFile::encodeName(target).constData()) != 0) {
    const int err = errno;
    ::unlink(tempName.constData());
    return Refuse(tr("cannot write %1: %2").arg(target, Explain(err)));
  }
  return {};
}

}  // namespace

status::Result<> MoveOrCopy(const QString& source, const QString& destination) {
  if (destination.isEmpty()) return Refuse(tr("no place on this computer was chosen for it"));
  QString target = destination;
  const QByteArray name = QFile::encodeName(destination);
  struct stat at {};
  const bool exists = ::lstat(name.constData(), &at) == 0;
  if (exists && S_ISLNK(at.st_mode)) {
    // The user picked the link's name: the file it stands for is the one to replace.
    char resolved[PATH_MAX];
    if (::realpath(name.constData(), resolved) == nullptr || ::stat(resolved, &at) != 0) {
      return Refuse(tr("%1 is a link to nothing; choose another name").arg(destination));
    }
    target = QFile::decodeName(resolved);
  }
  if (exists && !S_ISREG(at.st_mode)) {
    return Refuse(
        tr("%1 is %2, not a file; choose another name").arg(destination, KindOf(at.st_mode)));
  }
  // O_NOFOLLOW and the type check: only a file of the agent's is moved or read.
  const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat from {};
  if (in < 0 || ::fstat(in, &from) != 0 || !S_ISREG(from.st_mode)) {
    if (in >= 0) ::close(in);
    return Refuse(tr("the agent's file %1 is missing").arg(source));
  }
  // rename(2) replaces an existing destination file in one step, so that file survives any
  // failure; Qt's rename refuses to replace.
  if (::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) == 0) {
    ::close(in);
    return {};
  }
  // Another file system, most likely: copy, and replace the destination only when complete. A
  // replaced file keeps its permissions; a new one gets the usual ones.
  mode_t mode = 0666;
  if (exists) {
    mode = at.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  auto copied = CopyBeside(in, target, mode);
  ::close(in);
  return copied;
}

namespace {

// The inodes of TCP sockets listening on `port`, from /proc/net/tcp and tcp6; nothing when
// neither can be read.
std::optional<QSet<QByteArray>> ListeningInodes(int port) {
  bool read = false;
  QSet<QByteArray> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    QFile file(QString::fromLatin1(table));
    if (!file.open(QIODevice::ReadOnly)) continue;
    read = true;
    // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode …", the local
    // address as hex "ADDRESS:PORT", state 0A = listening.
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (int i = 1; i < lines.size(); ++i) {
      const QList<QByteArray> f = lines[i].simplified().split(' ');
      if (f.size() < 10 || f[3] != "0A") continue;
      bool ok = false;
      if (f[1].mid(f[1].lastIndexOf(':') + 1).toInt(&ok, 16) == port && ok) inodes.insert(f[9]);
    }
  }
  if (!read) return std::nullopt;
  return inodes;
}

}  // namespace

std::optional<bool> ListensOn(qint64 pid, int port) {
  const auto inodes = ListeningInodes(port);
  if (!inodes) return std::nullopt;
  if (inodes->isEmpty()) return false;
  const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
  for (const QString& fd : QDir(fds).entryList(QDir::Files | QDir::System)) {
    char link[64];
    const ssize_t n =
        ::readlink(QFile::encodeName(fds + "/" + fd).constData(), link, sizeof link - 1);
    if (n <= 0) continue;
    const QByteArray text(link, int(n));  // "socket:[12345]"
    if (text.startsWith("socket:[") && inodes->contains(text.mid(8).chopped(1))) return true;
  }
  return false;
}

std::optional<bool> PortListened(int port) {
  const auto inodes = ListeningInodes(port);
  if (!inodes) return std::nullopt;
  return !inodes->isEmpty();
}

}  // namespace netlib
