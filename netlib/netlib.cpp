// Netlib's life: construction (starting the agent), destruction (ending it), its properties and
// its registration with QML. Watching the agent and sending requests to it are in agent.cpp,
// the operations and their replies in requests.cpp, progress and the dynamic thickness table in
// progress.cpp.
#include "netlib/netlib.hpp"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaType>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QQmlListProperty>
#include <QTimer>
#include <QtQml>

namespace {

// A test-only setting from the environment, or `fallback` when it is unset or not a number.
int EnvironmentNumber(const char* name, int fallback) {
  bool ok = false;
  const int value = qEnvironmentVariableIntValue(name, &ok);
  return ok && value >= 0 ? value : fallback;
}

}  // namespace

Netlib::Netlib() : QObject(nullptr) { init(); }

void Netlib::init() {
  // Both are children, so they go with the object (the replies they own included).
  networkManager = new QNetworkAccessManager(this);
  // slicingDoneChanged is not connected to determineDynamicSlicing: QML handlers of a signal
  // run before every C++ connection, so the table would be read only after the front end had
  // acted on the news. setSlicingDone and the end of a slice read it before emitting instead.
  connect(this, &Netlib::slicingInProgressChanged, this, &Netlib::handleSlicingInProgressChanged,
          Qt::DirectConnection);
  progressTimer = new QTimer(this);
  connect(progressTimer, &QTimer::timeout, this, &Netlib::getSlicerProgress);
  agentProcess = new QProcess(this);
  agentWatch = new QTimer(this);
  connect(agentWatch, &QTimer::timeout, this, &Netlib::checkAgentListening);
  agentClock.start();

  const int port = EnvironmentNumber("SLICERLINK_AGENT_PORT", 0);
  if (port > 0 && port < 65536) agentPort = QString::number(port);
  agentKillWaitMs = EnvironmentNumber("SLICERLINK_AGENT_KILL_WAIT_MS", agentKillWaitMs);
  agentStartWaitMs = EnvironmentNumber("SLICERLINK_AGENT_START_WAIT_MS", agentStartWaitMs);
  if (qEnvironmentVariableIntValue("SLICERLINK_AGENT_ATTACH") == 1) {
    agent = Agent::Attached;
    return;
  }

  const QString os = getOsName();
  const QString suffix = os == "linux"     ? "/agent"
                         : os == "windows" ? "/agent.exe"
                         : os == "osx"     ? "/agent"
                                           : "";
  const QString path = QCoreApplication::applicationDirPath() + suffix;
  if (!QFileInfo(path).isFile()) {
    agent = Agent::Missing;
    agentProblem = tr("The slicing agent is missing: there is no program %1; reinstall the "
                      "application.")
                       .arg(path);
    setLastError(agentProblem);
    return;
  }
  startAgent(path, port);
}

Netlib::~Netlib() {
  // From here on the agent's end is expected: no handler may run on this half-destroyed object.
  agentProcess->disconnect(this);
  agentWatch->stop();
  progressTimer->stop();
  // Only an agent this object started and saw listening is asked by HTTP: anything else on the
  // port belongs to someone else.
  if (agent == Agent::Listening) terminateAgent();
  if (agentProcess->state() != QProcess::NotRunning) {
    agentProcess->terminate();
    if (!agentProcess->waitForFinished(agentKillWaitMs) &&
        agentProcess->state() != QProcess::NotRunning) {
      agentProcess->kill();
      agentProcess->waitForFinished(5000);
    }
  }
  // Replies still in flight are destroyed with their managers; none may reach a slot of this
  // half-destroyed object.
  for (QNetworkReply* reply : findChildren<QNetworkReply*>()) reply->disconnect(this);
}

QString Netlib::getOsName() {
#if defined(Q_OS_WIN)
  return QStringLiteral("windows");
#elif defined(Q_OS_MACOS)
  return QStringLiteral("osx");
#elif defined(Q_OS_LINUX)
  return QStringLiteral("linux");
#else
  return QStringLiteral("unknown");
#endif
}

void Netlib::terminateAgent() {
  // Destruction goes on to the terminate signal without returning to the event loop, which an
  // asynchronous request needs before it leaves at all: this one is sent at once and its end
  // (the agent closing the connection, normally) awaited for at most 2 s.
  sharedRequest.setAttribute(QNetworkRequest::SynchronousRequestAttribute, true);
  sharedRequest.setTransferTimeout(2000);
  QNetworkReply* reply =
      send(QStringLiteral("http://%1:%2/terminate").arg(agentHost, agentPort), std::nullopt);
  // A reply that has ended already is not handled: the object is being destroyed, and the front
  // end gets no change signals from it any more.
  if (!reply->isFinished()) {
    connect(reply, &QNetworkReply::finished, this, &Netlib::handleAgentTermination);
  }
}

