// For tests and benchmarks: Qt 3D scenes built in code, with their meshes' data in buffers.
#pragma once

#include <QByteArray>
#include <QVector3D>
#include <QVector>
#include <Qt3DCore/QEntity>
#include <Qt3DCore/QTransform>
#include <Qt3DRender/QAttribute>
#include <Qt3DRender/QGeometryRenderer>
#include <cstdint>
#include <vector>

namespace scenes {

// One mesh's buffers as a geometry renderer sees them.
struct MeshData {
  QByteArray positions;
  Qt3DRender::QAttribute::VertexBaseType positionType = Qt3DRender::QAttribute::Float;
  uint positionCount = 0, positionOffset = 0, positionStride = 0;  // bytes
  QByteArray indices;
  Qt3DRender::QAttribute::VertexBaseType indexType = Qt3DRender::QAttribute::UnsignedInt;
  uint indexCount = 0;
  bool hasIndices = true;
  Qt3DRender::QGeometryRenderer::PrimitiveType primitive = Qt3DRender::QGeometryRenderer::Triangles;
};

// Tightly packed positions and 32-bit indices.
MeshData Mesh(const std::vector<QVector3D>& vertices, const std::vector<uint32_t>& indices);
// The same mesh with double positions and/or 16-bit indices.
MeshData WithDoubles(MeshData mesh, const std::vector<QVector3D>& vertices);
MeshData WithShortIndices(MeshData mesh, const std::vector<uint32_t>& indices);
// Positions interleaved with a 3-float normal (stride 24 bytes), after `lead` padding bytes.
MeshData Interleaved(MeshData mesh, const std::vector<QVector3D>& vertices, uint lead);

// The 8 corners and 12 outward-wound triangles of the box from `lo` to `hi`.
std::vector<QVector3D> BoxVertices(QVector3D lo, QVector3D hi);
std::vector<uint32_t> BoxIndices();

// A flat strip of `triangles` triangles in the z = 0 plane (2 per unit square, rows of 1000).
MeshData Strip(uint32_t triangles);

// A new entity under `parent` (may be null) with a geometry renderer for `mesh` and a transform,
// which `transform` receives when given.
Qt3DCore::QEntity* AddMesh(Qt3DCore::QEntity* parent, const MeshData& mesh,
                           Qt3DCore::QTransform** transform = nullptr);
// A new entity under `parent` with only a transform.
Qt3DCore::QEntity* AddGroup(Qt3DCore::QEntity* parent, Qt3DCore::QTransform** transform);

}  // namespace scenes
