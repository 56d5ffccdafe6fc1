/*
 * Turns a list of Qt 3D entities into one binary STL file. exportStl runs the job in a fixed
 * order: it builds an Exportable for entities with a triangle mesh and a transform, checks the
 * total, opens the output through m_out, writes header and count, lets the Exportables append
 * their records, and commits. Their per-triangle signal drives the progress counter, which
 * processes pending events at intervals, so slots can cancel or call in again mid-export. The
 * members hold the state of one export at a time, which m_running guards.
 */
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
// The count fills bytes 80 to 83, right after the header. exportStl seeks back here when triangles
// were skipped: with 14 announced and 4 skipped, 14 is overwritten by 10.
constexpr qint64 kCountOffset = 80;

// The entities of `v`: a QVector<Qt3DCore::QEntity *>, or any list (a JavaScript array or a list
// property from QML) whose entries are entities; other entries are ignored.
QVector<Qt3DCore::QEntity*> entitiesOf(const QVariant& v) {
  QVariant value = v;
  if (value.userType() == qMetaTypeId<QJSValue>()) value = value.value<QJSValue>().toVariant();
  if (value.userType() == qMetaTypeId<QVector<Qt3DCore::QEntity*>>()) {
    // Returned as it is, null entries included; updateExportables skips those. In the two list
    // branches qobject_cast drops them.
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
  m_out.discard(m_exportFile);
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

// The walk starts at the parent, so the entity's own transform is left to the caller. A null
// entity gives an empty list.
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
    // The order decides the result: with an own translation of 10 in x under a parent scale of 2,
    // x = 1 lands at (1 + 10) * 2 = 22, not at 1 * 2 + 10 = 12.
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
  m_out.discard(file);
  if (directory.isEmpty()) {
    m_failure =
        tr("%1 is not a folder on this computer; choose a local folder").arg(folder.toString());
    return false;
  }
  QString path = directory + QLatin1Char('/') + exportName;
  // Any other ending is kept and extended: part.obj becomes part.obj.stl, while Part.STL stays.
  if (!exportName.endsWith(QLatin1String(".stl"), Qt::CaseInsensitive)) {
    path += QLatin1String(".stl");
  }
  if (!m_out.open(path, file)) {
    m_failure = m_out.why();
    return false;
  }
  return true;
}

bool Exportlib::writeSTLheader(QFile& file) {
  return file.write(kHeader, 80) == 80 && file.flush();
}

bool Exportlib::writeSTLnumber(QFile& file, quint32 number) {
  char bytes[4];
  // The byte order is the same on any host: 12 becomes 0C 00 00 00.
  qToLittleEndian(number, bytes);
  return file.write(bytes, 4) == 4 && file.flush();
}

bool Exportlib::unsetExportFile(QFile& file) {
  m_out.discard(file);
  return true;
}

void Exportlib::handleTrianglesExportedChanged() {
  ++m_exportedTriangleCount;
  // Counting down is the same test as exportedTriangleCount % progressStep == 0, without a
  // division for every triangle.
  if (--m_untilProgress == 0) {
    m_untilProgress = m_progressStep;
    // Dividing in double keeps counts above 2^24 exact, which float would round. Of 40000
    // triangles, the 17857th and 35714th report about 44.6 and 89.3; the last 4286 bring no
    // update.
    setProgressbarVal(float(double(m_exportedTriangleCount) / double(m_totalTriangleCount) * 100));
    // Slots run from here may cancel, call exportStl again or delete the scene. The pointers in
    // m_entities can then dangle, so exportStl must not read them once the Exportables are built.
    QCoreApplication::processEvents();
  }
}

void Exportlib::setLastError(const QString& lastError) {
  m_lastError = lastError;
  emit lastErrorChanged(m_lastError);
}

bool Exportlib::failExport(const QString& why) {
  // The new file goes before lastErrorChanged is emitted, so slots on that signal run after the
  // clean-up.
  m_out.discard(m_exportFile);
  qWarning("Mesh export: %s", qPrintable(why));
  setLastError(tr("The scene was not exported: %1.").arg(why));
  return false;
}

bool Exportlib::exportStl(const QUrl& folder, const QString& exportName, const QVariant& v) {
  // Tested before the Running guard exists: a refused call must not clear the flag of the export
  // still going on.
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
  if (!m_lastError.isEmpty()) setLastError(QString());

  m_exportedTriangleCount = 0;
  // An earlier export can leave a partly used step: after 20000 triangles 15714 remain, and the
  // first update would come too early.
  m_untilProgress = m_progressStep;
  m_entities = entitiesOf(v);
  qDeleteAll(m_exportables);
  m_exportables.clear();
  updateExportables(m_exportables, m_entities);
  // Comes after the Exportables are connected, so that the reset reaches them too.
  setExportCanceled(false);

  // Summed in 64 bits so that a total above 4294967295 is caught below instead of wrapping round.
  quint64 total = 0;
  for (const Exportable* exportable : qAsConst(m_exportables)) total += exportable->triangleCount();
  // Checked before any file is made: an empty file would slice to nothing without a word.
  if (total == 0) {
    return failExport(
        tr("the scene has no triangles to write (no entity with a triangle mesh and a "
           "transform, or only meshes without data); nothing was written"));
  }
  if (total > std::numeric_limits<quint32>::max()) {
    return failExport(
        tr("the scene has more triangles than one STL file holds (4294967295); nothing was "
           "written"));
  }
  m_totalTriangleCount = quint32(total);

  if (!setExportFile(m_exportFile, folder, exportName)) return failExport(m_failure);
  const QString cannotWrite =
      tr("cannot write %1; check that the disk has room. Nothing was changed there")
          .arg(m_out.target());
  // The announced total goes in first, because skipped triangles are known only once the records
  // have been written.
  if (!writeSTLheader(m_exportFile) || !writeSTLnumber(m_exportFile, m_totalTriangleCount)) {
    return failExport(cannotWrite);
  }

  setStlExportInProgress(true);
  quint64 written = 0;
  for (Exportable* exportable : qAsConst(m_exportables)) {
    if (!exportable->writeTrianglesToFile(&m_exportFile, m_progressStep)) {
      setStlExportInProgress(false);
      // False has two meanings: writeFailed() tells a write error, which is reported in lastError,
      // from a cancel, which leaves lastError empty.
      if (exportable->writeFailed()) return failExport(cannotWrite);
      // Cancelled: the partial file goes, whatever was at the target stays.
      m_out.discard(m_exportFile);
      return false;
    }
    written += exportable->triangleCount() - exportable->skippedTriangleCount();
  }
  setStlExportInProgress(false);
  // Possible even with total above zero, since triangleCount() comes from the index count alone.
  if (written == 0) {
    return failExport(
        tr("no triangle of the scene could be read (every index lies outside its mesh's "
           "buffers); nothing was written"));
  }
  // Triangles skipped for bad indices are not in the file: the count says what is.
  if (written != total &&
      !(m_exportFile.seek(kCountOffset) && writeSTLnumber(m_exportFile, quint32(written)))) {
    return failExport(cannotWrite);
  }
  // The target keeps its old content until this call, so the count must be corrected before it.
  if (!m_out.commit(m_exportFile)) return failExport(m_out.why());
  if (written != total) {
    qWarning(
        "Mesh export: %llu triangles whose indices lie outside their mesh's buffers were left "
        "out of %s.",
        static_cast<unsigned long long>(total - written), qPrintable(m_out.target()));
  }
  return true;
}

void ExportLibrary::registerExportLibraryQML() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  // Registered under this exact spelling, with the space before the asterisk, so that the type can
  // be looked up by that string.
  qRegisterMetaType<QVector<Qt3DCore::QEntity*>>("QVector<Qt3DCore::QEntity *>");
  qmlRegisterType<Exportlib>("LumenVat.MeshWriter", 1, 0, "Exportlib");
}
