// A scene written by Exportlib is sliced by the real command-line slicer (the agent's slicing):
// each layer's lit pixels must match the cross-sections the scene shows.
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "meshexport/meshexport.hpp"
#include "meshexport/scenes.hpp"
#include "tests/support/artifacts.hpp"

class MeshExportSliceTest : public QObject {
  Q_OBJECT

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

    Exportlib lib;
    QVERIFY(lib.exportStl(QUrl::fromLocalFile(dir.path()), QStringLiteral("scene"),
                          QVariant::fromValue(QVector<Qt3DCore::QEntity*>{a, b})));

    // A 400 x 300 screen of 50 µm pixels (20 x 15 mm), layers of 100 µm, no anti-aliasing, the
    // scene's origin at the screen centre.
    QFile machine(dir.filePath("machine.json"));
    QVERIFY(machine.open(QIODevice::WriteOnly));
    machine.write(
        "{\"ProjectorWidth\": 400, \"ProjectorHeight\": 300, \"XYRes\": 50, "
        "\"PreviewGenerate\": 0, \"PreviewWidth\": 200, \"PreviewHeight\": 120}");
    machine.close();
    QFile profile(dir.filePath("profile.json"));
    QVERIFY(profile.open(QIODevice::WriteOnly));
    profile.write(
        "{\"ProfileID\": 1, \"Depth\": 100, \"AntiAlias\": 0, "
        "\"FillColor\": \"#ffffff\", \"BlankColor\": \"#000000\"}");
    profile.close();
    const QString plate = dir.filePath("plate");
    QProcess slicer;
    slicer.start(QStringLiteral(VATSLICE_PATH),
                 {"--quiet", "--machine", machine.fileName(), "--profile", profile.fileName(),
                  "--keep-position", dir.filePath("scene.stl"), plate});
    QVERIFY(slicer.waitForFinished(120000));
    QVERIFY2(slicer.exitCode() == 0, slicer.readAllStandardError().constData());
    QVERIFY(slicer.readAllStandardOutput().contains("layers: 40\n"));

    // Pixel (px, py) of the point (x, y) mm: the origin at (200, 150), rows growing downward.
    auto lit = [](const testsupport::Image& image, float x, float y) {
      return image.Red(uint32_t(200 + x / 0.05f), uint32_t(150 - y / 0.05f)) > 127;
    };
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
};

QTEST_MAIN(MeshExportSliceTest)
#include "meshexport_slice_test.moc"
