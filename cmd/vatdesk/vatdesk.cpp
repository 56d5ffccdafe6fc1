#include "cmd/vatdesk/vatdesk.hpp"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QQmlApplicationEngine>
#include <QQmlContext>

#include "meshexport/meshexport.hpp"
#include "netlib/netlib.hpp"

// The QML lives in a static library, whose resource initialiser is linked only when named.
static void InitResources() { Q_INIT_RESOURCE(vatdesk); }

namespace vatdesk {

namespace {

bool HasModelSuffix(const QString& name) {
  return name.endsWith(".stl", Qt::CaseInsensitive) || name.endsWith(".obj", Qt::CaseInsensitive);
}

}  // namespace

Desk::Desk(QList<QUrl> models, const QString& sceneFolder)
    : models_(std::move(models)), sceneFolder_(QUrl::fromLocalFile(sceneFolder)) {}

QVariantList Desk::initialModels() const {
  QVariantList list;
  for (const QUrl& url : models_) list.append(url);
  return list;
}

QUrl Desk::fileUrl(const QString& path) const { return QUrl::fromLocalFile(path); }

QString Desk::localPath(const QUrl& url) const {
  return url.isLocalFile() ? url.toLocalFile() : QString();
}

double Desk::modifiedMs(const QUrl& url) const {
  const QFileInfo info(localPath(url));
  return info.isFile() ? double(info.lastModified().toMSecsSinceEpoch()) : -1;
}

bool Desk::isModelUrl(const QUrl& url) const {
  return url.isLocalFile() && HasModelSuffix(url.fileName());
}

QList<QUrl> ModelArguments(const QStringList& args, QStringList& rejected) {
  QList<QUrl> models;
  for (const QString& arg : args) {
    const QFileInfo info(QDir::current(), arg);
    if (!HasModelSuffix(arg)) {
      rejected << arg + ": not an STL or OBJ model (the name must end in .stl or .obj)";
    } else if (!info.isFile() || !info.isReadable()) {
      rejected << arg + ": no readable file of that name";
    } else {
      models << QUrl::fromLocalFile(info.absoluteFilePath());
    }
  }
  return models;
}

bool Load(QQmlApplicationEngine& engine, Desk& desk) {
  InitResources();
  NetLibrary::registerNetLibraryQML();
  ExportLibrary::registerExportLibraryQML();
  engine.rootContext()->setContextProperty("desk", &desk);
  engine.load(QUrl("qrc:/vatdesk/main.qml"));
  return !engine.rootObjects().isEmpty();
}

}  // namespace vatdesk
