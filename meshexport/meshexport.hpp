// The meshwriter plug-in: writes the triangle meshes of the front end's Qt 3D scene, each placed
// by its entity's transform and all its ancestors', as one binary STL file that the agent slices.
//
// File: 80 header bytes "abcdefghij" eight times, the triangle count (unsigned 32-bit, little
// endian), then one 50-byte record per triangle (normal, three vertices as 32-bit floats, "aa"),
// mesh after mesh in list order.
//
// Choices of this plug-in:
// - QML module URI "LumenVat.MeshWriter", version 1.0, type "Exportlib".
// - The file is written under a new name beside the one asked for (created exclusively) and
//   renamed over it only when complete. A failed or cancelled export removes that new file and
//   nothing else: a file that was there before keeps its content. A folder, device, pipe or
//   socket at the name is refused before anything is written; a link to a file replaces the
//   file it points to.
// - A failed export (the name is refused, the file cannot be created or written, the scene has
//   no triangle to write or more than 2^32 - 1) returns false, warns, and says why in lastError.
//   An empty file would slice to nothing without a word, so a scene without triangles fails.
// - A cancelled export returns false; the next export writes its own file from the start.
// - Triangles skipped for indices past a buffer are left out and the count in the file is
//   corrected to the records written.
// - Extension: the property lastError (string, after the three the type has always had, with
//   its signal lastErrorChanged after theirs): empty while no export has failed since the last
//   one began, else why the last one failed, in words for the user. Its setter always emits.
// - exportStl called again while an export runs (from the event processing inside it) is refused
//   with false; the running export goes on.
// - The Exportable objects of an export are deleted when the next export rebuilds the list, or
//   with the Exportlib.
#pragma once

#include <QFile>
#include <QObject>
#include <QUrl>
#include <QVariant>
#include <QVector>
#include <Qt3DCore/QEntity>
#include <Qt3DCore/QTransform>

#include "meshexport/exportable.hpp"
#include "meshexport/outfile.hpp"

// Writes scenes as STL; lives on the GUI thread and runs each export synchronously, processing
// pending events every `progressStep` triangles (when a cancel request can arrive).
class Exportlib : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool stlExportInProgress READ stlExportInProgress WRITE setStlExportInProgress NOTIFY
                 stlExportInProgressChanged)
  Q_PROPERTY(
      float progressbarVal READ progressbarVal WRITE setProgressbarVal NOTIFY progressbarValChanged)
  Q_PROPERTY(
      bool exportCanceled READ exportCanceled WRITE setExportCanceled NOTIFY exportCanceledChanged)
  Q_PROPERTY(QString lastError READ lastError WRITE setLastError NOTIFY lastErrorChanged)

 public:
  enum ExportStlCallStatus {
    ExportStlCallStatus_OnlyCalculateTriangleCount = 0,
    ExportStlCallStatus_ExtractMeshData = 1,
  };
  Q_ENUM(ExportStlCallStatus)

  Exportlib();
  ~Exportlib() override;

  bool stlExportInProgress() const { return m_stlExportInProgress; }
  float progressbarVal() const { return m_progressbarVal; }
  bool exportCanceled() const { return m_exportCanceled; }
  QString lastError() const { return m_lastError; }
  // The setters store and always emit, even an unchanged value.
  void setStlExportInProgress(bool stlExportInProgress);
  void setProgressbarVal(float progressbarVal);
  void setExportCanceled(bool exportCanceled);
  void setLastError(const QString& lastError);

  // One Exportable per entity that has both a triangle geometry renderer and a transform (the
  // last of each among its components), appended in entity order; others are skipped.
  void updateExportables(QVector<Exportable*>& exportables, QVector<Qt3DCore::QEntity*>& entities);
  // The transforms of the entity's ancestors, nearest first, each parent's in component order.
  QVector<Qt3DCore::QTransform*> getParentsTransforms(Qt3DCore::QEntity* entity);
  // Names the target (folder's local path / exportName, ".stl" added unless it ends so in any
  // case) and opens `file` on a new empty file beside it, which replaces the target when the
  // export completes. False when the folder is no local directory (a URL of another scheme; a
  // URL without a scheme is taken as a local path), when something other than a file is at the
  // target, or when the new file cannot be created.
  bool setExportFile(QFile& file, const QUrl& folder, const QString& exportName);
  // Write and flush; false when the bytes did not reach the file.
  bool writeSTLheader(QFile& file);
  bool writeSTLnumber(QFile& file, quint32 number);
  // Closes the file and removes it unless the export completed; the target is not touched.
  bool unsetExportFile(QFile& file);

  quint32 totalTriangleCount() const { return m_totalTriangleCount; }
  quint32 exportedTriangleCount() const { return m_exportedTriangleCount; }

 signals:
  void stlExportInProgressChanged(bool stlExportInProgress);
  void progressbarValChanged(float progressbarVal);
  void exportCanceledChanged(bool exportCanceled);
  void lastErrorChanged(QString lastError);

 public slots:
  // Counts one triangle; every progressStep triangles updates progressbarVal and processes the
  // application's pending events once.
  void handleTrianglesExportedChanged();

 public:
  // Writes the meshes of the entities in `v` (a QVector<Qt3DCore::QEntity *>, or a JavaScript
  // array or QML list property of entities; anything else is an empty list) to
  // folder/exportName. True when the whole file was written; false when cancelled or failed
  // (lastError then says why, unless cancelled), and then the target is as it was.
  Q_INVOKABLE bool exportStl(const QUrl& folder, const QString& exportName, const QVariant& v);

 private:
  // Removes the new file, warns and sets lastError with `why`; returns false.
  bool failExport(const QString& why);

  quint32 m_totalTriangleCount = 0;
  quint32 m_exportedTriangleCount = 0;
  bool m_stlExportInProgress = false;
  float m_progressbarVal = 0;
  bool m_exportCanceled = false;
  QVector<Qt3DCore::QEntity*> m_entities;
  QVector<Exportable*> m_exportables;
  QFile m_exportFile;  // open on the new file beside the target while an export writes
  quint64 m_progressStep = 17857;
  quint64 m_untilProgress = 17857;  // triangles left until the next progress step
  bool m_running = false;
  QString m_lastError;
  meshexport::OutFile m_out;
  QString m_failure;  // why setExportFile failed
};

class ExportLibrary {
 public:
  // Registers Exportlib with QML (URI "LumenVat.MeshWriter" 1.0) and the entity list type with
  // the meta-type system. Call once at start-up; later calls do nothing.
  static void registerExportLibraryQML();
};
