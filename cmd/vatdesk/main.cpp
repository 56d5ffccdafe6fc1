// vatdesk [MODEL.stl|MODEL.obj ...]: opens the models on the build plate of the desktop front end.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QTemporaryDir>
#include <cstdio>

#include "cmd/vatdesk/vatdesk.hpp"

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
  return app.exec();
}
