// The meshwriter plug-in: writes the triangle meshes of the front end's Qt 3D scene, each placed
// by its entity's transform and all its ancestors', as one binary STL file that the agent slices.
//
// File: 80 header bytes "abcdefghij" eight times, the triangle count (unsigned 32-bit, little
// endian), then one 50-byte record per triangle (normal, three vertices as 32-bit floats, "aa"),
// mesh after mesh in list order.
//
// Choices of this plug-in:
// - QML module URI "LumenVat.MeshWriter", version 1.0, type "Exportlib".
// - A failed export (the file cannot be created or written, or the scene has more than 2^32 - 1
//   triangles) returns false with a warning and leaves no file behind.
// - A cancelled export returns false and removes its partial file, so a half-written scene is
//   never handed to the agent; the next export writes its own file from the start.
// - Triangles skipped for indices past a buffer are left out and the count in the file is
//   corrected to the records written.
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
  // The setters store and always emit, even an unchanged value.
  void setStlExportInProgress(bool stlExportInProgress);
  void setProgressbarVal(float progressbarVal);
  void setExportCanceled(bool exportCanceled);

  // One Exportable per entity that has both a triangle geometry renderer and a transform (the
  // last of each among its components), appended in entity order; others are skipped.
  void updateExportables(QVector<Exportable*>& exportables, QVector<Qt3DCore::QEntity*>& entities);
  // The transforms of the entity's ancestors, nearest first, each parent's in component order.
  QVector<Qt3DCore::QTransform*> getParentsTransforms(Qt3DCore::QEntity* entity);
  // Names the file (folder's local path / exportName, ".stl" added unless it ends so in any
  // case), truncates and opens it. False when it cannot be opened or the folder is no local
  // directory (a URL of another scheme); a URL without a scheme is taken as a local path.
  bool setExportFile(QFile& file, const QUrl& folder, const QString& exportName);
  // Write and flush; false when the bytes did not reach the file.
  bool writeSTLheader(QFile& file);
  bool writeSTLnumber(QFile& file, quint32 number);
  bool unsetExportFile(QFile& file);

  quint32 totalTriangleCount() const { return m_totalTriangleCount; }
  quint32 exportedTriangleCount() const { return m_exportedTriangleCount; }

 signals:
  void stlExportInProgressChanged(bool stlExportInProgress);
  void progressbarValChanged(float progressbarVal);
  void exportCanceledChanged(bool exportCanceled);

 public slots:
  // Counts one triangle; every progressStep triangles updates progressbarVal and processes the
  // application's pending events once.
  void handleTrianglesExportedChanged();

 public:
  // Writes the meshes of the entities in `v` (a QVector<Qt3DCore::QEntity *>, or a JavaScript
  // array or QML list property of entities; anything else is an empty list) to
  // folder/exportName. True when the whole file was written; false
  // when cancelled or failed, and then no file is left.
  Q_INVOKABLE bool exportStl(const QUrl& folder, const QString& exportName, const QVariant& v);

 private:
  // Warns (`why` names the file as %1), closes and removes the file; returns false.
  bool failExport(const char* why);

  quint32 m_totalTriangleCount = 0;
  quint32 m_exportedTriangleCount = 0;
  bool m_stlExportInProgress = false;
  float m_progressbarVal = 0;
  bool m_exportCanceled = false;
  QVector<Qt3DCore::QEntity*> m_entities;
  QVector<Exportable*> m_exportables;
  QFile m_exportFile;
  quint64 m_progressStep = 17857;
  quint64 m_untilProgress = 17857;  // triangles left until the next progress step
  bool m_running = false;
};

class ExportLibrary {
 public:
  // Registers Exportlib with QML (URI "LumenVat.MeshWriter" 1.0) and the entity list type with
  // the meta-type system. Call once at start-up; later calls do nothing.
  static void registerExportLibraryQML();
};
