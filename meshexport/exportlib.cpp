#include <QtQml/qqml.h>

#include <QCoreApplication>
#include <QJSValue>
#include <QMetaType>
#include <QQmlListReference>
#include <Qt3DRender/QGeometryRenderer>
#include <QtEndian>
#include <limits>

#include "meshexport/meshexport.hpp"

namespace {

constexpr char kHeader[] =
    "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij";
static_assert(sizeof kHeader == 81);
constexpr qint64 kCountOffset = 80;
constexpr char kCannotWrite[] =
    "cannot write %1; no STL file was written. Check that the disk has room.";

// The entities of `v`: a QVector<Qt3DCore::QEntity *>, or any list (a JavaScript array or a list
// property from QML) whose entries are entities; other entries are ignored.
QVector<Qt3DCore::QEntity*> entitiesOf(const QVariant& v) {
  QVariant value = v;
  if (value.userType() == qMetaTypeId<QJSValue>()) value = value.value<QJSValue>().toVariant();
  if (value.userType() == qMetaTypeId<QVector<Qt3DCore::QEntity*>>()) {
    return value.value<QVector<Qt3DCore::QEntity*>>();
  }
  QVector<Qt3DCore::QEntity*> entities;
  if (value.userType() == qMetaTypeId<QQmlListReference>()) {  // a QML list property
    const QQmlListReference list = value.value<QQmlListReference>();
    for (int i = 0; i < list.count(); ++i) {
      if (auto* entity = qobject_cast<Qt3DCore::QEntity*>(list.at(i))) entities.append(entity);
    }
  } else if (value.canConvert<QVariantList>()) {
    const QVariantList list = value.value<QVariantList>();
    for (const QVariant& item : list) {
      if (auto* entity = qobject_cast<Qt3DCore::QEntity*>(item.value<QObject*>())) {
        entities.append(entity);
      }
    }
  }
  return entities;
}

}  // namespace

Exportlib::Exportlib() : QObject(nullptr) {}

Exportlib::~Exportlib() {
  qDeleteAll(m_exportables);
  m_exportFile.close();
}

void Exportlib::setStlExportInProgress(bool stlExportInProgress) {
  m_stlExportInProgress = stlExportInProgress;
  emit stlExportInProgressChanged(m_stlExportInProgress);
}

void Exportlib::setProgressbarVal(float progressbarVal) {
  m_progressbarVal = progressbarVal;
  emit progressbarValChanged(m_progressbarVal);
}

void Exportlib::setExportCanceled(bool exportCanceled) {
  m_exportCanceled = exportCanceled;
  emit exportCanceledChanged(m_exportCanceled);
}

QVector<Qt3DCore::QTransform*> Exportlib::getParentsTransforms(Qt3DCore::QEntity* entity) {
  QVector<Qt3DCore::QTransform*> transforms;
  // Walked as a loop rather than by recursion: the order is the same, nearest parent first.
  for (Qt3DCore::QEntity* parent = entity ? entity->parentEntity() : nullptr; parent != nullptr;
       parent = parent->parentEntity()) {
    for (Qt3DCore::QComponent* component : parent->components()) {
      if (auto* transform = qobject_cast<Qt3DCore::QTransform*>(component)) {
        transforms.append(transform);
      }
    }
  }
  return transforms;
}

void Exportlib::updateExportables(QVector<Exportable*>& exportables,
                                  QVector<Qt3DCore::QEntity*>& entities) {
  for (Qt3DCore::QEntity* entity : qAsConst(entities)) {
    if (entity == nullptr) continue;
    Qt3DRender::QGeometryRenderer* mesh = nullptr;
    Qt3DCore::QTransform* transform = nullptr;
    for (Qt3DCore::QComponent* component : entity->components()) {
      auto* renderer = qobject_cast<Qt3DRender::QGeometryRenderer*>(component);
      if (renderer != nullptr &&
          renderer->primitiveType() == Qt3DRender::QGeometryRenderer::Triangles) {
        mesh = renderer;
      } else if (auto* t = qobject_cast<Qt3DCore::QTransform*>(component)) {
        transform = t;
      }
    }
    if (mesh == nullptr || transform == nullptr) continue;

    auto* exportable = new Exportable(mesh, nullptr);
    exportable->setTransforms(QVector<Qt3DCore::QTransform*>{transform} +
                              getParentsTransforms(entity));
    connect(exportable, &Exportable::trianglesExportedChanged, this,
            &Exportlib::handleTrianglesExportedChanged);
    connect(this, &Exportlib::exportCanceledChanged, exportable,
            &Exportable::handleExportCanceledChanged);
    exportables.append(exportable);
  }
}