void Netlib::handleAgentTermination() {
  auto* reply = qobject_cast<QNetworkReply*>(sender());
  if (!reply) return;
  // The agent ends without answering, so an error is the normal outcome; the front end sees
  // false, then true.
  if (reply->error() != QNetworkReply::NoError) {
    m_agentIsTerminated = false;
    emit agentIsTerminatedChanged(false);
  }
  m_agentIsTerminated = true;
  emit agentIsTerminatedChanged(true);
  reply->deleteLater();
}

void Netlib::setDiscoveryInProgress(bool value) {
  m_discoveryInProgress = value;
  emit discoveryInProgressChanged(value);
}

void Netlib::setSlicingInProgress(bool value) {
  m_slicingInProgress = value;
  emit slicingInProgressChanged(value);
}

void Netlib::setLayerID(const QString& value) {
  m_layerID = value;
  emit layerIDChanged(value);
}

void Netlib::setLayerCount(const QString& value) {
  m_layerCount = value;
  emit layerCountChanged(value);
}

void Netlib::setSlicingDone(bool value) {
  m_slicingDone = value;
  // Before the signal: its QML handlers run first of all and must see the final table.
  determineDynamicSlicing(value);
  emit slicingDoneChanged(value);
}

void Netlib::setAgentIsTerminated(bool value) {
  m_agentIsTerminated = value;
  emit agentIsTerminatedChanged(value);
}

void Netlib::setFetchedProfiles(const QString& value) {
  m_fetchedProfiles = value;
  emit fetchedProfilesChanged(value);
}

void Netlib::setPathOfLayerImages(const QString& value) {
  m_pathOfLayerImages = value;
  emit pathOfLayerImagesChanged(value);
}

void Netlib::setSliceSendInProgress(bool value) {
  m_sliceSendInProgress = value;
  emit sliceSendInProgressChanged(value);
}

void Netlib::setSliceDownloadInProgress(bool value) {
  m_sliceDownloadInProgress = value;
  emit sliceDownloadInProgressChanged(value);
}

void Netlib::setSliceDownloadFileUrl(const QUrl& value) {
  m_sliceDownloadFileUrl = value;
  emit sliceDownloadFileUrlChanged(value);
}

void Netlib::setExportVectorInProgress(bool value) {
  m_exportVectorInProgress = value;
  emit exportVectorInProgressChanged(value);
}

void Netlib::setExportVectorReply(const QString& value) {
  m_exportVectorReply = value;
  emit exportVectorReplyChanged(value);
}

void Netlib::setExportIndustryFormatsInProgress(bool value) {
  if (value == m_exportIndustryFormatsInProgress) return;
  m_exportIndustryFormatsInProgress = value;
  emit exportIndustryFormatsInProgressChanged();
}

void Netlib::setExportIndustryFormatsReply(const QString& value) {
  if (value == m_exportIndustryFormatsReply) return;
  m_exportIndustryFormatsReply = value;
  emit exportIndustryFormatsReplyChanged();
}

void Netlib::setExportIndustryFormatsPathUrl(const QUrl& value) {
  if (value == m_exportIndustryFormatsPathUrl) return;
  m_exportIndustryFormatsPathUrl = value;
  emit exportIndustryFormatsPathUrlChanged();
}

void Netlib::setIsDynamicThickness(bool isDynamicThickness) {
  if (isDynamicThickness == m_isDynamicThickness) return;
  m_isDynamicThickness = isDynamicThickness;
  emit isDynamicThicknessChanged(isDynamicThickness);
}

void Netlib::setLastError(const QString& value) {
  m_lastError = value;
  emit lastErrorChanged(value);
}

void NetLibrary::registerNetLibraryQML() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  qRegisterMetaType<Netlib*>("Netlib*");
  qRegisterMetaType<QQmlListProperty<Netlib>>("QQmlListProperty<Netlib>");
  // Registering the list type also registers its sequential-iteration converter, through which
  // QML arrays of strings reach mutliItemSlice.
  qRegisterMetaType<QList<QString>>("QList<QString>");
  qmlRegisterType<Netlib>("LumenVat.SlicerLink", 1, 0, "Netlib");
}
