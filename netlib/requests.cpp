// Netlib's operations: the request each sends to the agent and the handler of each reply.
// Every handler releases its reply once handled.
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtGlobal>

#include "netlib/netlib.hpp"
#include "netlib/wire.hpp"

namespace {

const char kJsonType[] = "application/json; charset=utf-8";
const char kFormType[] = "application/x-www-form-urlencoded; charset=utf-8";

// What discovery delivers when the agent cannot be asked: one printer entry naming the fact.
const char kNotDiscovered[] =
    R"({"printers_array":[{"name":"Not Discovered","ip":"Not Discovered",)"
    R"("port":"Not Discovered","profiles_array":[{"Title":"Not Discovered","ProfileID":0,)"
    R"("Depth":0}]}]})";

QString FolderFile(const QUrl& folder, const QString& file) {
  return folder.toLocalFile() + "/" + file;
}

QJsonObject BodyObject(QNetworkReply* reply) {
  return QJsonDocument::fromJson(reply->readAll()).object();
}

}  // namespace

QNetworkReply* Netlib::get(const QString& route) {
  sharedRequest.setUrl(QUrl(route));
  sharedRequest.setHeader(QNetworkRequest::ContentTypeHeader, kJsonType);
  return networkManager->get(sharedRequest);
}

QNetworkReply* Netlib::post(const QString& route, const QByteArray& form) {
  sharedRequest.setUrl(QUrl(route));
  sharedRequest.setHeader(QNetworkRequest::ContentTypeHeader, kFormType);
  return networkManager->post(sharedRequest, form);
}

void Netlib::agentDiscover() {
  QNetworkReply* reply =
      get(QStringLiteral("http://%1:%2/printer-details").arg(agentHost, agentPort));
  connect(reply, &QNetworkReply::finished, this, &Netlib::discoveryFinished);
  setDiscoveryInProgress(true);
}

void Netlib::discoveryFinished() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  const QByteArray body =
      reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray(kNotDiscovered);
  emit discoveryResultChanged(
      QJsonDocument::fromJson(body).object().value("printers_array").toArray());
  setDiscoveryInProgress(false);
  reply->deleteLater();
}

void Netlib::fetchProfiles(QString ip, QString port) {
  QNetworkReply* reply =
      get(QStringLiteral("http://%1:%2/printer-profiles/%3:%4")
              .arg(agentHost, agentPort, netlib::PathSegment(ip), netlib::PathSegment(port)));
  connect(reply, &QNetworkReply::finished, this, &Netlib::fetchProfilesFinished);
}

void Netlib::fetchProfilesFinished() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  if (reply->error() != QNetworkReply::NoError) {
    setFetchedProfiles(netlib::ReplyErrorText(reply));
  } else if (const QByteArray body = reply->readAll(); !QString::fromUtf8(body).isEmpty()) {
    setFetchedProfiles(QString::fromUtf8(body));
    emit fetchingResultChanged(QJsonDocument::fromJson(body).array());
  }
  reply->deleteLater();
}

bool Netlib::agentSlice(QUrl folder, QString exportName, QString lumenvatIP, QString lumenvatPort,
                        QString profileID, QString name) {
  const QByteArray form = netlib::FormBody({{"stl", FolderFile(folder, exportName)},
                                            {"printer", lumenvatIP + ":" + lumenvatPort},
                                            {"profile", profileID},
                                            {"name", name}});
  QNetworkReply* reply =
      post(QStringLiteral("http://%1:%2/slice/preview").arg(agentHost, agentPort), form);
  connect(reply, &QNetworkReply::finished, this, &Netlib::slicerFinished);
  ++pendingSliceRequests;
  setSlicingInProgress(true);
  return true;
}

bool Netlib::mutliItemSlice(QUrl folder, QList<QString> exportNames, QString lumenvatIP,
                            QString lumenvatPort, QList<QString> profileIDs, QString name) {
  if (exportNames.size() != profileIDs.size()) return false;
  netlib::FormFields fields{{"count", QString::number(exportNames.size())},
                            {"printer", lumenvatIP + ":" + lumenvatPort},
                            {"name", name}};
  for (int k = 1; k <= exportNames.size(); ++k) {
    fields.append({QStringLiteral("stls_%1").arg(k), FolderFile(folder, exportNames[k - 1])});
    fields.append({QStringLiteral("profiles_%1").arg(k), profileIDs[k - 1]});
  }
  QNetworkReply* reply =
      post(QStringLiteral("http://%1:%2/advanced-slice").arg(agentHost, agentPort),
           netlib::FormBody(fields));
  connect(reply, &QNetworkReply::finished, this, &Netlib::slicerFinished);
  ++pendingSliceRequests;
  setSlicingInProgress(true);
  return true;
}

