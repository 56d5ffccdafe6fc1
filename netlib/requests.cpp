// Netlib's operations: the request each sends to the agent and the handler of each reply.
// Every handler releases its reply once handled.
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtGlobal>

#include "netlib/netlib.hpp"
#include "netlib/wire.hpp"

namespace {

// What discovery delivers when the agent cannot be asked: one printer entry naming the fact.
const char kNotDiscovered[] =
    R"({"printers_array":[{"name":"Not Discovered","ip":"Not Discovered",)"
    R"("port":"Not Discovered","profiles_array":[{"Title":"Not Discovered","ProfileID":0,)"
    R"("Depth":0}]}]})";

QString FolderFile(const QUrl& folder, const QString& file) {
  return folder.toLocalFile() + "/" + file;
}

// Reads the reply to its end, so call it once per reply and keep the object if several values are
// needed. A body that is not a JSON object gives an empty object, whose values then read as empty
// strings.
QJsonObject BodyObject(QNetworkReply* reply) {
  return QJsonDocument::fromJson(reply->readAll()).object();
}

}  // namespace

void Netlib::agentDiscover() {
  request(QStringLiteral("http://%1:%2/printer-details").arg(agentHost, agentPort), std::nullopt,
          &Netlib::discoveryFinished);
  setDiscoveryInProgress(true);
}

// Finds its reply through sender(), so it works only as a slot; called directly it returns at
// once. A failed request still delivers a result, the placeholder entry, after the failure has
// been reported.
void Netlib::discoveryFinished() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  const bool failed = reply->error() != QNetworkReply::NoError;
  if (failed) fail(tr("Printers could not be looked for"), errorText(reply));
  const QByteArray body = failed ? QByteArray(kNotDiscovered) : reply->readAll();
  // A body without a printers_array gives an empty list, which listeners can tell from the single
  // placeholder entry of a failed request.
  emit discoveryResultChanged(
      QJsonDocument::fromJson(body).object().value("printers_array").toArray());
  setDiscoveryInProgress(false);
  reply->deleteLater();
}

void Netlib::fetchProfiles(QString ip, QString port) {
  request(QStringLiteral("http://%1:%2/printer-profiles/%3:%4")
              .arg(agentHost, agentPort, netlib::PathSegment(ip), netlib::PathSegment(port)),
          std::nullopt, &Netlib::fetchProfilesFinished);
}

// On failure the fetched text becomes the error text and no result signal is sent. An empty body
// changes neither.
void Netlib::fetchProfilesFinished() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  if (reply->error() != QNetworkReply::NoError) {
    const QString why = errorText(reply);
    setFetchedProfiles(why);
    fail(tr("The printer's profiles could not be fetched"), why);
  } else if (const QByteArray body = reply->readAll(); !QString::fromUtf8(body).isEmpty()) {
    // The raw text is stored before the signal, so a listener can read both. A body that is not a
    // JSON array is still stored as text, while the signal carries an empty array.
    setFetchedProfiles(QString::fromUtf8(body));
    emit fetchingResultChanged(QJsonDocument::fromJson(body).array());
  }
  reply->deleteLater();
}

// Returning true means only that the request was handed over. A failure arrives later in
// slicerFinished, and completion is found by the progress polls.
bool Netlib::agentSlice(QUrl folder, QString exportName, QString lumenvatIP, QString lumenvatPort,
                        QString profileID, QString name) {
  const QByteArray form = netlib::FormBody({{"stl", FolderFile(folder, exportName)},
                                            {"printer", lumenvatIP + ":" + lumenvatPort},
                                            {"profile", profileID},
                                            {"name", name}});
  request(QStringLiteral("http://%1:%2/slice/preview").arg(agentHost, agentPort), form,
          &Netlib::slicerFinished);
  // Counted before slicing is announced, because polls sent while the count is above zero cannot
  // complete the slice. With two requests waiting, the first answer leaves 1, so polls stay
  // unmarked until the second is answered.
  ++pendingSliceRequests;
  setSlicingInProgress(true);
  return true;
}

