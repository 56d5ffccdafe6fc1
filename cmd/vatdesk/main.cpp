// vatdesk [MODEL.stl|MODEL.obj ...]: opens the models on the build plate of the desktop front end.
#include <sys/socket.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>

#include "cmd/vatdesk/vatdesk.hpp"

namespace {

int quitPipe[2] = {-1, -1};

void RequestQuit(int) {
  const char byte = 1;
  (void)!write(quitPipe[1], &byte, 1);
}

// SIGINT and SIGTERM close the window the normal way, so the agent that Netlib started is ended
// with it instead of being left running on its port.
void QuitOnSignals(QGuiApplication& app) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, quitPipe) != 0) return;
  auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, &QGuiApplication::quit);
  struct sigaction action = {};
  action.sa_handler = RequestQuit;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName("vatdesk");
  QGuiApplication::setOrganizationName("LumenVat");
  QGuiApplication::setOrganizationDomain("lumenvat.local");

  QStringList rejected;
  const QList<QUrl> models = vatdesk::ModelArguments(app.arguments().mid(1), rejected);
  for (const QString& why : rejected) std::fprintf(stderr, "vatdesk: %s\n", qPrintable(why));

  QTemporaryDir scene(QDir::tempPath() + "/vatdesk-scene-XXXXXX");
  if (!scene.isValid()) {
    std::fprintf(stderr,
                 "vatdesk: cannot create a folder for the scene in %s; set TMPDIR to a "
                 "writable folder\n",
                 qPrintable(QDir::tempPath()));
    return 1;
  }
  vatdesk::Desk desk(models, scene.path());
  // Declared after the folder and the Desk, so the window (and the agent) end first.
  QQmlApplicationEngine engine;
  if (!vatdesk::Load(engine, desk)) {
    std::fprintf(stderr,
                 "vatdesk: the window could not be created (see the QML errors above; "
                 "scripts/install-deps installs the QML modules it needs)\n");
    return 1;
  }
  QuitOnSignals(app);
  return app.exec();
}
