/*
 * Builds meshes as raw byte buffers and places them in Qt 3D entity trees. Mesh() and Strip() make
 * a MeshData from nothing; the functions that take a MeshData rewrite one buffer and the fields
 * describing its layout but keep the counts, so they need the same vertices or indices the mesh
 * was made from. AddMesh() turns the result into attributes on a renderer, with each Qt object
 * parented below the new entity.
 */
#include "meshexport/scenes.hpp"

#include <Qt3DRender/QBuffer>
#include <Qt3DRender/QGeometry>
#include <cstring>

namespace scenes {

namespace {

// Appends the value's bytes in host order. The width comes from T, so the argument's type has to
// match the attribute type declared for the buffer: 4 bytes for a float, 8 for a double, 2 for a
// uint16_t.
template <typename T>
void append(QByteArray& bytes, T value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

MeshData Mesh(const std::vector<QVector3D>& vertices, const std::vector<uint32_t>& indices) {
  MeshData mesh;
  for (const QVector3D& v : vertices) {
    for (int c = 0; c < 3; ++c) append(mesh.positions, v[c]);
  }
  mesh.positionCount = uint(vertices.size());
  for (uint32_t i : indices) append(mesh.indices, i);
  mesh.indexCount = uint(indices.size());
  return mesh;
}

MeshData WithDoubles(MeshData mesh, const std::vector<QVector3D>& vertices) {
  mesh.positions.clear();
  for (const QVector3D& v : vertices) {
    for (int c = 0; c < 3; ++c) append(mesh.positions, double(v[c]));
  }
  mesh.positionType = Qt3DRender::QAttribute::Double;
  return mesh;
}

MeshData WithShortIndices(MeshData mesh, const std::vector<uint32_t>& indices) {
  mesh.indices.clear();
  // The cast keeps the low 16 bits, so indices must stay below 65536; 65536 itself would become 0.
  for (uint32_t i : indices) append(mesh.indices, uint16_t(i));
  mesh.indexType = Qt3DRender::QAttribute::UnsignedShort;
  return mesh;
}

MeshData Interleaved(MeshData mesh, const std::vector<QVector3D>& vertices, uint lead) {
  // The filler is not zero, so a reader that ignores the offset gets about 3.4e38 from four such
  // bytes instead of a plausible 0. Vertex i starts at lead + 24 * i: with a lead of 16, vertex 2
  // is at byte 64.
  mesh.positions = QByteArray(int(lead), '\x7f');
  for (const QVector3D& v : vertices) {
    for (int c = 0; c < 3; ++c) append(mesh.positions, v[c]);
    for (int c = 0; c < 3; ++c) append(mesh.positions, -1.0f);  // a normal the export ignores
  }
  mesh.positionType = Qt3DRender::QAttribute::Float;
  mesh.positionOffset = lead;
  mesh.positionStride = 24;
  return mesh;
}

// Corners 0 to 3 go round the lo.z face and 4 to 7 lie above them in the same order; BoxIndices()
// relies on this numbering.
std::vector<QVector3D> BoxVertices(QVector3D lo, QVector3D hi) {
  return {{lo.x(), lo.y(), lo.z()}, {hi.x(), lo.y(), lo.z()}, {hi.x(), hi.y(), lo.z()},
          {lo.x(), hi.y(), lo.z()}, {lo.x(), lo.y(), hi.z()}, {hi.x(), lo.y(), hi.z()},
          {hi.x(), hi.y(), hi.z()}, {lo.x(), hi.y(), hi.z()}};
}

// Two triangles per face, in the order z low, z high, y low, x high, y high, x low. For a unit box
// 0, 2, 1 has edges (1,1,0) and (1,0,0), whose cross product points to -z, out of the box. This
// holds while lo is below hi on each axis.
std::vector<uint32_t> BoxIndices() {
  return {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
          1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};
}

MeshData Strip(uint32_t triangles) {
  // Both divisions round up: 2001 triangles need 1001 squares and so 2 rows. The vertex grid
  // covers whole rows even when the last one is only partly used.
  const uint32_t squares = (triangles + 1) / 2, columns = 1000;
  const uint32_t rows = (squares + columns - 1) / columns;
  MeshData mesh;
  mesh.positions.reserve(int((rows + 1) * (columns + 1) * 12));
  for (uint32_t r = 0; r <= rows; ++r) {
    for (uint32_t c = 0; c <= columns; ++c) {
      append(mesh.positions, float(c));
      append(mesh.positions, float(r));
      append(mesh.positions, 0.0f);
    }
  }
  mesh.positionCount = (rows + 1) * (columns + 1);
  mesh.indices.reserve(int(triangles * 12));
  for (uint32_t t = 0; t < triangles; ++t) {
    const uint32_t square = t / 2, r = square / columns, c = square % columns;
    // a and b are the square's lower corners, d and e the upper ones. Triangle 2001 lies in square
    // 1000, so r = 1, c = 0 and a = 1001, giving 1001, 2003, 2002. Both halves share the diagonal
    // a-e and run counterclockwise seen from +z.
    const uint32_t a = r * (columns + 1) + c, b = a + 1, d = a + columns + 1, e = d + 1;
    if (t % 2 == 0) {
      append(mesh.indices, a), append(mesh.indices, b), append(mesh.indices, e);
    } else {
      append(mesh.indices, a), append(mesh.indices, e), append(mesh.indices, d);
    }
  }
  mesh.indexCount = triangles * 3;
  return mesh;
}

Qt3DCore::QEntity* AddMesh(Qt3DCore::QEntity* parent, const MeshData& mesh,
                           Qt3DCore::QTransform** transform) {
  auto* entity = AddGroup(parent, transform);
  auto* renderer = new Qt3DRender::QGeometryRenderer(entity);
  auto* geometry = new Qt3DRender::QGeometry(renderer);
  auto* positions = new Qt3DRender::QBuffer(geometry);
  positions->setData(mesh.positions);
  auto* position = new Qt3DRender::QAttribute(
      positions, Qt3DRender::QAttribute::defaultPositionAttributeName(), mesh.positionType, 3,
      mesh.positionCount, mesh.positionOffset, mesh.positionStride, geometry);
  geometry->addAttribute(position);
  if (mesh.hasIndices) {
    auto* indices = new Qt3DRender::QBuffer(geometry);
    indices->setData(mesh.indices);
    auto* index =
        new Qt3DRender::QAttribute(indices, mesh.indexType, 1, mesh.indexCount, 0, 0, geometry);
    // An attribute is a vertex attribute by default; this makes the renderer take the buffer as
    // indices.
    index->setAttributeType(Qt3DRender::QAttribute::IndexAttribute);
    geometry->addAttribute(index);
  }
  renderer->setGeometry(geometry);
  renderer->setPrimitiveType(mesh.primitive);
  entity->addComponent(renderer);
  return entity;
}

Qt3DCore::QEntity* AddGroup(Qt3DCore::QEntity* parent, Qt3DCore::QTransform** transform) {
  auto* entity = new Qt3DCore::QEntity(parent);
  // The entity owns the transform, so the pointer handed out is valid only as long as the entity
  // lives.
  auto* t = new Qt3DCore::QTransform(entity);
  entity->addComponent(t);
  if (transform != nullptr) *transform = t;
  return entity;
}

}  // namespace scenes
