// A scene written by Exportlib is sliced by the real command-line slicer (the agent's slicing):
// each layer's lit pixels must match the cross-sections the scene shows, for meshes whose data is
// in their buffers and for Qt 3D Extras meshes, whose data comes from generators.
#include <QProcess>
#include <QTemporaryDir>
#include <Qt3DExtras/QCuboidMesh>
#include <Qt3DExtras/QCylinderMesh>
#include <QtTest>
#include <cmath>

#include "meshexport/meshexport.hpp"
#include "meshexport/scenes.hpp"
#include "tests/support/artifacts.hpp"

class MeshExportSliceTest : public QObject {
  Q_OBJECT

  // Writes the scene with Exportlib and slices it with vatslice: a 400 x 300 screen of 50 µm
  // pixels (20 x 15 mm), layers of 100 µm, no anti-aliasing, the scene's origin at the screen
  // centre, 40 layers (the scenes are 4 mm high). The plate's directory, empty on failure.
  QString sliceScene(const QTemporaryDir& dir, const QVector<Qt3DCore::QEntity*>& entities) {
    Exportlib lib;
    if (!lib.exportStl(QUrl::fromLocalFile(dir.path()), QStringLiteral("scene"),
                       QVariant::fromValue(entities))) {
      qWarning("%s", qPrintable(lib.lastError()));
      return {};
    }
    QFile machine(dir.filePath("machine.json"));
    if (!machine.open(QIODevice::WriteOnly)) return {};
    machine.write(
        "{\"ProjectorWidth\": 400, \"ProjectorHeight\": 300, \"XYRes\": 50, "
        "\"PreviewGenerate\": 0, \"PreviewWidth\": 200, \"PreviewHeight\": 120}");
    machine.close();
    QFile profile(dir.filePath("profile.json"));
    if (!profile.open(QIODevice::WriteOnly)) return {};
    profile.write(
        "{\"ProfileID\": 1, \"Depth\": 100, \"AntiAlias\": 0, "
        "\"FillColor\": \"#ffffff\", \"BlankColor\": \"#000000\"}");
    profile.close();
    const QString plate = dir.filePath("plate");
    QProcess slicer;
    slicer.start(QStringLiteral(VATSLICE_PATH),
                 {"--quiet", "--machine", machine.fileName(), "--profile", profile.fileName(),
                  "--keep-position", dir.filePath("scene.stl"), plate});
    if (!slicer.waitForFinished(120000) || slicer.exitCode() != 0) {
      qWarning("%s", slicer.readAllStandardError().constData());
      return {};
    }
    if (!slicer.readAllStandardOutput().contains("layers: 40\n")) return {};
    return plate;
  }

  // Whether the point (x, y) mm is lit: pixel (200 + x / 0.05, 150 - y / 0.05), rows growing
  // downward.
  static bool lit(const testsupport::Image& image, float x, float y) {
    return image.Red(uint32_t(200 + x / 0.05f), uint32_t(150 - y / 0.05f)) > 127;
  }

 private slots:
  void slicedLayersMatchTheScene() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    // Box A: a 4 x 4 x 2 box scaled by 2 and moved left: x -9 .. -1, y -4 .. 4, z 0 .. 4.
    // Box B: a 3 x 3 x 2 box whose parent turns it by 45 degrees about z and moves it to x = 5.
    Qt3DCore::QEntity root;
    Qt3DCore::QTransform* placeA = nullptr;
    Qt3DCore::QEntity* a = scenes::AddMesh(
        &root, scenes::Mesh(scenes::BoxVertices({0, 0, 0}, {4, 4, 2}), scenes::BoxIndices()),
        &placeA);
    placeA->setScale(2);
    placeA->setTranslation({-9, -4, 0});
    Qt3DCore::QTransform* turn = nullptr;
    Qt3DCore::QEntity* group = scenes::AddGroup(&root, &turn);
    turn->setRotation(QQuaternion::fromAxisAndAngle(0, 0, 1, 45));
    turn->setTranslation({5, 0, 0});
    Qt3DCore::QEntity* b = scenes::AddMesh(
        group,
        scenes::Mesh(scenes::BoxVertices({-1.5, -1.5, 0}, {1.5, 1.5, 2}), scenes::BoxIndices()));

    const QString plate = sliceScene(dir, {a, b});
    QVERIFY(!plate.isEmpty());

