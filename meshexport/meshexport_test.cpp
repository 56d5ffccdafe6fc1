// Scenes built in code are written by Exportlib and read back byte by byte, by our own STL reader
// and by admesh; the QML side is exercised through a QQmlEngine as the front end uses it.
#include "meshexport/meshexport.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QMetaMethod>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <Qt3DExtras/QConeMesh>
#include <Qt3DExtras/QCuboidMesh>
#include <Qt3DExtras/QCylinderMesh>
#include <Qt3DExtras/QPlaneMesh>
#include <Qt3DExtras/QSphereMesh>
#include <Qt3DExtras/QTorusMesh>
#include <Qt3DRender/QBuffer>
#include <Qt3DRender/QBufferDataGenerator>
#include <Qt3DRender/QMesh>
#include <QtTest>
#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <memory>
#include <utility>

#include "app/slicer/readers/stl/stl.hpp"
#include "app/slicer/renderer/engine.hpp"
#include "meshexport/scenes.hpp"
#include "meshexport/stlcheck.hpp"

namespace {

using Qt3DCore::QEntity;
using Transform = Qt3DCore::QTransform;

const QByteArray kHeader = QByteArray("abcdefghij").repeated(8);

bool near(const QVector3D& a, const QVector3D& b, float eps = 1e-4f) {
  return (a - b).length() <= eps;
}

// A data generator that answers fixed bytes.
class BytesGenerator : public Qt3DRender::QBufferDataGenerator {
 public:
  explicit BytesGenerator(QByteArray bytes) : bytes_(std::move(bytes)) {}
  QByteArray operator()() override { return bytes_; }
  bool operator==(const Qt3DRender::QBufferDataGenerator& other) const override {
    const auto* same = Qt3DRender::functor_cast<BytesGenerator>(&other);
    return same != nullptr && same->bytes_ == bytes_;
  }
  QT3D_FUNCTOR(BytesGenerator)

 private:
  QByteArray bytes_;
};

QString describe(const QVector3D& v) {
  return QStringLiteral("(%1, %2, %3)").arg(v.x()).arg(v.y()).arg(v.z());
}

}  // namespace

class MeshExportTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;
  QUrl folder_;

  QString path(const QString& name) const { return dir_.filePath(name); }

  // Writes `entities` to <dir>/name.stl and reads the file back.
  std::optional<stlcheck::StlFile> exportScene(const QVector<QEntity*>& entities,
                                               const QString& name, bool* ok = nullptr) {
    Exportlib lib;
    const bool result = lib.exportStl(folder_, name, QVariant::fromValue(entities));
    if (ok != nullptr) *ok = result;
    return stlcheck::Read(path(name + ".stl"));
  }

  // The records hold the expected triangles in order, with "aa", unit normals that agree with
  // the winding, and the count in the header.
  void expectTriangles(const stlcheck::StlFile& stl,
                       const std::vector<std::array<QVector3D, 3>>& expected) {
    QCOMPARE(stl.header, kHeader);
    QCOMPARE(stl.count, quint32(expected.size()));
    QCOMPARE(stl.size, qint64(84 + 50 * expected.size()));
    QCOMPARE(stl.records.size(), int(expected.size()));
    for (size_t t = 0; t < expected.size(); ++t) {
      const stlcheck::Record& r = stl.records[int(t)];
      for (int k = 0; k < 3; ++k) {
        QVERIFY2(near(r.vertex[k], expected[t][k]),
                 qPrintable(QStringLiteral("triangle %1 vertex %2: %3, expected %4")
                                .arg(t)
                                .arg(k)
                                .arg(describe(r.vertex[k]), describe(expected[t][k]))));
      }
      QCOMPARE(r.attribute, QByteArray("aa"));
      const QVector3D n =
          QVector3D::crossProduct(r.vertex[1] - r.vertex[0], r.vertex[2] - r.vertex[0]);
      QVERIFY(near(r.normal, n.length() > 0 ? n.normalized() : QVector3D()));
    }
  }

  // Our reader and admesh both see `facets` triangles inside the box [lo, hi] with `volume`.
  void expectReadersAgree(const QString& file, int facets, double volume, QVector3D lo,
                          QVector3D hi) {
    auto table = stl::Load(file.toStdString());
    QVERIFY(table.has_value());
    QCOMPARE(int(table->Len()), facets);
    QVector3D min(1e30f, 1e30f, 1e30f), max(-1e30f, -1e30f, -1e30f);
    for (uint32_t t = 0; t < table->Len(); ++t) {
      for (const auto& v : table->Tri(t)) {
        const QVector3D p(v.X, v.Y, v.Z);
        for (int c = 0; c < 3; ++c) {
          min[c] = std::min(min[c], p[c]);
          max[c] = std::max(max[c], p[c]);
        }
      }
    }
    QVERIFY2(near(min, lo) && near(max, hi), qPrintable(describe(min) + " " + describe(max)));

    auto admesh = stlcheck::Admesh(file);
    QVERIFY2(admesh.has_value(), "admesh did not run or did not report the file");
    QCOMPARE(admesh->facets, facets);
    QVERIFY2(std::abs(admesh->volume - volume) < 1e-3 * std::max(1.0, volume),
             qPrintable(QString::number(admesh->volume)));
    QVERIFY(near(admesh->min, lo, 1e-3f));
    QVERIFY(near(admesh->max, hi, 1e-3f));
    QCOMPARE(admesh->normalsFixed, 0);  // our normals are the ones admesh computes
  }

  // A new entity under `parent` with the Extras mesh `kind` (0 cuboid, 1 sphere, 2 cylinder,
  // 3 cone, 4 torus, 5 plane) as extrasMeshes_data describes it, scaled by 2.
  static QEntity* addExtrasMesh(QEntity* parent, int kind) {
    auto* entity = new QEntity(parent);
    Qt3DRender::QGeometryRenderer* mesh = nullptr;
    if (kind == 0) {
      auto* m = new Qt3DExtras::QCuboidMesh(entity);
      m->setXExtent(2), m->setYExtent(4), m->setZExtent(6);
      mesh = m;
    } else if (kind == 1) {
      auto* m = new Qt3DExtras::QSphereMesh(entity);
      m->setRadius(2), m->setRings(5), m->setSlices(4);
      mesh = m;
    } else if (kind == 2) {
      auto* m = new Qt3DExtras::QCylinderMesh(entity);
      m->setRadius(1), m->setLength(3), m->setRings(2), m->setSlices(4);
      mesh = m;
    } else if (kind == 3) {
      auto* m = new Qt3DExtras::QConeMesh(entity);
      m->setBottomRadius(2), m->setTopRadius(1), m->setLength(3), m->setRings(2), m->setSlices(4);
      mesh = m;
    } else if (kind == 4) {
      auto* m = new Qt3DExtras::QTorusMesh(entity);
      m->setRadius(3), m->setMinorRadius(1), m->setRings(4), m->setSlices(4);
      mesh = m;
    } else {
      auto* m = new Qt3DExtras::QPlaneMesh(entity);
      m->setWidth(4), m->setHeight(2), m->setMeshResolution(QSize(3, 2));
      mesh = m;
    }
    auto* scale = new Transform(entity);
    scale->setScale(2);
    entity->addComponent(mesh);
    entity->addComponent(scale);
    return entity;
  }

  static std::vector<std::array<QVector3D, 3>> boxTriangles(QVector3D lo, QVector3D hi,
                                                            QVector3D (*place)(QVector3D)) {
    const auto v = scenes::BoxVertices(lo, hi);
    const auto idx = scenes::BoxIndices();
    std::vector<std::array<QVector3D, 3>> out;
    for (size_t t = 0; t < idx.size(); t += 3) {
      out.push_back({place(v[idx[t]]), place(v[idx[t + 1]]), place(v[idx[t + 2]])});
    }
    return out;
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    folder_ = QUrl::fromLocalFile(dir_.path());
    ExportLibrary::registerExportLibraryQML();
    ExportLibrary::registerExportLibraryQML();  // a second call does nothing
  }

  void cubeUnderTranslationAndScale() {
    // The entity translates by (10, 0, 0), its parent scales by 2: translated, then scaled.
    QEntity root;
    Transform* scale = nullptr;
    Transform* move = nullptr;
    QEntity* parent = scenes::AddGroup(&root, &scale);
    scale->setScale(2);
    const auto box = scenes::Mesh(scenes::BoxVertices({0, 0, 0}, {1, 1, 1}), scenes::BoxIndices());
    QEntity* cube = scenes::AddMesh(parent, box, &move);
    move->setTranslation({10, 0, 0});

    bool ok = false;
    auto stl = exportScene({cube}, QStringLiteral("cube"), &ok);
    QVERIFY(ok);
    QVERIFY(stl.has_value());
    expectTriangles(*stl, boxTriangles({0, 0, 0}, {1, 1, 1},
                                       [](QVector3D v) { return (v + QVector3D(10, 0, 0)) * 2; }));
    expectReadersAgree(path("cube.stl"), 12, 8, {20, 0, 0}, {22, 2, 2});
  }

  void parentRotationChildTranslationScale() {
    // Child: scale (2, 3, 4) then translation (1, 2, 3); parent: 90 degrees about z, then
    // translation (0, 0, 5). By hand, the vertex (x, y, z) lands at
    // child:  (2x + 1, 3y + 2, 4z + 3)
    // parent: rotation (x, y, z) -> (-y, x, z), then + (0, 0, 5):
    //         (-(3y + 2), 2x + 1, 4z + 8).
    QEntity root;
    Transform* turn = nullptr;
    Transform* place = nullptr;
    QEntity* parent = scenes::AddGroup(&root, &turn);
    turn->setRotation(QQuaternion::fromAxisAndAngle(0, 0, 1, 90));
    turn->setTranslation({0, 0, 5});
    const auto box = scenes::Mesh(scenes::BoxVertices({0, 0, 0}, {1, 1, 1}), scenes::BoxIndices());
    QEntity* child = scenes::AddMesh(parent, box, &place);
    place->setScale3D({2, 3, 4});
    place->setTranslation({1, 2, 3});

    auto byHand = [](QVector3D v) {
      return QVector3D(-(3 * v.y() + 2), 2 * v.x() + 1, 4 * v.z() + 8);
    };
    bool ok = false;
    auto stl = exportScene({child}, QStringLiteral("chain"), &ok);
    QVERIFY(ok);
    QVERIFY(stl.has_value());
    expectTriangles(*stl, boxTriangles({0, 0, 0}, {1, 1, 1}, byHand));
    // A 2 x 3 x 4 box: x from -5 to -2, y from 1 to 3, z from 8 to 12.
    expectReadersAgree(path("chain.stl"), 12, 24, {-5, 1, 8}, {-2, 3, 12});

    // A grandparent's transform applies last; a parent's second transform after its first.
    Transform* outer = nullptr;
    QEntity* grandparent = scenes::AddGroup(&root, &outer);
    outer->setScale(10);
    parent->setParent(grandparent);
    auto* again = new Transform(parent);
    again->setTranslation({1, 0, 0});
    parent->addComponent(again);
    Exportlib lib;
    QCOMPARE(lib.getParentsTransforms(child), (QVector<Transform*>{turn, again, outer}));
    auto stl2 = exportScene({child}, QStringLiteral("chain2"), &ok);
    QVERIFY(ok && stl2.has_value());
    expectTriangles(*stl2, boxTriangles({0, 0, 0}, {1, 1, 1}, [](QVector3D v) {
      return (QVector3D(-(3 * v.y() + 2), 2 * v.x() + 1, 4 * v.z() + 8) + QVector3D(1, 0, 0)) * 10;
    }));
  }

  void twoMeshesInListOrder() {
    QEntity root;
    const auto small =
        scenes::Mesh(scenes::BoxVertices({0, 0, 0}, {1, 1, 1}), scenes::BoxIndices());
    const auto large =
        scenes::Mesh(scenes::BoxVertices({5, 0, 0}, {7, 2, 2}), scenes::BoxIndices());
    QEntity* a = scenes::AddMesh(&root, small);
    QEntity* b = scenes::AddMesh(&root, large);
    bool ok = false;
    auto stl = exportScene({b, a}, QStringLiteral("two"), &ok);
    QVERIFY(ok && stl.has_value());
    auto expected = boxTriangles({5, 0, 0}, {7, 2, 2}, [](QVector3D v) { return v; });
    for (const auto& t : boxTriangles({0, 0, 0}, {1, 1, 1}, [](QVector3D v) { return v; })) {
      expected.push_back(t);
    }
    expectTriangles(*stl, expected);
    expectReadersAgree(path("two.stl"), 24, 9, {0, 0, 0}, {7, 2, 2});
  }

  void bufferLayouts_data() {
    QTest::addColumn<int>("layout");
    QTest::addColumn<bool>("generated");  // the bytes come from data generators
    for (bool generated : {false, true}) {
      const char* how = generated ? ", generated" : "";
      QTest::addRow("float positions, 32-bit indices%s", how) << 0 << generated;
      QTest::addRow("float positions, 16-bit indices%s", how) << 1 << generated;
      QTest::addRow("double positions, 32-bit indices%s", how) << 2 << generated;
      QTest::addRow("double positions, 16-bit indices%s", how) << 3 << generated;
      QTest::addRow("interleaved at an offset, 16-bit indices%s", how) << 4 << generated;
    }
  }

  void bufferLayouts() {
    QFETCH(int, layout);
    QFETCH(bool, generated);
    const auto vertices = scenes::BoxVertices({-1, -2, -3}, {4, 5, 6});
    const auto indices = scenes::BoxIndices();
    scenes::MeshData mesh = scenes::Mesh(vertices, indices);
    if (layout == 1 || layout == 3 || layout == 4) mesh = scenes::WithShortIndices(mesh, indices);
    if (layout == 2 || layout == 3) mesh = scenes::WithDoubles(mesh, vertices);
    if (layout == 4) mesh = scenes::Interleaved(mesh, vertices, 12);
    QEntity root;
    QEntity* entity = scenes::AddMesh(&root, mesh);
    if (generated) {
      // As Qt 3D Extras meshes keep theirs: no front-end data, a generator that makes it.
      const auto renderer = entity->componentsOfType<Qt3DRender::QGeometryRenderer>().front();
      for (Qt3DRender::QAttribute* attribute : renderer->geometry()->attributes()) {
        Qt3DRender::QBuffer* buffer = attribute->buffer();
        const QByteArray bytes = buffer->data();
        buffer->setData(QByteArray());
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        buffer->setDataGenerator(Qt3DRender::QBufferDataGeneratorPtr(new BytesGenerator(bytes)));
        QT_WARNING_POP
      }
    }
    bool ok = false;
    auto stl = exportScene({entity}, QStringLiteral("layout"), &ok);
    QVERIFY(ok && stl.has_value());
    expectTriangles(*stl, boxTriangles({-1, -2, -3}, {4, 5, 6}, [](QVector3D v) { return v; }));
  }

  void meshesThatAreNotExported() {
    QEntity root;
    const auto box = scenes::Mesh(scenes::BoxVertices({0, 0, 0}, {1, 1, 1}), scenes::BoxIndices());
    scenes::MeshData lines = box;
    lines.primitive = Qt3DRender::QGeometryRenderer::Lines;
    QEntity* lineMesh = scenes::AddMesh(&root, lines);
    QEntity* noTransform = scenes::AddMesh(&root, box);
    noTransform->removeComponent(noTransform->componentsOfType<Transform>().first());
    QEntity* empty = new QEntity(&root);
    QEntity* cube = scenes::AddMesh(&root, box);

    bool ok = false;
    auto stl = exportScene({lineMesh, noTransform, empty, cube}, QStringLiteral("mixed"), &ok);
    QVERIFY(ok && stl.has_value());
    expectTriangles(*stl, boxTriangles({0, 0, 0}, {1, 1, 1}, [](QVector3D v) { return v; }));

    // Nothing to export, or a value that is no entity list: refused with the reason, and no file
    // is made (an empty STL would slice to nothing without a word).
    const QVariant values[] = {QVariant::fromValue(QVector<QEntity*>{}), QVariant(42),
                               QVariant(QStringLiteral("cube")),
                               QVariant::fromValue(QVector<QEntity*>{lineMesh, empty})};
    for (const QVariant& v : values) {
      Exportlib lib;
      QSignalSpy errors(&lib, &Exportlib::lastErrorChanged);
      QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no triangles to write"));
      QVERIFY(!lib.exportStl(folder_, QStringLiteral("none"), v));
      QVERIFY(!QFile::exists(path("none.stl")));
      QCOMPARE(errors.size(), 1);
      QVERIFY2(lib.lastError().startsWith("The scene was not exported: the scene has no triangles"),
               qPrintable(lib.lastError()));
      QVERIFY(QDir(dir_.path()).entryList({"none*"}).isEmpty());
    }
    // A list of objects (what a JavaScript array becomes) keeps its entities.
    Exportlib lib;
    QVERIFY(lib.exportStl(folder_, QStringLiteral("list"),
                          QVariantList{QVariant::fromValue<QObject*>(cube), QVariant(1)}));
    QCOMPARE(stlcheck::Read(path("list.stl"))->count, 12u);
  }

  void meshLoadedFromFile() {
    // Qt 3D's QMesh has no geometry on this side, only the factory the renderer would run.
    const QString obj = path("model.obj");
    {
      QFile file(obj);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(
          "v 0 0 0\nv 2 0 0\nv 2 2 0\nv 0 2 0\n"
          "v 0 0 2\nv 2 0 2\nv 2 2 2\nv 0 2 2\n"
          "f 1 3 2\nf 1 4 3\nf 5 6 7\nf 5 7 8\nf 1 2 6\nf 1 6 5\n"
          "f 2 3 7\nf 2 7 6\nf 3 4 8\nf 3 8 7\nf 4 1 5\nf 4 5 8\n");
    }
    QEntity root;
    auto* entity = new QEntity(&root);
    auto* mesh = new Qt3DRender::QMesh(entity);
    mesh->setSource(QUrl::fromLocalFile(obj));
    auto* transform = new Transform(entity);
    transform->setTranslation({0, 0, 1});
    entity->addComponent(mesh);
    entity->addComponent(transform);
    QVERIFY(mesh->geometry() == nullptr);

    bool ok = false;
    auto stl = exportScene({entity}, QStringLiteral("loaded"), &ok);
    QVERIFY(ok && stl.has_value());
    QCOMPARE(stl->count, 12u);
    QCOMPARE(stl->records.size(), 12);
    expectReadersAgree(path("loaded.stl"), 12, 8, {0, 0, 1}, {2, 2, 3});

    // A model file that cannot be loaded gives no triangles; the rest of the scene is written.
    auto* lost = new QEntity(&root);
    auto* missing = new Qt3DRender::QMesh(lost);
    missing->setSource(QUrl::fromLocalFile(path("gone.obj")));
    lost->addComponent(missing);
    lost->addComponent(new Transform(lost));
    stl = exportScene({lost, entity}, QStringLiteral("partly"), &ok);
    QVERIFY(ok && stl.has_value());
    QCOMPARE(stl->count, 12u);
  }

  // Qt 3D Extras meshes keep their data in buffer generators, not in the buffers' front-end
  // data. Each one here stands under a parent that turns it upright (90 degrees about x: (x, y,
  // z) -> (x, -z, y)) and moves it by (10, 0, 5); its own transform scales it by 2. Its facets
  // and world box are computed by hand from the mesh's parameters (all Y-up in their own space):
  //   cuboid 2 x 4 x 6, 2 x 2 grid a face: 6 faces x 2 = 12 facets, box +-1, +-2, +-3
  //   sphere radius 2, 5 rings, 4 slices: vertex rings at -90, -54, -18, 18, 54, 90 degrees,
  //     2 x slices x (rings - 1) = 32 facets; y +-2, x and z +-2 cos 18 degrees
  //   cylinder radius 1, length 3, 2 rings, 4 slices: 2 x 4 x 1 side + 2 x 4 cap = 16; +-1, +-1.5
  //   cone radii 2 and 1, length 3, 2 rings, 4 slices: as the cylinder, 16; +-2, +-1.5
  //   torus radii 3 and 1, 4 rings, 4 slices: 2 x 4 x 4 = 32 facets, x, y +-4, z +-1 (it lies
  //     in its own xy plane)
  //   plane 4 x 2 with a 3 x 2 vertex grid: 2 x 2 x 1 = 4 facets, x +-2, y 0, z +-1
  void extrasMeshes_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("facets");
    QTest::addColumn<QVector3D>("lo");  // in the mesh's own space
    QTest::addColumn<QVector3D>("hi");
    const float c18 = 2 * std::cos(float(M_PI) / 10);
    QTest::newRow("cuboid") << 0 << 12 << QVector3D(-1, -2, -3) << QVector3D(1, 2, 3);
    QTest::newRow("sphere") << 1 << 32 << QVector3D(-c18, -2, -c18) << QVector3D(c18, 2, c18);
    QTest::newRow("cylinder") << 2 << 16 << QVector3D(-1, -1.5, -1) << QVector3D(1, 1.5, 1);
    QTest::newRow("cone") << 3 << 16 << QVector3D(-2, -1.5, -2) << QVector3D(2, 1.5, 2);
    QTest::newRow("torus") << 4 << 32 << QVector3D(-4, -4, -1) << QVector3D(4, 4, 1);
    QTest::newRow("plane") << 5 << 4 << QVector3D(-2, 0, -1) << QVector3D(2, 0, 1);
  }

  void extrasMeshes() {
    QFETCH(int, kind);
    QFETCH(int, facets);
    QFETCH(QVector3D, lo);
    QFETCH(QVector3D, hi);
    QEntity root;
    Transform* upright = nullptr;
    QEntity* parent = scenes::AddGroup(&root, &upright);
    upright->setRotation(QQuaternion::fromAxisAndAngle(1, 0, 0, 90));
    upright->setTranslation({10, 0, 5});
    QEntity* entity = addExtrasMesh(parent, kind);

    bool ok = false;
    auto stl = exportScene({entity}, QStringLiteral("extras"), &ok);
    QVERIFY(ok);
    QVERIFY(stl.has_value());
    QCOMPARE(int(stl->count), facets);
    QCOMPARE(stl->records.size(), facets);
    // World box: scaled by 2, (x, y, z) -> (x, -z, y), then moved.
    auto place = [](QVector3D v) { return QVector3D(2 * v.x() + 10, -2 * v.z(), 2 * v.y() + 5); };
    const QVector3D a = place(lo), b = place(hi);
    const QVector3D wantLo(std::min(a.x(), b.x()), std::min(a.y(), b.y()), std::min(a.z(), b.z()));
    const QVector3D wantHi(std::max(a.x(), b.x()), std::max(a.y(), b.y()), std::max(a.z(), b.z()));
    QVector3D min(1e30f, 1e30f, 1e30f), max(-1e30f, -1e30f, -1e30f);
    for (const stlcheck::Record& r : stl->records) {
      QCOMPARE(r.attribute, QByteArray("aa"));
      for (const QVector3D& v : r.vertex) {
        for (int c = 0; c < 3; ++c) {
          min[c] = std::min(min[c], v[c]);
          max[c] = std::max(max[c], v[c]);
        }
      }
    }
    QVERIFY2(near(min, wantLo, 1e-3f) && near(max, wantHi, 1e-3f),
             qPrintable(describe(min) + " " + describe(max) + ", expected " + describe(wantLo) +
                        " " + describe(wantHi)));
    // The closed cuboid, also as admesh sees it: 4 x 8 x 12 mm.
    if (kind == 0) expectReadersAgree(path("extras.stl"), 12, 384, wantLo, wantHi);
  }

  void extrasMeshesInOneScene() {
    // All six in one file, in list order: the count is the sum, each mesh's records in turn.
    QEntity root;
    QVector<QEntity*> all;
    for (int kind = 0; kind < 6; ++kind) all << addExtrasMesh(&root, kind);
    bool ok = false;
    auto stl = exportScene(all, QStringLiteral("allextras"), &ok);
    QVERIFY(ok && stl.has_value());
    QCOMPARE(stl->count, quint32(12 + 32 + 16 + 16 + 32 + 4));
    QCOMPARE(stl->records.size(), int(stl->count));
  }

  void indicesPastTheBuffers() {
    // Triangle 1 names vertex 8 of 8, triangle 3 vertex 40000; the index attribute announces
    // two triangles more than its buffer holds. Those four are skipped and the count says 10.
    auto indices = scenes::BoxIndices();
    indices[4] = 8;
    indices[9] = 40000;
    QEntity root;
    auto mesh = scenes::Mesh(scenes::BoxVertices({0, 0, 0}, {1, 1, 1}), indices);
    mesh.indexCount += 6;
    QEntity* entity = scenes::AddMesh(&root, mesh);
    Exportlib lib;
    QVERIFY(lib.exportStl(folder_, QStringLiteral("bad"),
                          QVariant::fromValue(QVector<QEntity*>{entity})));
    auto stl = stlcheck::Read(path("bad.stl"));
    QVERIFY(stl.has_value());
    QCOMPARE(stl->count, 10u);
    QCOMPARE(stl->size, qint64(84 + 10 * 50));
    auto expected = boxTriangles({0, 0, 0}, {1, 1, 1}, [](QVector3D v) { return v; });
    expected.erase(expected.begin() + 3);
    expected.erase(expected.begin() + 1);
    expectTriangles(*stl, expected);
    QCOMPARE(lib.totalTriangleCount(), 14u);  // progress still counts every announced triangle
    QCOMPARE(lib.exportedTriangleCount(), 14u);

    // 16-bit indices past the vertices, and a position buffer too short for its last vertex.
    auto shortMesh = scenes::WithShortIndices(mesh, indices);
    shortMesh.indexCount -= 6;
    shortMesh.positions.chop(4);  // vertex 7 loses its z
    QEntity* cut = scenes::AddMesh(&root, shortMesh);
    QVERIFY(lib.exportStl(folder_, QStringLiteral("bad16"),
                          QVariant::fromValue(QVector<QEntity*>{cut})));
    auto stl16 = stlcheck::Read(path("bad16.stl"));
    QVERIFY(stl16.has_value());
    int withVertex7 = 0;
    const auto box = scenes::BoxIndices();
    for (size_t t = 0; t < 12; ++t) {
      if (t == 1 || t == 3) continue;
      withVertex7 += int(std::count(box.begin() + 3 * t, box.begin() + 3 * t + 3, 7u) > 0);
    }
    QCOMPARE(stl16->count, quint32(10 - withVertex7));
    QCOMPARE(stl16->records.size(), int(stl16->count));
  }

  void positionReaders() {
    const float floats[] = {9, 1, 2, 3, 9, 9, 4, 5, 6, 9};
    const double doubles[] = {1, 2, 3, 4, 5, 6};
    QCOMPARE(Exportable::vertexCoordOnBuffer_float(floats, 1, 5, 1), QVector3D(4, 5, 6));
    QCOMPARE(Exportable::vertexCoordOnBuffer_double(doubles, 0, 3, 1), QVector3D(4, 5, 6));
    QCOMPARE(Exportable::vertexCoordOnBuffer_float(nullptr, 1, 5, 1), QVector3D());
    QCOMPARE(Exportable::vertexCoordOnBuffer_double(nullptr, 0, 3, 1), QVector3D());
  }

  void degenerateTriangleHasZeroNormal() {
    QEntity root;
    const auto mesh = scenes::Mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {0, 1, 1, 0, 1, 2});
    QEntity* entity = scenes::AddMesh(&root, mesh);
    auto stl = exportScene({entity}, QStringLiteral("flat"));
    QVERIFY(stl.has_value());
    QCOMPARE(stl->records.size(), 2);
    QCOMPARE(stl->records[0].normal, QVector3D(0, 0, 0));
    QCOMPARE(stl->records[1].normal, QVector3D(0, 0, 1));
  }

  void fileNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("file");
    QTest::newRow("no extension") << "part"
                                  << "part.stl";
    QTest::newRow("upper-case extension") << "Part.STL"
                                          << "Part.STL";
    QTest::newRow("other extension") << "part.obj"
                                     << "part.obj.stl";
  }

  void fileNames() {
    QFETCH(QString, name);
    QFETCH(QString, file);
    QEntity root;
    QEntity* cube = scenes::AddMesh(
        &root, scenes::Mesh(scenes::BoxVertices({0, 0, 0}, {1, 1, 1}), scenes::BoxIndices()));
    Exportlib lib;
    QVERIFY(lib.exportStl(folder_, name, QVariant::fromValue(QVector<QEntity*>{cube})));
    QVERIFY(QFile::exists(path(file)));
    QCOMPARE(QFile(path(file)).size(), qint64(84 + 12 * 50));
  }

  void progress_data() {
    QTest::addColumn<uint>("triangles");
    QTest::addColumn<QVector<float>>("values");
    QTest::newRow("fewer than one step") << 17856u << QVector<float>{};
    QTest::newRow("exactly one step") << 17857u << QVector<float>{100};
    QTest::newRow("two steps and a rest")
        << 40000u << QVector<float>{float(17857.0 / 40000 * 100), float(35714.0 / 40000 * 100)};
  }

  void progress() {
    QFETCH(uint, triangles);
    QFETCH(QVector<float>, values);
    QEntity root;
    QEntity* entity = scenes::AddMesh(&root, scenes::Strip(triangles));
    Exportlib lib;
    QSignalSpy progress(&lib, &Exportlib::progressbarValChanged);
    QSignalSpy running(&lib, &Exportlib::stlExportInProgressChanged);
    QVERIFY(lib.exportStl(folder_, QStringLiteral("strip"),
                          QVariant::fromValue(QVector<QEntity*>{entity})));
    QCOMPARE(progress.size(), values.size());
    for (int i = 0; i < values.size(); ++i) QCOMPARE(progress[i][0].toFloat(), values[i]);
    QCOMPARE(running.size(), 2);
    QCOMPARE(running[0][0].toBool(), true);
    QCOMPARE(running[1][0].toBool(), false);
    auto stl = stlcheck::Read(path("strip.stl"));
    QVERIFY(stl.has_value());
    QCOMPARE(stl->count, quint32(triangles));
    QCOMPARE(stl->size, qint64(84) + 50 * qint64(triangles));
  }

  void cancelRemovesThePartialFile() {
    QEntity root;
    QEntity* first = scenes::AddMesh(&root, scenes::Strip(30000));
    QEntity* second = scenes::AddMesh(&root, scenes::Strip(30000));
    const QVariant scene = QVariant::fromValue(QVector<QEntity*>{first, second});
    // A file of that name from before: a cancelled export leaves it as it was.
    {
      QFile old(path("big.stl"));
      QVERIFY(old.open(QIODevice::WriteOnly));
      old.write("an earlier scene");
    }
    Exportlib lib;
    // The front end cancels while the export processes events: after the second progress step,
    // in the second mesh. The file being written is the new one beside big.stl.
    int steps = 0;
    QVector<qint64> sizes;
    connect(&lib, &Exportlib::progressbarValChanged, &lib, [&] {
      const QStringList partial = QDir(dir_.path()).entryList({"big.stl.partial-*"});
      sizes.append(partial.size() == 1 ? QFile(path(partial.front())).size() : -1);
      if (++steps == 2) lib.setExportCanceled(true);
    });
    QSignalSpy running(&lib, &Exportlib::stlExportInProgressChanged);
    QVERIFY(!lib.exportStl(folder_, QStringLiteral("big"), scene));
    QCOMPARE(steps, 2);
    // Records reach the file in blocks: a mesh's first triangle at once, then every 17857.
    // Step 1 comes at triangle 17857 of the first mesh: only its first record is written.
    // Step 2 comes at triangle 5714 of the second: all of the first mesh and its first record.
    QCOMPARE(sizes, (QVector<qint64>{84 + 50, 84 + 50 * 30000 + 50}));
    QCOMPARE(QDir(dir_.path()).entryList({"big*"}), QStringList{"big.stl"});
    {
      QFile old(path("big.stl"));
      QVERIFY(old.open(QIODevice::ReadOnly));
      QCOMPARE(old.readAll(), QByteArray("an earlier scene"));
    }
    QCOMPARE(lib.exportedTriangleCount(), 2u * 17857u);
    QCOMPARE(running.size(), 2);
    QCOMPARE(running[1][0].toBool(), false);
    QVERIFY(lib.exportCanceled());
    QCOMPARE(lib.lastError(), QString());

    // The next export starts afresh and writes the whole scene.
    steps = 100;
    QVERIFY(lib.exportStl(folder_, QStringLiteral("big"), scene));
    QVERIFY(!lib.exportCanceled());
    auto stl = stlcheck::Read(path("big.stl"));
    QVERIFY(stl.has_value());
    QCOMPARE(stl->count, 60000u);
    QCOMPARE(stl->records.size(), 60000);
    QCOMPARE(QDir(dir_.path()).entryList({"big*"}), QStringList{"big.stl"});
  }

  void secondExportDuringAnExportIsRefused() {
    QEntity root;
    QEntity* strip = scenes::AddMesh(&root, scenes::Strip(20000));
    const QVariant scene = QVariant::fromValue(QVector<QEntity*>{strip});
    Exportlib lib;
    bool inner = true;
    connect(&lib, &Exportlib::progressbarValChanged, &lib,
            [&] { inner = lib.exportStl(folder_, QStringLiteral("inner"), scene); });
    QVERIFY(lib.exportStl(folder_, QStringLiteral("outer"), scene));
    QVERIFY(!inner);
    QVERIFY(!QFile::exists(path("inner.stl")));
    QCOMPARE(stlcheck::Read(path("outer.stl"))->records.size(), 20000);
  }

  void sceneDeletedDuringTheExport() {
    // The front end deletes both meshes' entities while the export processes events: the
    // export goes on with the data it took and the transforms it read.
    auto* root = new QEntity;
    Transform* move = nullptr;
    QEntity* first = scenes::AddMesh(root, scenes::Strip(20000), &move);
    move->setTranslation({0, 0, 1});
    QEntity* second = scenes::AddMesh(root, scenes::Strip(20000));
    Exportlib lib;
    connect(&lib, &Exportlib::progressbarValChanged, &lib,
            [&] { delete std::exchange(root, nullptr); });
    QVERIFY(lib.exportStl(folder_, QStringLiteral("deleted"),
                          QVariant::fromValue(QVector<QEntity*>{first, second})));
    auto stl = stlcheck::Read(path("deleted.stl"));
    QVERIFY(stl.has_value());
    QCOMPARE(stl->records.size(), 40000);
    QCOMPARE(stl->records[19999].vertex[0].z(), 1.0f);
    QCOMPARE(stl->records[20000].vertex[0].z(), 0.0f);
  }

  void writeFailuresLeaveNoFile() {
    QEntity root;
    QEntity* strip = scenes::AddMesh(&root, scenes::Strip(1000));
    const QVariant scene = QVariant::fromValue(QVector<QEntity*>{strip});
    Exportlib lib;
    auto refused = [&](const QUrl& folder, const QString& name, const QString& why) {
      QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(why)));
      QVERIFY(!lib.exportStl(folder, name, scene));
      QVERIFY2(lib.lastError() == "The scene was not exported: " + why + ".",
               qPrintable(lib.lastError()));
    };
    // A folder that does not exist: nothing can be created.
    refused(QUrl::fromLocalFile(path("missing")), "x",
            "cannot create " + path("missing/x.stl") + ": the folder does not exist");
    QVERIFY(!QFile::exists(path("missing/x.stl")));
    // A folder that is no local directory, and a bare path, which is one.
    refused(QUrl(QStringLiteral("http://127.0.0.1/files")), "x",
            "http://127.0.0.1/files is not a folder on this computer; choose a local folder");
    QVERIFY(!QFile::exists(QStringLiteral("/x.stl")));
    QVERIFY(lib.exportStl(QUrl(dir_.path()), QStringLiteral("bare"), scene));
    QCOMPARE(stlcheck::Read(path("bare.stl"))->count, 1000u);
    QCOMPARE(lib.lastError(), QString());

    // Things that are no file are refused before anything is written, and stay as they were:
    // a folder, a link to a device, a pipe, a link to nothing.
    QVERIFY(QDir(dir_.path()).mkdir("folder.stl"));
    QVERIFY(QFile::link(QStringLiteral("/dev/full"), path("full.stl")));
    QVERIFY(mkfifo(QFile::encodeName(path("pipe.stl")).constData(), 0600) == 0);
    QVERIFY(QFile::link(path("nowhere"), path("dangling.stl")));
    refused(folder_, "folder",
            path("folder.stl") + " is a folder, not a file; choose another name");
    refused(folder_, "full", path("full.stl") + " is a device, not a file; choose another name");
    refused(folder_, "pipe", path("pipe.stl") + " is a pipe, not a file; choose another name");
    refused(folder_, "dangling",
            path("dangling.stl") + " is a link to nothing; choose another name");
    QVERIFY(QFileInfo(path("folder.stl")).isDir());
    QCOMPARE(QFileInfo(path("full.stl")).symLinkTarget(), QStringLiteral("/dev/full"));
    QVERIFY(QFileInfo(path("pipe.stl")).exists());
    QVERIFY(QFileInfo(path("dangling.stl")).isSymLink());

    // A link to a file: the file it points to is replaced, the link stays.
    QVERIFY(QFile::link(path("bare.stl"), path("link.stl")));
    QVERIFY(lib.exportStl(folder_, QStringLiteral("link"),
                          QVariant::fromValue(QVector<QEntity*>{scenes::AddMesh(
                              &root, scenes::Mesh(scenes::BoxVertices({0, 0, 0}, {1, 1, 1}),
                                                  scenes::BoxIndices()))})));
    QVERIFY(QFileInfo(path("link.stl")).isSymLink());
    QCOMPARE(stlcheck::Read(path("bare.stl"))->count, 12u);

    // The disk fills up while the file is written (here: a limit on file size): the file that
    // was there keeps its content and nothing is left beside it.
    QSignalSpy running(&lib, &Exportlib::stlExportInProgressChanged);
    {
      struct rlimit before {};
      QVERIFY(getrlimit(RLIMIT_FSIZE, &before) == 0);
      const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit small = before;
      small.rlim_cur = 20000;
      QVERIFY(setrlimit(RLIMIT_FSIZE, &small) == 0);
      QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot write .*bare.stl"));
      const bool ok = lib.exportStl(folder_, QStringLiteral("bare"), scene);
      QVERIFY(setrlimit(RLIMIT_FSIZE, &before) == 0);
      std::signal(SIGXFSZ, previousHandler);
      QVERIFY(!ok);
    }
    QVERIFY2(lib.lastError().contains("check that the disk has room"), qPrintable(lib.lastError()));
    QCOMPARE(running.size(), 2);
    QCOMPARE(stlcheck::Read(path("bare.stl"))->count, 12u);
    QVERIFY(QDir(dir_.path()).entryList({"*.partial-*"}).isEmpty());
  }

  void metaObjectAsQmlSeesIt() {
    const QMetaObject& meta = Exportlib::staticMetaObject;
    QStringList methods;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
      methods << QString::fromLatin1(meta.method(i).methodSignature());
    }
    // The extension, lastErrorChanged, follows the signals the type has always had.
    QCOMPARE(methods,
             (QStringList{"stlExportInProgressChanged(bool)", "progressbarValChanged(float)",
                          "exportCanceledChanged(bool)", "lastErrorChanged(QString)",
                          "handleTrianglesExportedChanged()", "exportStl(QUrl,QString,QVariant)"}));
    QCOMPARE(meta.method(meta.methodOffset() + 4).methodType(), QMetaMethod::Slot);
    QCOMPARE(meta.method(meta.methodOffset() + 5).methodType(), QMetaMethod::Method);
    QStringList properties;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
      const QMetaProperty p = meta.property(i);
      QVERIFY(p.isWritable() && p.hasNotifySignal());
      properties << QString::fromLatin1(p.typeName()) + ' ' + p.name() + ' ' +
                        p.notifySignal().name();
    }
    QCOMPARE(properties, (QStringList{"bool stlExportInProgress stlExportInProgressChanged",
                                      "float progressbarVal progressbarValChanged",
                                      "bool exportCanceled exportCanceledChanged",
                                      "QString lastError lastErrorChanged"}));
    QCOMPARE(meta.enumeratorCount() - meta.enumeratorOffset(), 1);
    const QMetaEnum e = meta.enumerator(meta.enumeratorOffset());
    QCOMPARE(QString(e.name()), QStringLiteral("ExportStlCallStatus"));
    QCOMPARE(e.keyToValue("ExportStlCallStatus_OnlyCalculateTriangleCount"), 0);
    QCOMPARE(e.keyToValue("ExportStlCallStatus_ExtractMeshData"), 1);
    QVERIFY(QMetaType::type("QVector<Qt3DCore::QEntity *>") == qMetaTypeId<QVector<QEntity*>>());

    // Setters emit even when the value does not change.
    Exportlib lib;
    QSignalSpy canceled(&lib, &Exportlib::exportCanceledChanged);
    lib.setExportCanceled(false);
    lib.setExportCanceled(false);
    QCOMPARE(canceled.size(), 2);
  }

  void qmlCreatesExportlibAndExportsEntities() {
    // Entities as the front end makes them in QML: a loaded mesh under a scaled parent.
    const QString obj = path("qml.obj");
    {
      QFile file(obj);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 3 2\nf 1 2 4\nf 2 3 4\nf 1 4 3\n");
    }
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQml 2.15
import Qt3D.Core 2.15
import Qt3D.Render 2.15
import LumenVat.MeshWriter 1.0
QtObject {
    property url model
    property url folder
    property var lib: Exportlib {}
    property var scene: Entity {
        components: [ Transform { scale: 2 } ]
        Entity {
            id: one
            components: [ Mesh { source: model }, Transform { translation: Qt.vector3d(5, 0, 0) } ]
        }
        Entity {
            id: two
            components: [ Mesh { source: model }, Transform { translation: Qt.vector3d(0, 5, 0) } ]
        }
    }
    function run() { return lib.exportStl(folder, "fromqml", [two, one]) }
    function runChildren() { return lib.exportStl(folder, "children", scene.childNodes) }
}
)",
                      QUrl());
    std::unique_ptr<QObject> root(component.create());
    QVERIFY2(root != nullptr, qPrintable(component.errorString()));
    root->setProperty("model", QUrl::fromLocalFile(obj));
    root->setProperty("folder", folder_);
    QVariant ok;
    QVERIFY(QMetaObject::invokeMethod(root.get(), "run", Q_RETURN_ARG(QVariant, ok)));
    QVERIFY(ok.toBool());
    auto stl = stlcheck::Read(path("fromqml.stl"));
    QVERIFY(stl.has_value());
    QCOMPARE(stl->count, 8u);
    // Entity two first, as listed: its tetrahedron is at (0, 10, 0) .. (2, 12, 2).
    for (int t = 0; t < 4; ++t) {
      for (const QVector3D& v : stl->records[t].vertex) QVERIFY(v.y() >= 10 && v.x() <= 2);
    }
    for (int t = 4; t < 8; ++t) {
      for (const QVector3D& v : stl->records[t].vertex) QVERIFY(v.x() >= 10 && v.y() <= 2);
    }
    expectReadersAgree(path("fromqml.stl"), 8, 2 * 8.0 / 6, {0, 0, 0}, {12, 12, 2});

    // A QML list property of entities works as well as an array.
    QVERIFY(QMetaObject::invokeMethod(root.get(), "runChildren", Q_RETURN_ARG(QVariant, ok)));
    QVERIFY(ok.toBool());
    QCOMPARE(stlcheck::Read(path("children.stl"))->count, 8u);
  }
};

QTEST_MAIN(MeshExportTest)
#include "meshexport_test.moc"
