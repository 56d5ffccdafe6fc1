#include "meshexport/exportable.hpp"

#include <QFileDevice>
#include <QMatrix4x4>
#include <Qt3DRender/QBuffer>
#include <Qt3DRender/QBufferDataGenerator>
#include <Qt3DRender/QGeometryFactory>
#include <QtGlobal>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

namespace {

constexpr size_t kRecordSize = 50;

struct ZeroIndex {};
struct NoPositions {};

// Unaligned reads: an attribute's byte offset need not be a multiple of its element size.
template <typename T>
T load(const char* bytes, quint64 element) {
  T value;
  std::memcpy(&value, bytes + element * sizeof(T), sizeof(T));
  return value;
}

template <typename T>
QVector3D coordinates(const T* buffer, quint64 offset, quint64 stride, quint64 index) {
  if (buffer == nullptr) return QVector3D();
  const char* bytes = reinterpret_cast<const char*>(buffer);
  const quint64 at = offset + stride * index;
  return QVector3D(float(load<T>(bytes, at)), float(load<T>(bytes, at + 1)),
                   float(load<T>(bytes, at + 2)));
}

// The buffer's bytes as the renderer will see them. Qt 3D Extras meshes (cuboid, sphere, …) and
// other generated geometry leave the front-end data empty and fill the buffer through its data
// generator on the render side; running the generator here gives the same bytes.
QByteArray bufferBytes(Qt3DRender::QBuffer* buffer) {
  if (buffer == nullptr) return {};
  QByteArray data = buffer->data();
  if (!data.isEmpty()) return data;
  QT_WARNING_PUSH
  QT_WARNING_DISABLE_DEPRECATED
  const Qt3DRender::QBufferDataGeneratorPtr generator = buffer->dataGenerator();
  QT_WARNING_POP
  return generator ? (*generator)() : QByteArray();
}

// The number of whole elements of `size` bytes in `data`.
quint64 elements(const QByteArray& data, quint32 size) {
  return size == 0 ? 0 : quint64(data.size()) / size;
}

}  // namespace

Exportable::Exportable(Qt3DRender::QGeometryRenderer* renderer, QObject* parent)
    : QObject(parent), m_geometryRenderer(renderer) {
  setupAtts();
  setupTriangleCount();
}

Exportable::~Exportable() { releaseFactoryGeometry(); }

void Exportable::releaseFactoryGeometry() {
  delete m_factoryGeometry;
  m_factoryGeometry = nullptr;
}

void Exportable::setupAtts() {
  if (m_geometryRenderer.isNull()) return;
  Qt3DRender::QGeometry* geometry = m_geometryRenderer->geometry();
  if (geometry == nullptr || m_geometryFromFactory) {
    // A mesh loaded from a file (QMesh) has no geometry on the front-end side, only the factory
    // that the renderer would run; running it here loads the file synchronously.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const Qt3DRender::QGeometryFactoryPtr factory = m_geometryRenderer->geometryFactory();
    QT_WARNING_POP
    if (factory) {
      releaseFactoryGeometry();
      m_factoryGeometry = (*factory)();
      geometry = m_factoryGeometry;
      m_geometryFromFactory = true;
    }
  }
  m_positionAttribute = m_indexAttribute = nullptr;
  m_indexCount = 0;
  m_positionData.clear();
  m_indexData.clear();
  m_attributes.clear();
  if (geometry == nullptr) {
    qWarning(
        "Mesh export: a mesh has no geometry (was its file loaded?) and was left out of "
        "the STL file.");
    return;
  }

  m_attributes = geometry->attributes();
  const QString positionName = Qt3DRender::QAttribute::defaultPositionAttributeName();
  for (Qt3DRender::QAttribute* attribute : qAsConst(m_attributes)) {
    Qt3DRender::QBuffer* buffer = attribute->buffer();
    if (attribute->name() == positionName) {
      m_positionAttribute = attribute;
      m_positionByteOffset = attribute->byteOffset();
      m_positionByteStride = attribute->byteStride();
      m_positionBaseType = attribute->vertexBaseType();
      m_positionElementSize = m_positionBaseType == Qt3DRender::QAttribute::Float    ? 4
                              : m_positionBaseType == Qt3DRender::QAttribute::Double ? 8
                                                                                     : 0;
      m_positionData = bufferBytes(buffer);
    } else if (attribute->attributeType() == Qt3DRender::QAttribute::IndexAttribute) {
      m_indexAttribute = attribute;
      m_indexByteOffset = attribute->byteOffset();
      m_indexBaseType = attribute->vertexBaseType();
      m_indexElementSize = m_indexBaseType == Qt3DRender::QAttribute::UnsignedInt     ? 4
                           : m_indexBaseType == Qt3DRender::QAttribute::UnsignedShort ? 2
                                                                                      : 0;
      m_indexData = bufferBytes(buffer);
      m_indexCount = attribute->count();
    }
  }
}