bool Netlib::mutliItemSlice(QUrl folder, QList<QString> exportNames, QString lumenvatIP,
                            QString lumenvatPort, QList<QString> profileIDs, QString name) {
  // The lists are parallel, one profile per file. A mismatch is refused before anything is sent or
  // any state changes; two empty lists pass and send a count of 0 with an empty profile.
  if (exportNames.size() != profileIDs.size()) return false;
  // The job's profile, which the printer receives with the plate; without it the printer got
  // an empty ProfileID.
  netlib::FormFields fields{{"count", QString::number(exportNames.size())},
                            {"printer", lumenvatIP + ":" + lumenvatPort},
                            {"profile", profileIDs.isEmpty() ? QString() : profileIDs.front()},
                            {"name", name}};
  // Field numbers start at 1 and list indexes at 0: files a.stl and b.stl with profiles 3 and 7
  // become stls_1 and profiles_1 for a.stl and 3, then stls_2 and profiles_2 for b.stl and 7.
  for (int k = 1; k <= exportNames.size(); ++k) {
    fields.append({QStringLiteral("stls_%1").arg(k), FolderFile(folder, exportNames[k - 1])});
    fields.append({QStringLiteral("profiles_%1").arg(k), profileIDs[k - 1]});
  }
  request(QStringLiteral("http://%1:%2/advanced-slice").arg(agentHost, agentPort),
          netlib::FormBody(fields), &Netlib::slicerFinished);
  ++pendingSliceRequests;
  setSlicingInProgress(true);
  return true;
}

// Answers both kinds of slice request. Success does not end the slice: it stores the path that the
// polls and the thickness table lookup use, and a later poll completes it.
void Netlib::slicerFinished() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  // Counted off before the error check, so a failed request does not leave the count above zero
  // and keep the next slice from completing. The guard stops it going negative, which would block
  // completion the same way.
  if (pendingSliceRequests > 0) --pendingSliceRequests;
  if (reply->error() != QNetworkReply::NoError) {
    endFailedSlice(errorText(reply));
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
  request(QStringLiteral("http://%1:%2/slice/send").arg(agentHost, agentPort), form,
          &Netlib::sliceSendFinished);
  setSliceSendInProgress(true);
  return true;
}

// The answer's body is not read: the absence of a network error is what counts as sent.
void Netlib::sliceSendFinished() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  // Set before the flag falls, so that whoever watches the flag finds the reason.
  if (reply->error() != QNetworkReply::NoError) {
    fail(tr("The plate was not sent"), errorText(reply));
  }
  setSliceSendInProgress(false);
  reply->deleteLater();
}

bool Netlib::agentSliceDownload(QString pathOfLayers) {
  request(QStringLiteral("http://%1:%2/slice/download").arg(agentHost, agentPort),
          netlib::FormBody({{"path", pathOfLayers}}), &Netlib::sliceDownloadFinished);
  setSliceDownloadInProgress(true);
  return true;
}

// The archive goes to m_sliceDownloadFileUrl, which the request does not set, so it must hold the
// destination before the answer arrives.
void Netlib::sliceDownloadFinished() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  const QString what = tr("The plate was not saved");
  if (reply->error() != QNetworkReply::NoError) {
    fail(what, errorText(reply));
  } else {
    const QString file = BodyObject(reply).value("file").toString();
    if (file.isEmpty()) {
      fail(what, tr("the agent made no archive of the plate; its output says why"));
    } else {
      // The result can be ignored because moveToChosenFile reports its own failures under the same
      // title.
      moveToChosenFile(file, m_sliceDownloadFileUrl, what);
    }
  }
  setSliceDownloadInProgress(false);
  reply->deleteLater();
}

