// One triangle mesh of the scene, written as binary STL records in world coordinates.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QVector3D>
#include <QVector>
#include <Qt3DCore/QTransform>
#include <Qt3DRender/QAttribute>
#include <Qt3DRender/QGeometry>
#include <Qt3DRender/QGeometryRenderer>

class QFileDevice;

// Reads the index and position buffers of one geometry renderer and appends its triangles to
// the export file. Created without a parent; the Exportlib whose list holds it deletes it.
// A buffer whose front-end data is empty is read through its data generator, which is where
// Qt 3D Extras meshes (CuboidMesh, SphereMesh, …) keep their vertices and indices.
//
// Choices where the mesh data leaves room:
// - A position attribute with byte stride 0 is tightly packed (Qt 3D's meaning): its stride is
//   taken as three elements.
// - A mesh without an index attribute has no triangles (triangle count 0): it is left out, with a
//   warning, and the rest of the scene is exported.
// - An index that points past the position buffer, or a triangle whose indices lie past the index
//   buffer, is never read: that triangle is skipped and counted in skippedTriangleCount(); the
//   Exportlib then corrects the file's triangle count.
// - The transform chain is multiplied into one matrix when writing starts (own transform first,
//   then the ancestors outwards: world = T_outermost * ... * T_own * vertex). A transform deleted
//   since the export began counts as the identity.
class Exportable : public QObject {
  Q_OBJECT

 public:
  // Runs setupAtts() and sets the triangle count. A null renderer gives an empty mesh.
  explicit Exportable(Qt3DRender::QGeometryRenderer* renderer, QObject* parent = nullptr);
  ~Exportable() override;

  // Finds the position and index attributes of the renderer's geometry. Without a geometry (or
  // when the last one came from the factory) the renderer's geometry factory makes one, which
  // this object then owns: that is how a mesh loaded from a file gets its data.
  void setupAtts();
  // Triangle count = index element count / 3; 0 without an index attribute.
  void setupTriangleCount();

  // Writes one 50-byte record per triangle: normal, the three world positions, "aa". Records are
  // gathered in memory and written and flushed at triangle 0 and every `flushInterval` triangles
  // after (0: only at the end), and at the end. Emits trianglesExportedChanged() once per
  // triangle. Without a file it only walks the triangles. Returns false when cancelled (records
  // not yet written are dropped) or when the file cannot be written (writeFailed() then says so).
  bool writeTrianglesToFile(QFileDevice* file, quint64 flushInterval);

  // The three components at element offset + stride * index, or the zero vector for a null
  // buffer. No bounds are checked here: callers check the index against the buffer.
  static QVector3D vertexCoordOnBuffer_float(const float* buffer, quint64 offset, quint64 stride,
                                             quint64 index);
  static QVector3D vertexCoordOnBuffer_double(const double* buffer, quint64 offset, quint64 stride,
                                              quint64 index);

  // The entity's own transform first, then its ancestors' from the nearest outwards.
  void setTransforms(const QVector<Qt3DCore::QTransform*>& transforms);
  QVector<Qt3DCore::QTransform*> transforms() const;

  quint64 triangleCount() const { return m_triangleCount; }
  // Triangles of the last writeTrianglesToFile that were skipped for indices past a buffer.
  quint64 skippedTriangleCount() const { return m_skippedTriangleCount; }
  bool writeFailed() const { return m_writeFailed; }

 signals:
  void trianglesExportedChanged();

 public slots:
  void handleExportCanceledChanged(bool cancel);

 private:
  void releaseFactoryGeometry();

  QPointer<Qt3DRender::QGeometryRenderer> m_geometryRenderer;
  QVector<QPointer<Qt3DCore::QTransform>> m_transforms;
  QVector<Qt3DRender::QAttribute*> m_attributes;
  Qt3DRender::QAttribute* m_positionAttribute = nullptr;
  Qt3DRender::QAttribute* m_indexAttribute = nullptr;
  quint64 m_indexByteOffset = 0;
  quint64 m_positionByteOffset = 0;
  quint64 m_positionByteStride = 0;
  quint32 m_indexElementSize = 0;
  quint32 m_positionElementSize = 0;
  quint64 m_indexCount = 0;  // kept: the attribute may go away with the scene
  quint64 m_triangleCount = 0;
  bool m_canceled = false;
  // The buffers' bytes are held by value (Qt shares them, nothing is copied), so they stay
  // readable even if the scene changes while the export processes events.
  QByteArray m_positionData;
  Qt3DRender::QAttribute::VertexBaseType m_positionBaseType = Qt3DRender::QAttribute::Float;
  QByteArray m_indexData;
  Qt3DRender::QAttribute::VertexBaseType m_indexBaseType = Qt3DRender::QAttribute::UnsignedInt;
  bool m_geometryFromFactory = false;
  Qt3DRender::QGeometry* m_factoryGeometry = nullptr;
  quint64 m_skippedTriangleCount = 0;
  bool m_writeFailed = false;
};