void Exportable::setupTriangleCount() {
  m_triangleCount = m_indexCount / 3;
  if (m_indexAttribute == nullptr && m_positionAttribute != nullptr) {
    qWarning(
        "Mesh export: a mesh without an index buffer was left out of the STL file; give "
        "the geometry an index attribute to export it.");
  }
}

void Exportable::setTransforms(const QVector<Qt3DCore::QTransform*>& transforms) {
  m_transforms.clear();
  for (Qt3DCore::QTransform* t : transforms) m_transforms.append(t);
}

QVector<Qt3DCore::QTransform*> Exportable::transforms() const {
  QVector<Qt3DCore::QTransform*> out;
  for (const QPointer<Qt3DCore::QTransform>& t : m_transforms) out.append(t.data());
  return out;
}

void Exportable::handleExportCanceledChanged(bool cancel) { m_canceled = cancel; }

QVector3D Exportable::vertexCoordOnBuffer_float(const float* buffer, quint64 offset, quint64 stride,
                                                quint64 index) {
  return coordinates(buffer, offset, stride, index);
}

QVector3D Exportable::vertexCoordOnBuffer_double(const double* buffer, quint64 offset,
                                                 quint64 stride, quint64 index) {
  return coordinates(buffer, offset, stride, index);
}

bool Exportable::writeTrianglesToFile(QFileDevice* file, quint64 flushInterval) {
  m_skippedTriangleCount = 0;
  m_writeFailed = false;

  // Own transform first, ancestors after: each one multiplies from the left.
  QMatrix4x4 world;
  for (const QPointer<Qt3DCore::QTransform>& t : qAsConst(m_transforms)) {
    if (!t.isNull()) world = t->matrix() * world;
  }
  const float* m = world.constData();  // column-major

  // Which triangles and vertices lie wholly inside the buffers.
  const quint64 indexStart = m_indexElementSize ? m_indexByteOffset / m_indexElementSize : 0;
  const quint64 indexElements = elements(m_indexData, m_indexElementSize);
  const quint64 trianglesInBuffer =
      indexElements > indexStart ? (indexElements - indexStart) / 3 : 0;
  const quint64 positionStart =
      m_positionElementSize ? m_positionByteOffset / m_positionElementSize : 0;
  quint64 positionStride = m_positionElementSize ? m_positionByteStride / m_positionElementSize : 0;
  if (positionStride == 0) positionStride = 3;  // tightly packed
  const quint64 positionElements = elements(m_positionData, m_positionElementSize);
  const quint64 vertexCount = positionElements >= positionStart + 3
                                  ? (positionElements - positionStart - 3) / positionStride + 1
                                  : 0;
  const bool positionsReadable = m_positionElementSize != 0 && !m_positionData.isEmpty();
  const char* indexBytes = m_indexData.constData();
  const char* positionBytes = m_positionData.constData();

  const quint64 perBlock =
      flushInterval == 0 ? m_triangleCount : qMin<quint64>(flushInterval, m_triangleCount);
  // Without a file nothing is gathered, so walking a mesh costs no memory.
  std::vector<char> block(file != nullptr ? size_t(perBlock + 1) * kRecordSize : 0);
  size_t used = 0;

  auto writeBlock = [&]() {
    if (used == 0) return true;
    if (file->write(block.data(), qint64(used)) != qint64(used) || !file->flush()) {
      m_writeFailed = true;
      return false;
    }
    used = 0;
    return true;
  };

  // One loop per buffer layout, so the per-triangle work has no type tests. ZeroIndex stands for
  // an index attribute of another base type (every index 0), NoPositions for positions that
  // cannot be read (every vertex at the origin).
  auto writeAll = [&](auto indexType, auto positionType) {
    using Index = decltype(indexType);
    using Position = decltype(positionType);
    quint64 untilFlush = 1;  // the first record is written at once, then every flushInterval
    for (quint64 t = 0; t < m_triangleCount; ++t) {
      if (m_canceled) return false;
      emit trianglesExportedChanged();
      if (file == nullptr) continue;

      bool readable = true;
      quint64 index[3] = {0, 0, 0};
      if constexpr (!std::is_same_v<Index, ZeroIndex>) {
        readable = t < trianglesInBuffer;
        if (readable) {
          for (int k = 0; k < 3; ++k) index[k] = load<Index>(indexBytes, indexStart + 3 * t + k);
        }
      }
      float p[3][3];
      if constexpr (std::is_same_v<Position, NoPositions>) {
        for (int k = 0; k < 3; ++k) {
          for (int c = 0; c < 3; ++c) p[k][c] = m[12 + c];
        }
      } else {
        readable =
            readable && index[0] < vertexCount && index[1] < vertexCount && index[2] < vertexCount;
        for (int k = 0; readable && k < 3; ++k) {
          const quint64 at = positionStart + positionStride * index[k];
          const float x = float(load<Position>(positionBytes, at));
          const float y = float(load<Position>(positionBytes, at + 1));
          const float z = float(load<Position>(positionBytes, at + 2));
          p[k][0] = m[0] * x + m[4] * y + m[8] * z + m[12];
          p[k][1] = m[1] * x + m[5] * y + m[9] * z + m[13];
          p[k][2] = m[2] * x + m[6] * y + m[10] * z + m[14];
        }
      }

      if (readable) {
        const float ax = p[1][0] - p[0][0], ay = p[1][1] - p[0][1], az = p[1][2] - p[0][2];
        const float bx = p[2][0] - p[0][0], by = p[2][1] - p[0][1], bz = p[2][2] - p[0][2];
        float n[3] = {ay * bz - az * by, az * bx - ax * bz, ax * by - ay * bx};
        const double length =
            std::sqrt(double(n[0]) * n[0] + double(n[1]) * n[1] + double(n[2]) * n[2]);
        if (length > 0) {
          // One division instead of three: the length is still taken in double precision.
          const double inverse = 1.0 / length;
          for (float& c : n) c = float(c * inverse);
        }
        char* record = block.data() + used;
        std::memcpy(record, n, 12);
        std::memcpy(record + 12, p, 36);
        record[48] = 'a';
        record[49] = 'a';
        used += kRecordSize;
      } else {
        ++m_skippedTriangleCount;
      }
      if (--untilFlush == 0) {
        if (!writeBlock()) return false;
        untilFlush = flushInterval;  // 0 wraps round: no further flush before the end
      }
    }
    return file == nullptr || writeBlock();
  };

  auto withPositions = [&](auto indexType) {
    if (!positionsReadable) return writeAll(indexType, NoPositions{});
    return m_positionElementSize == 4 ? writeAll(indexType, float{})
                                      : writeAll(indexType, double{});
  };
  if (m_indexElementSize == 4) return withPositions(quint32{});
  if (m_indexElementSize == 2) return withPositions(quint16{});
  return withPositions(ZeroIndex{});
}