    struct Layer {
      int number;
      double pixels;  // 8 x 8 mm is 160 x 160 pixels; 3 x 3 mm is 3600
      bool withB;
    };
    for (const Layer& layer :
         {Layer{10, 160.0 * 160 + 3600, true}, Layer{30, 160.0 * 160, false}}) {
      const auto image = testsupport::DecodePngFile(
          (plate + QStringLiteral("/%1.png").arg(layer.number)).toStdString());
      QVERIFY(image.has_value());
      QCOMPARE(image->width, 400u);
      QCOMPARE(image->height, 300u);
      QVERIFY2(std::abs(double(image->Lit()) - layer.pixels) < 400,
               qPrintable(QStringLiteral("layer %1: %2 lit, expected %3")
                              .arg(layer.number)
                              .arg(image->Lit())
                              .arg(layer.pixels)));
      QVERIFY(lit(*image, -5, 0));               // A's centre
      QVERIFY(lit(*image, -8.8f, 3.8f));         // A's corner
      QVERIFY(!lit(*image, -0.5f, 0));           // between the boxes
      QCOMPARE(lit(*image, 5, 0), layer.withB);  // B's centre
      QCOMPARE(lit(*image, 7, 0), layer.withB);  // B's corner, turned onto the x axis
      QVERIFY(!lit(*image, 6.4f, 1.4f));  // inside the unturned square, outside the turned one
    }
  }

  void extrasMeshesSliceAsTheyAreShown() {
    // Qt 3D Extras meshes keep their data in buffer generators. A CuboidMesh 8 x 8 x 4 mm moved
    // to x = -5 and up 2 mm (z 0 .. 4), and a CylinderMesh of radius 2 mm and 64 slices, 4 mm
    // long along its y axis, which its parent stands upright (90 degrees about x) at x = 5.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Qt3DCore::QEntity root;
    auto* box = new Qt3DCore::QEntity(&root);
    auto* cuboid = new Qt3DExtras::QCuboidMesh(box);
    cuboid->setXExtent(8), cuboid->setYExtent(8), cuboid->setZExtent(4);
    auto* boxPlace = new Qt3DCore::QTransform(box);
    boxPlace->setTranslation({-5, 0, 2});
    box->addComponent(cuboid);
    box->addComponent(boxPlace);
    Qt3DCore::QTransform* upright = nullptr;
    Qt3DCore::QEntity* stand = scenes::AddGroup(&root, &upright);
    upright->setRotation(QQuaternion::fromAxisAndAngle(1, 0, 0, 90));
    upright->setTranslation({5, 0, 2});
    auto* column = new Qt3DCore::QEntity(stand);
    auto* cylinder = new Qt3DExtras::QCylinderMesh(column);
    cylinder->setRadius(2), cylinder->setLength(4), cylinder->setSlices(64), cylinder->setRings(2);
    column->addComponent(cylinder);
    column->addComponent(new Qt3DCore::QTransform(column));

    const QString plate = sliceScene(dir, {box, column});
    QVERIFY(!plate.isEmpty());
    for (int layer : {1, 20, 40}) {
      const auto image =
          testsupport::DecodePngFile((plate + QStringLiteral("/%1.png").arg(layer)).toStdString());
      QVERIFY(image.has_value());
      // 8 x 8 mm is 160 x 160 pixels; the 64-gon of radius 2 mm 12.55 mm², 5018 pixels.
      const double expected = 160.0 * 160 + 5018;
      QVERIFY2(std::abs(double(image->Lit()) - expected) < 400,
               qPrintable(QStringLiteral("layer %1: %2 lit, expected %3")
                              .arg(layer)
                              .arg(image->Lit())
                              .arg(expected)));
      QVERIFY(lit(*image, -5, 0));  // the box's centre
      QVERIFY(lit(*image, -8.8f, 3.8f));
      QVERIFY(!lit(*image, 0, 0));     // between them
      QVERIFY(lit(*image, 5, 0));      // the column's centre
      QVERIFY(lit(*image, 6.8f, 0));   // inside its rim
      QVERIFY(!lit(*image, 7.3f, 0));  // outside
      QVERIFY(!lit(*image, 6.6f, 1.6f));
    }
  }
};

QTEST_MAIN(MeshExportSliceTest)
#include "meshexport_slice_test.moc"