bool Exportlib::setExportFile(QFile& file, const QUrl& folder, const QString& exportName) {
  // A folder URL that names no local directory (another scheme, or none at all) would put the
  // file at the root of the file system; a bare path from QML is taken as the local path it is.
  const QString directory = folder.isLocalFile() ? folder.toLocalFile()
                            : folder.scheme().isEmpty() && !folder.path().isEmpty() ? folder.path()
                                                                                    : QString();
  file.close();
  if (directory.isEmpty()) {
    file.setFileName(QString());
    return false;
  }
  QString path = directory + QLatin1Char('/') + exportName;
  if (!exportName.endsWith(QLatin1String(".stl"), Qt::CaseInsensitive)) {
    path += QLatin1String(".stl");
  }
  file.setFileName(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate);
}

bool Exportlib::writeSTLheader(QFile& file) {
  return file.write(kHeader, 80) == 80 && file.flush();
}

bool Exportlib::writeSTLnumber(QFile& file, quint32 number) {
  char bytes[4];
  qToLittleEndian(number, bytes);
  return file.write(bytes, 4) == 4 && file.flush();
}

bool Exportlib::unsetExportFile(QFile& file) {
  file.close();
  return true;
}

void Exportlib::handleTrianglesExportedChanged() {
  ++m_exportedTriangleCount;
  // Counting down is the same test as exportedTriangleCount % progressStep == 0, without a
  // division for every triangle.
  if (--m_untilProgress == 0) {
    m_untilProgress = m_progressStep;
    setProgressbarVal(float(double(m_exportedTriangleCount) / double(m_totalTriangleCount) * 100));
    QCoreApplication::processEvents();
  }
}

bool Exportlib::failExport(const char* why) {
  qWarning("Mesh export: %s", qPrintable(QString::fromLatin1(why).arg(m_exportFile.fileName())));
  unsetExportFile(m_exportFile);
  if (!m_exportFile.fileName().isEmpty()) m_exportFile.remove();
  return false;
}

bool Exportlib::exportStl(const QUrl& folder, const QString& exportName, const QVariant& v) {
  if (m_running) {
    qWarning(
        "Mesh export: an export is already running; start the next one when "
        "stlExportInProgress is false.");
    return false;
  }
  m_running = true;
  struct Running {
    bool& flag;
    ~Running() { flag = false; }
  } running{m_running};

  m_exportedTriangleCount = 0;
  m_untilProgress = m_progressStep;
  m_entities = entitiesOf(v);
  qDeleteAll(m_exportables);
  m_exportables.clear();
  updateExportables(m_exportables, m_entities);
  setExportCanceled(false);

  if (!setExportFile(m_exportFile, folder, exportName)) {
    qWarning("Mesh export: cannot create %s; choose a folder you can write to.",
             qPrintable(m_exportFile.fileName().isEmpty() ? folder.toString() + "/" + exportName
                                                          : m_exportFile.fileName()));
    return false;
  }
  if (!writeSTLheader(m_exportFile)) return failExport(kCannotWrite);

  quint64 total = 0;
  for (const Exportable* exportable : qAsConst(m_exportables)) total += exportable->triangleCount();
  if (total > std::numeric_limits<quint32>::max()) {
    return failExport(
        "the scene has more triangles than one STL file holds (4294967295); %1 was not written.");
  }
  m_totalTriangleCount = quint32(total);
  if (!writeSTLnumber(m_exportFile, m_totalTriangleCount)) return failExport(kCannotWrite);

  setStlExportInProgress(true);
  quint64 written = 0;
  for (Exportable* exportable : qAsConst(m_exportables)) {
    if (!exportable->writeTrianglesToFile(&m_exportFile, m_progressStep)) {
      setStlExportInProgress(false);
      if (exportable->writeFailed()) return failExport(kCannotWrite);
      unsetExportFile(m_exportFile);
      m_exportFile.remove();
      return false;
    }
    written += exportable->triangleCount() - exportable->skippedTriangleCount();
  }
  // Triangles skipped for bad indices are not in the file: the count says what is.
  if (written != total &&
      !(m_exportFile.seek(kCountOffset) && writeSTLnumber(m_exportFile, quint32(written)))) {
    setStlExportInProgress(false);
    return failExport(kCannotWrite);
  }
  if (written != total) {
    qWarning(
        "Mesh export: %llu triangles whose indices lie outside their mesh's buffers were left "
        "out of %s.",
        static_cast<unsigned long long>(total - written), qPrintable(m_exportFile.fileName()));
  }
  setStlExportInProgress(false);
  unsetExportFile(m_exportFile);
  return true;
}

void ExportLibrary::registerExportLibraryQML() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  qRegisterMetaType<QVector<Qt3DCore::QEntity*>>("QVector<Qt3DCore::QEntity *>");
  qmlRegisterType<Exportlib>("LumenVat.MeshWriter", 1, 0, "Exportlib");
}