bool Netlib::agentExportVectorFormat(QString thickness, QUrl tempFolder, QString tempFileSTL,
                                     QUrl exportPathName) {
  const QByteArray form = netlib::FormBody({{"thickness", thickness},
                                            {"file", FolderFile(tempFolder, tempFileSTL)},
                                            {"export", exportPathName.toLocalFile()}});
  request(QStringLiteral("http://%1:%2/slice/save/nslice").arg(agentHost, agentPort), form,
          &Netlib::exportVectorFinish);
  setExportVectorInProgress(true);
  return true;
}

// The reply text is the agent's answer or the error text. Nothing is moved here, since the request
// already named the export path.
void Netlib::exportVectorFinish() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  const bool failed = reply->error() != QNetworkReply::NoError;
  const QString text = failed ? errorText(reply) : QString::fromUtf8(reply->readAll());
  if (failed) fail(tr("The nslice file was not written"), text);
  setExportVectorInProgress(false);
  setExportVectorReply(text);
  reply->deleteLater();
}

bool Netlib::agentExportIndustryFormat(QString suffix, QUrl exportPathName) {
  // Stored first because the handler takes the destination from this member, not from the request.
  setExportIndustryFormatsPathUrl(exportPathName);
  request(QStringLiteral("http://%1:%2/slice/convert/%3")
              .arg(agentHost, agentPort, netlib::PathSegment(suffix)),
          netlib::FormBody({{"path", m_pathOfLayerImages}}),
          &Netlib::exportIndustryFormatsFinished);
  setExportIndustryFormatsInProgress(true);
  return true;
}

void Netlib::exportIndustryFormatsFinished() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  const QString what = tr("The plate was not converted");
  if (reply->error() != QNetworkReply::NoError) {
    const QString why = errorText(reply);
    fail(what, why);
    setExportIndustryFormatsReply(tr("Export threw error.") + why);
  } else {
    const QJsonObject answer = BodyObject(reply);
    const QString file = answer.value("file").toString();
    // A missing key and an empty path both read as an empty string, so contains() separates them:
    // {"file":""} is a failed conversion, while {} falls through to success with nothing to move.
    if (answer.contains("file") && file.isEmpty()) {
      // The agent answers an empty path when the conversion itself failed.
      const QString why = tr("The agent could not convert the plate; its output says why.");
      fail(what, why);
      setExportIndustryFormatsReply(tr("Export threw error.") + why);
    } else if (answer.contains("file") &&
               !moveToChosenFile(file, m_exportIndustryFormatsPathUrl,
                                 tr("The converted file was not saved"))) {
      setExportIndustryFormatsReply(tr("Cannot copy to user-selected location"));
    } else {
      setExportIndustryFormatsReply(tr("Export was fine."));
    }
  }
  setExportIndustryFormatsInProgress(false);
  reply->deleteLater();
}

bool Netlib::moveToChosenFile(const QString& source, const QUrl& destination, const QString& what) {
  // The agent makes its archives and conversions in the temporary folder it shares with this
  // process; a file named anywhere else is not one of them and is not moved.
  const QString temp = QFileInfo(QDir::tempPath()).canonicalFilePath() + "/";
  // The canonical path resolves links and "..", so /tmp/../etc/x is compared as /etc/x and
  // refused. It is empty for a file that does not exist, which is refused too. The slash ending
  // the prefix keeps /tmpother/x from matching /tmp.
  if (!QFileInfo(source).canonicalFilePath().startsWith(temp)) {
    const QString why = tr("the agent named a file outside the temporary folder (%1)").arg(source);
    qWarning("Cannot copy to user-selected location: %s", qPrintable(why));
    fail(what, why);
    return false;
  }
  auto moved = netlib::MoveOrCopy(source, destination.toLocalFile());
  if (!moved) {
    const QString why = QString::fromStdString(moved.error().message());
    qWarning("Cannot copy to user-selected location: %s", qPrintable(why));
    fail(what, why);
  }
  return bool(moved);
}

// Clears the layer count alone; the layer ID is cleared when slicing stops.
void Netlib::resetSliceStatus() { setLayerCount(QString()); }