void Netlib::slicerFinished() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  if (pendingSliceRequests > 0) --pendingSliceRequests;
  if (reply->error() != QNetworkReply::NoError) {
    setSlicingInProgress(false);
    setSlicingDone(false);
  } else {
    setPathOfLayerImages(BodyObject(reply).value("path").toString());
  }
  reply->deleteLater();
}

bool Netlib::agentSliceSend(QString lumenvatIP, QString lumenvatPort, QString profileID,
                            QString jobName, QString pathOfLayers) {
  const QByteArray form = netlib::FormBody({{"printer", lumenvatIP + ":" + lumenvatPort},
                                            {"profile", profileID},
                                            {"name", jobName},
                                            {"path", pathOfLayers}});
  QNetworkReply* reply =
      post(QStringLiteral("http://%1:%2/slice/send").arg(agentHost, agentPort), form);
  connect(reply, &QNetworkReply::finished, this, &Netlib::sliceSendFinished);
  setSliceSendInProgress(true);
  return true;
}

void Netlib::sliceSendFinished() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  setSliceSendInProgress(false);
  reply->deleteLater();
}

bool Netlib::agentSliceDownload(QString pathOfLayers) {
  QNetworkReply* reply =
      post(QStringLiteral("http://%1:%2/slice/download").arg(agentHost, agentPort),
           netlib::FormBody({{"path", pathOfLayers}}));
  connect(reply, &QNetworkReply::finished, this, &Netlib::sliceDownloadFinished);
  setSliceDownloadInProgress(true);
  return true;
}

void Netlib::sliceDownloadFinished() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  if (reply->error() == QNetworkReply::NoError) {
    const QJsonObject answer = BodyObject(reply);
    // No reply property belongs to downloads: a file that cannot be placed is only logged.
    if (answer.contains("file"))
      moveToChosenFile(answer.value("file").toString(), m_sliceDownloadFileUrl);
  }
  setSliceDownloadInProgress(false);
  reply->deleteLater();
}

bool Netlib::agentExportVectorFormat(QString thickness, QUrl tempFolder, QString tempFileSTL,
                                     QUrl exportPathName) {
  const QByteArray form = netlib::FormBody({{"thickness", thickness},
                                            {"file", FolderFile(tempFolder, tempFileSTL)},
                                            {"export", exportPathName.toLocalFile()}});
  QNetworkReply* reply =
      post(QStringLiteral("http://%1:%2/slice/save/nslice").arg(agentHost, agentPort), form);
  connect(reply, &QNetworkReply::finished, this, &Netlib::exportVectorFinish);
  setExportVectorInProgress(true);
  return true;
}

void Netlib::exportVectorFinish() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  setExportVectorInProgress(false);
  setExportVectorReply(reply->error() != QNetworkReply::NoError
                           ? netlib::ReplyErrorText(reply)
                           : QString::fromUtf8(reply->readAll()));
  reply->deleteLater();
}

bool Netlib::agentExportIndustryFormat(QString suffix, QUrl exportPathName) {
  setExportIndustryFormatsPathUrl(exportPathName);
  QNetworkReply* reply = post(QStringLiteral("http://%1:%2/slice/convert/%3")
                                  .arg(agentHost, agentPort, netlib::PathSegment(suffix)),
                              netlib::FormBody({{"path", m_pathOfLayerImages}}));
  connect(reply, &QNetworkReply::finished, this, &Netlib::exportIndustryFormatsFinished);
  setExportIndustryFormatsInProgress(true);
  return true;
}

void Netlib::exportIndustryFormatsFinished() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  if (reply->error() != QNetworkReply::NoError) {
    setExportIndustryFormatsReply(tr("Export threw error.") + netlib::ReplyErrorText(reply));
  } else {
    const QJsonObject answer = BodyObject(reply);
    const QString file = answer.value("file").toString();
    if (answer.contains("file") && file.isEmpty()) {
      // The agent answers an empty path when the conversion itself failed.
      setExportIndustryFormatsReply(
          tr("Export threw error.") +
          tr("The agent could not convert the plate; its output says why."));
    } else if (answer.contains("file") && !moveToChosenFile(file, m_exportIndustryFormatsPathUrl)) {
      setExportIndustryFormatsReply(tr("Cannot copy to user-selected location"));
    } else {
      setExportIndustryFormatsReply(tr("Export was fine."));
    }
  }
  setExportIndustryFormatsInProgress(false);
  reply->deleteLater();
}

bool Netlib::moveToChosenFile(const QString& source, const QUrl& destination) {
  auto moved = netlib::MoveOrCopy(source, destination.toLocalFile());
  if (!moved) {
    qWarning("Cannot copy to user-selected location: %s", moved.error().message().c_str());
  }
  return bool(moved);
}

void Netlib::resetSliceStatus() { setLayerCount(QString()); }
