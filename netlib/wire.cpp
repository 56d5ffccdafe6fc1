#include "netlib/wire.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QSaveFile>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <cstdio>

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

status::Result<> MoveOrCopy(const QString& source, const QString& destination) {
  // rename(2) replaces an existing destination file in one step, so that file survives any
  // failure; Qt's rename refuses to replace.
  const QByteArray from = QFile::encodeName(source), to = QFile::encodeName(destination);
  if (std::rename(from.constData(), to.constData()) == 0) return {};
  // Another file system, most likely: copy, and replace the destination only when complete.
  QFile in(source);
  if (!in.open(QIODevice::ReadOnly)) return status::Fail("cannot read " + source.toStdString());
  QSaveFile out(destination);
  if (!out.open(QIODevice::WriteOnly)) {
    return status::Fail("cannot write " + destination.toStdString());
  }
  while (!in.atEnd()) {
    const QByteArray chunk = in.read(1 << 20);
    if (chunk.isEmpty() || out.write(chunk) != chunk.size()) {
      out.cancelWriting();
      return status::Fail("cannot copy to " + destination.toStdString());
    }
  }
  if (!out.commit()) return status::Fail("cannot write " + destination.toStdString());
  return {};
}

}  // namespace netlib
