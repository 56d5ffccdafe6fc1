// Netlib and its agent: starting the process, knowing when it listens (and that the listener is
// this process, not another agent on the same port), noticing when it ends, and holding back or
// failing requests until then.
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTimer>
#include <cstdio>
#include <utility>

#include "netlib/netlib.hpp"
#include "netlib/wire.hpp"

namespace {

// The property of a reply that never reached the agent: why, for the user.
const char kReason[] = "netlibReason";

// How often a starting agent is looked at: it listens 0.2 to 0.6 s after it starts.
constexpr int kWatchMs = 50;

// A reply that ended before it began, because the agent cannot be used: it carries the reason
// and finishes from the event loop, as a network reply would, so operations return first.
class FailedReply : public QNetworkReply {
 public:
  FailedReply(const QString& why, QObject* parent) : QNetworkReply(parent) {
    setProperty(kReason, why);
    setError(QNetworkReply::ServiceUnavailableError, why);
    open(QIODevice::ReadOnly);
    setFinished(true);
    QMetaObject::invokeMethod(
        this,
        [this] {
          emit errorOccurred(error());
          emit finished();
        },
        Qt::QueuedConnection);
  }
  void abort() override {}

 protected:
  qint64 readData(char*, qint64) override { return -1; }
};

}  // namespace

void Netlib::startAgent(const QString& path, int port) {
  // Standard error goes to the front end's own, where the agent's error lines stay visible; its
  // standard output is read here (and passed on), since the line that says why it could not
  // listen is written there.
  agentProcess->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  connect(agentProcess, &QProcess::readyReadStandardOutput, this, [this] {
    const QByteArray out = agentProcess->readAllStandardOutput();
    fwrite(out.constData(), 1, size_t(out.size()), stdout);
    fflush(stdout);
    agentOutput = (agentOutput + out).right(4096);
  });
  connect(agentProcess, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) agentFailedToStart();
  });
  connect(agentProcess, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
          [this](int code, QProcess::ExitStatus status) { agentEnded(code, int(status)); });
  agent = Agent::Starting;
  agentProcess->start(path, port > 0 ? QStringList{agentPort} : QStringList{},
                      QIODevice::ReadWrite);
  m_agentIsTerminated = false;
  emit agentIsTerminatedChanged(false);
  agentWatch->start(kWatchMs);
}

void Netlib::checkAgentListening() {
  if (agent != Agent::Starting) {
    agentWatch->stop();
    return;
  }
  const qint64 pid = agentProcess->processId();
  if (pid <= 0) return;
  // Another agent may answer on the port while this one is still starting (and about to fail
  // to listen): only a listening socket of this very process counts. Where the system cannot
  // say, a running process is taken as listening.
  const std::optional<bool> listens = netlib::ListensOn(pid, agentPort.toInt());
  if (listens.value_or(true)) {
    agent = Agent::Listening;
    agentWatch->stop();
    sendWaiting();
    return;
  }
  // Requests wait within a limit; the agent may still come up for later ones, looked for less
  // often once it is late.
  if (agentClock.elapsed() > agentStartWaitMs && agentWatch->interval() == kWatchMs) {
    agentWatch->setInterval(1000);
  }
  const QString late =
      tr("The slicing agent has not started listening within %1 s; try again, or restart the "
         "application if this goes on.")
          .arg(agentStartWaitMs / 1000.0);
  for (int i = 0; i < waiting.size();) {
    if (agentClock.elapsed() - waiting[i].since < agentStartWaitMs) {
      ++i;
      continue;
    }
    connect(new FailedReply(late, networkManager), &QNetworkReply::finished, this,
            waiting.takeAt(i).handler);
  }
}

void Netlib::agentFailedToStart() {
  agent = Agent::Gone;
  agentWatch->stop();
  agentProblem = tr("The slicing agent %1 could not be started (is it a program this computer "
                    "can run?); reinstall the application.")
                     .arg(agentProcess->program());
  setLastError(agentProblem);
  failWaiting(agentProblem);
}

void Netlib::agentEnded(int exitCode, int exitStatus) {
  const bool wasListening = agent == Agent::Listening;
  agent = Agent::Gone;
  agentWatch->stop();
  const std::optional<bool> portTaken = netlib::PortListened(agentPort.toInt());
  if (!wasListening && (agentOutput.contains("Could not setup server") || portTaken == true)) {
    agentProblem =
        portTaken == true
            ? tr("The slicing agent could not start: port %1 is already in use by another "
                 "program, most likely another slicing agent (another window of this "
                 "application, one started by hand, or another user's). Close it, then restart "
                 "this application.")
                  .arg(agentPort)
            : tr("The slicing agent could not listen on port %1; restart the application.")
                  .arg(agentPort);
  } else if (exitStatus == QProcess::CrashExit) {
    agentProblem =
        tr("The slicing agent stopped unexpectedly (it crashed); restart the "
           "application to start it again.");
  } else {
    agentProblem = tr("The slicing agent stopped unexpectedly (exit status %1); restart the "
                      "application to start it again.")
                       .arg(exitCode);
  }
  setLastError(agentProblem);
  failWaiting(agentProblem);
  // Polls would only fail from here on: the slice has ended with the agent (unless its request
  // is still out, whose failure will end it).
  if (m_slicingInProgress && pendingSliceRequests == 0) endFailedSlice(agentProblem);
}

void Netlib::failWaiting(const QString& why) {
  for (const Waiting& w : std::exchange(waiting, {})) {
    connect(new FailedReply(why, networkManager), &QNetworkReply::finished, this, w.handler);
  }
}

void Netlib::sendWaiting() {
  for (const Waiting& w : std::exchange(waiting, {})) {
    connect(send(w.route, w.form), &QNetworkReply::finished, this, w.handler);
  }
}

void Netlib::request(const QString& route, const std::optional<QByteArray>& form, Handler handler) {
  switch (agent) {
    case Agent::Listening:
    case Agent::Attached:
      connect(send(route, form), &QNetworkReply::finished, this, handler);
      return;
    case Agent::Starting:
      waiting.append({route, form, handler, agentClock.elapsed()});
      return;
    case Agent::Missing:
    case Agent::Gone:
      connect(new FailedReply(agentProblem, networkManager), &QNetworkReply::finished, this,
              handler);
      return;
  }
}

QNetworkReply* Netlib::send(const QString& route, const std::optional<QByteArray>& form) {
  sharedRequest.setUrl(QUrl(route));
  if (!form) {
    sharedRequest.setHeader(QNetworkRequest::ContentTypeHeader, "application/json; charset=utf-8");
    return networkManager->get(sharedRequest);
  }
  sharedRequest.setHeader(QNetworkRequest::ContentTypeHeader,
                          "application/x-www-form-urlencoded; charset=utf-8");
  return networkManager->post(sharedRequest, *form);
}

QString Netlib::errorText(QNetworkReply* reply) const {
  const QVariant reason = reply->property(kReason);
  if (reason.isValid()) return reason.toString();
  // A request the agent could not answer because it has ended: its reason says more.
  if (agent == Agent::Gone && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isNull()) {
    return agentProblem;
  }
  return netlib::ReplyErrorText(reply);
}

void Netlib::fail(const QString& what, const QString& why) {
  setLastError(tr("%1: %2").arg(what, why));
}
