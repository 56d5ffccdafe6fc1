// Slicing progress (a poll of GET /slice every second while slicingInProgress is true) and the
// dynamic thickness table a completed adaptive slice leaves in its plate directory.
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include "netlib/netlib.hpp"
#include "netlib/wire.hpp"

namespace {

// Marks a poll sent after the slice request was answered: only those may complete the slice.
const char kCurrentJob[] = "netlibCurrentJob";

}  // namespace

void Netlib::handleSlicingInProgressChanged(bool slicingInProgress) {
  if (slicingInProgress) {
    progressTimer->start(1000);
    return;
  }
  progressTimer->stop();
  setLayerID(QString());
}

void Netlib::getSlicerProgress() {
  // An agent still starting has the slice request waiting: there is nothing to ask yet. One that
  // cannot be used has ended the slice already (its request failed, or the agent's end did).
  if (agent != Agent::Listening && agent != Agent::Attached) return;
  // A manager of its own per poll, released with the poll's reply.
  auto* manager = new QNetworkAccessManager(this);
  QNetworkRequest request(QUrl(QStringLiteral("http://%1:%2/slice").arg(agentHost, agentPort)));
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json; charset=utf-8");
  QNetworkReply* reply = manager->get(request);
  reply->setProperty(kCurrentJob, pendingSliceRequests == 0);
  connect(reply, &QNetworkReply::finished, this, &Netlib::getSlicerProgressFinished);
}

void Netlib::getSlicerProgressFinished() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  reply->deleteLater();
  reply->manager()->deleteLater();
  // A poll that was still on its way when the slice completed or failed has nothing to add.
  if (!m_slicingInProgress) return;
  if (reply->error() != QNetworkReply::NoError) {
    endFailedSlice(errorText(reply));
    return;
  }
  const QJsonObject progress = QJsonDocument::fromJson(reply->readAll()).object();
  QString percentage;
  // QJsonObject keeps its keys sorted: layerCount, layerID, percentage.
  for (auto it = progress.begin(); it != progress.end(); ++it) {
    if (it.key() == "layerID") setLayerID(it.value().toString());
    if (it.key() == "layerCount") setLayerCount(it.value().toString());
    if (it.key() == "percentage") percentage = it.value().toString();
  }
  // Until the slice request is answered the agent may still report the previous job.
  if (!reply->property(kCurrentJob).toBool()) return;
  // The agent names why the job failed for as long as it is the latest one.
  if (const QString failed = progress.value("error").toString(); !failed.isEmpty()) {
    endFailedSlice(failed);
    return;
  }
  // A missing or unreadable percentage tells nothing: keep polling.
  if (netlib::SliceProgress(percentage, m_pathOfLayerImages) == netlib::Progress::Complete) {
    endCompletedSlice();
  }
}

void Netlib::endFailedSlice(const QString& why) {
  fail(tr("Slicing failed"), why);
  setSlicingInProgress(false);
  setSlicingDone(false);
}

void Netlib::endCompletedSlice() {
  // The table sets the layer count of adaptive plates: read before anything is announced.
  determineDynamicSlicing(true);
  setSlicingInProgress(false);
  m_slicingDone = true;
  emit slicingDoneChanged(true);
}

void Netlib::determineDynamicSlicing(bool done) {
  if (!done) return;
  const QString path = m_pathOfLayerImages + "/dynamicthickness.json";
  if (!QFileInfo(path).isFile()) {
    setIsDynamicThickness(false);
    dynamicThicknessValues.clear();
    return;
  }
  QFile file(path);
  QJsonArray table;
  if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    table = QJsonDocument::fromJson(file.readAll()).object().value("DynamicThickness").toArray();
  }
  if (table.isEmpty()) {
    setIsDynamicThickness(false);
    dynamicThicknessValues.clear();
    qWarning("determineDynamicSlicing Array inside JSON file is invalid: dynamicthickness.json");
    return;
  }
  setIsDynamicThickness(true);
  setLayerCount(QString::number(table.size() - 1));
  computeDynamicThicknessCumulativeSum(table.toVariantList());
}

void Netlib::computeDynamicThicknessCumulativeSum(const QVariantList& values) {
  // The file's heights are cumulative already: each is stored as given.
  dynamicThicknessValues.clear();
  dynamicThicknessValues.reserve(values.size());
  for (const QVariant& value : values) {
    bool ok = false;
    float height = 0;
    if (value.type() == QVariant::Double || value.type() == QVariant::Int ||
        value.type() == QVariant::LongLong || value.type() == QVariant::String) {
      height = value.toFloat(&ok);
    }
    dynamicThicknessValues.append(ok ? height : 0.0f);
  }
}

float Netlib::dynamicThicknessReletiveZ(int i) {
  if (i <= 0 || i >= dynamicThicknessValues.size()) return 0.0f;
  return dynamicThicknessValues[i];
}
