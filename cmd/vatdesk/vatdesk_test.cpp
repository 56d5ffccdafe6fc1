// The desktop front end on a virtual X server, with the real agent beside the test program and
// printersim as the printer host: two models given on the command line appear on the plate,
// discovery finds printersim, the scene is sliced to the end, the layer viewer shows the plate's
// layer images, and the plate sent arrives at the host. Each step is checked on a grab of the
// window, and the grabs are kept in the artifacts directory.
#include "cmd/vatdesk/vatdesk.hpp"

#include <QDir>
#include <QJSValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QWheelEvent>
#include <QtTest>
#include <memory>
#include <optional>

#include "netlib/testing.hpp"
#include "tests/support/artifacts.hpp"
#include "tests/support/host.hpp"
#include "tests/support/stl_fixture.hpp"

namespace {

// Slicing, discovery and the upload may be slow on a loaded machine: conditions are awaited this
// long at most.
constexpr int kWaitMs = 60000;

// Pixels of the models' orange (the plate is grey, the background dark blue-grey).
int OrangePixels(const QImage& image) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      n += c.red() > 120 && c.red() > c.green() + 30 && c.green() > c.blue() + 20;
    }
  }
  return n;
}

// Pixels of the red of island frames and of models that do not fit (shaded).
int RedPixels(const QImage& image) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      n += c.red() > 150 && c.green() < 90 && c.blue() < 90;
    }
  }
  return n;
}

// Share of pixels brighter than mid-grey.
double LitShare(const QImage& image) {
  qint64 lit = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) lit += qGray(image.pixel(x, y)) > 127;
  }
  return double(lit) / (double(image.width()) * image.height());
}

// Mean absolute grey difference of two images of the same size.
double MeanDifference(const QImage& a, const QImage& b) {
  qint64 sum = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) sum += qAbs(qGray(a.pixel(x, y)) - qGray(b.pixel(x, y)));
  }
  return double(sum) / (double(a.width()) * a.height());
}

}  // namespace

class VatdeskTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> work, agentTmp;
  std::optional<testsupport::Host> sim;
  std::unique_ptr<vatdesk::Desk> desk;
  std::unique_ptr<QQmlApplicationEngine> engine;
  QQuickWindow* window = nullptr;
  QObject* netlib = nullptr;
  QString previousDir;
  int shots = 0;

  // The window's item of that objectName; the test stops when there is none.
  QQuickItem* item(const char* name) const {
    QQuickItem* found = window->findChild<QQuickItem*>(QString::fromLatin1(name));
    if (!found) qFatal("the window has no item named %s", name);
    return found;
  }
  QRect rectOf(QQuickItem* it) const {
    return it->mapRectToScene(QRectF(0, 0, it->width(), it->height())).toAlignedRect();
  }
  // Grabs the window and keeps the grab as artifacts/<n>-<step>.png.
  QImage grab(const QString& step) {
    const QImage image = window->grabWindow();
    QDir().mkpath(ARTIFACT_DIR);
    image.save(QString("%1/%2-%3.png").arg(ARTIFACT_DIR).arg(++shots).arg(step));
    return image;
  }
  // Grabs the window until `good` holds for the grab (or the wait ends), then keeps that grab.
  template <typename Check>
  QImage grabWhen(const QString& step, Check good) {
    // The caller checks the kept grab; a wait that ends without success shows there.
    (void)QTest::qWaitFor([&] { return good(window->grabWindow()); }, kWaitMs);
    return grab(step);
  }
  void click(const char* name) {
    QQuickItem* button = item(name);
    QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), kWaitMs);
    const QRect r = rectOf(button);
    QVERIFY2(window->contentItem()->contains(r.center()), name);
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, r.center());
  }
  // Calls a function of the window's QML with one argument.
  void call(const char* function, const QVariant& argument) {
    QVERIFY(QMetaObject::invokeMethod(window, function, Q_ARG(QVariant, argument)));
  }
  QString message() const { return item("message")->property("text").toString(); }
  bool messageIsError() const { return window->property("messageIsError").toBool(); }
  QJsonArray uploads() const {
    return QJsonDocument::fromJson(QByteArray::fromStdString(sim->UploadsText())).array();
  }
  // The layer viewer shows layer n of the plate, as in the plate's own file.
  void checkLayerShown(int layer, const QString& plate, double& litShare) {
    QQuickItem* slider = item("layerSlider");
    slider->setProperty("value", layer);
    QQuickItem* image = item("layerImage");
    const QUrl expected = QUrl::fromLocalFile(QString("%1/%2.png").arg(plate).arg(layer));
    QTRY_VERIFY_WITH_TIMEOUT(image->property("source").toUrl() == expected &&
                                 image->property("status").toInt() == 1,  // Image.Ready
                             kWaitMs);
    const QImage file(expected.toLocalFile());
    QVERIFY(!file.isNull());
    const QSizeF painted(image->property("paintedWidth").toReal(),
                         image->property("paintedHeight").toReal());
    QVERIFY(painted.width() > 100);
    const QPointF corner = image->mapToScene(
        QPointF((image->width() - painted.width()) / 2, (image->height() - painted.height()) / 2));
    // Pixels at the painted edges blend with the frame; compare the inside.
    const QRect shown = QRectF(corner, painted).toAlignedRect().adjusted(2, 2, -2, -2);
    const QImage onScreen = grabWhen(QString("layer%1").arg(layer), [&](const QImage& image) {
                              return LitShare(image.copy(shown)) > 0;
                            }).copy(shown);
    const QImage reference =
        file.scaled(painted.toSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
            .copy(QRect(2, 2, shown.width(), shown.height()));
    const double difference = MeanDifference(onScreen, reference);
    QVERIFY2(difference < 8, qPrintable(QString("mean grey difference %1").arg(difference)));
    litShare = LitShare(onScreen);
    QVERIFY2(qAbs(litShare - LitShare(reference)) < 0.01, qPrintable(QString::number(litShare)));
  }

 private slots:
  void initTestCase() {
    QCoreApplication::setOrganizationName("LumenVat");
    QCoreApplication::setOrganizationDomain("lumenvat.local");
    work = std::make_unique<QTemporaryDir>();
    agentTmp = std::make_unique<QTemporaryDir>();
    auto started = testsupport::Host::Start(PRINTERSIM_PATH);
    QVERIFY2(started.has_value(), started ? "" : started.error().message().c_str());
    sim.emplace(std::move(*started));
    sim->NameIn(work->path().toStdString());
    // Two models of different heights: the lower layers show both, the upper ones one.
    testsupport::WriteBoxStl(work->filePath("slab.stl").toStdString(), -40, -25, 20, 15, 1);
    testsupport::WriteBoxStl(work->filePath("tower.stl").toStdString(), 30, 5, 55, 30, 2);

    previousDir = QDir::currentPath();
    QDir::setCurrent(work->path());
    qputenv("TMPDIR", agentTmp->path().toLocal8Bit());
    const int port = netlib_testing::FreePort();
    netlib_testing::UseAgentPort(port);

    QStringList rejected;
    const QList<QUrl> models =
        vatdesk::ModelArguments({"slab.stl", "tower.stl", "notes.txt", "missing.stl"}, rejected);
    QCOMPARE(models.size(), 2);
    QCOMPARE(rejected.size(), 2);
    desk = std::make_unique<vatdesk::Desk>(models, work->filePath("scene"));
    QVERIFY(QDir().mkpath(work->filePath("scene")));
    engine = std::make_unique<QQmlApplicationEngine>();
    QVERIFY(vatdesk::Load(*engine, *desk));
    window = qobject_cast<QQuickWindow*>(engine->rootObjects().front());
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    netlib = window->findChild<QObject*>("netlib");
    QVERIFY(netlib);
    QVERIFY2(netlib_testing::WaitForPort(port, 20000), "the agent did not start");
  }

  void cleanupTestCase() {
    engine.reset();  // ends the agent
    desk.reset();
    QDir::setCurrent(previousDir);
    qunsetenv("TMPDIR");
    sim.reset();
    qInfo("screenshots in %s", ARTIFACT_DIR);
  }

  void wholePathFromModelToPrinter() {
    // The models on the plate.
    const QRect view = rectOf(item("plateView"));
    const QImage models = grabWhen(
        "models", [&](const QImage& image) { return OrangePixels(image.copy(view)) > 2000; });
    QVERIFY2(OrangePixels(models.copy(view)) > 2000, "the models are not seen on the plate");

    // A left drag on the slab (the models' pixels left of the view's middle) selects it and
    // moves it to the left on the plate; the camera stays where it is.
    {
      QPoint sum;
      int count = 0;
      for (int y = 0; y < view.height(); ++y) {
        for (int x = 0; x < view.width() / 2; ++x) {
          const QColor c = models.pixelColor(view.left() + x, view.top() + y);
          if (c.red() > 120 && c.red() > c.green() + 30 && c.green() > c.blue() + 20) {
            sum += QPoint(x, y);
            ++count;
          }
        }
      }
      QVERIFY(count > 500);
      const QPoint at = view.topLeft() + sum / count;
      QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, at);
      QTRY_COMPARE_WITH_TIMEOUT(item("plateView")->property("selected").toInt(), 0, kWaitMs);
      for (int step = 1; step <= 8; ++step) {
        QTest::mouseMove(window, at - QPoint(5 * step, 0));
      }
      QTRY_VERIFY_WITH_TIMEOUT(item("modelX")->property("value").toInt() < -3, kWaitMs);
      QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, at - QPoint(40, 0));
      grab("moved");

      // Shift and the wheel scale the selected model, a notch up and a notch down.
      for (int notch : {120, -120}) {
        const QPoint over = at - QPoint(40, 0);
        QWheelEvent wheel(over, window->mapToGlobal(over), QPoint(), QPoint(0, notch), Qt::NoButton,
                          Qt::ShiftModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(window, &wheel);
        QTRY_COMPARE_WITH_TIMEOUT(item("modelScale")->property("value").toInt(),
                                  notch > 0 ? 105 : 100, kWaitMs);
      }
    }

    // Slicing needs a printer: the refusal is shown.
    click("sliceButton");
    QTRY_VERIFY_WITH_TIMEOUT(message().startsWith("Discover a printer first"), kWaitMs);
    QVERIFY(messageIsError());
    QCOMPARE(window->property("sliceState").toString(), QString("idle"));

    // Discovery lists printersim with its three profiles.
    click("discoverButton");
    QTRY_VERIFY_WITH_TIMEOUT(
        window->property("printers").value<QJSValue>().property("length").toInt() > 0 &&
            !netlib->property("discoveryInProgress").toBool(),
        kWaitMs);
    const QJsonArray printers =
        QJsonDocument::fromVariant(window->property("printers").value<QJSValue>().toVariant())
            .array();
    int chosen = -1;
    for (int i = 0; i < printers.size(); ++i) {
      if (printers[i]["port"].toString() == QString::number(sim->port())) chosen = i;
    }
    QVERIFY2(chosen >= 0, qPrintable(QJsonDocument(printers).toJson()));
    item("printerBox")->setProperty("currentIndex", chosen);
    QCOMPARE(printers[chosen]["profiles_array"].toArray().size(), 3);
    QCOMPARE(item("profileBox")->property("count").toInt(), 3);
    grab("printer");

    // Slicing with the first profile (50 µm) to the end: 2 mm in 40 layers.
    click("sliceButton");
    QTRY_VERIFY_WITH_TIMEOUT(window->property("sliceState").toString() != "slicing", kWaitMs);
    QCOMPARE(window->property("sliceState").toString(), QString("done"));
    QVERIFY(netlib->property("slicingDone").toBool());
    const QString plate = window->property("plate").toString();
    QVERIFY(QFileInfo(plate + "/plate.json").isFile());
    QCOMPARE(window->property("plateLayers").toInt(), 40);
    QQuickItem* bar = item("sliceProgress");
    QCOMPARE(bar->property("value").toReal(), 1.0);
    {
      // A full bar: its fill reaches the right end.
      const QImage shot = grab("sliced");
      const QRect r = rectOf(bar);
      const int y = r.center().y();
      const QColor left = shot.pixelColor(r.left() + 3, y),
                   right = shot.pixelColor(r.right() - 3, y);
      QVERIFY2(qAbs(left.lightness() - right.lightness()) < 20,
               qPrintable(QString("%1 %2").arg(left.name(), right.name())));
    }

    // What the plate takes: print time and resin (and no problem layers), after slicing.
    QTRY_VERIFY_WITH_TIMEOUT(item("plateSummary")->isVisible(), kWaitMs);
    {
      const QString summary = item("plateSummary")->property("text").toString();
      QVERIFY2(summary.startsWith("Print time ") && summary.contains(" · resin ") &&
                   summary.contains("Faulty layers: none"),
               qPrintable(summary));
      const QVariantMap figures = window->property("summary").toMap();
      QVERIFY(figures["printSeconds"].toDouble() > 0);
      // Two boxes of 60 x 40 x 1 and 25 x 25 x 2 mm: 2400 + 1250 mm³.
      QVERIFY2(qAbs(figures["resinMl"].toDouble() - 3.65) < 0.2,
               qPrintable(figures["resinMl"].toString()));
    }
    grab("summary");

    // Two boxes standing on the plate have no island features.
    QTRY_COMPARE_WITH_TIMEOUT(item("layerViewer")->property("featuresState").toString(),
                              QString("found"), kWaitMs);
    QCOMPARE(item("featureList")->property("count").toInt(), 0);

    // The layer viewer: a low layer shows both models, a high one only the tower.
    double lowLit = 0, highLit = 0;
    checkLayerShown(10, plate, lowLit);
    checkLayerShown(30, plate, highLit);
    QVERIFY2(lowLit > highLit * 2, qPrintable(QString("%1 %2").arg(lowLit).arg(highLit)));

    // The layer image zooms in (here with its button; the wheel does the same about the
    // pointer) and back to the whole screen.
    {
      QQuickItem* flick = item("layerFlick");
      const qreal width = flick->width();
      click("zoomIn");
      QTRY_VERIFY_WITH_TIMEOUT(flick->property("contentWidth").toReal() > 1.4 * width, kWaitMs);
      QVERIFY(flick->property("interactive").toBool());
      // Zoomed about the middle, where the screen is: the tower's square fills more of it.
      QTRY_COMPARE_WITH_TIMEOUT(item("layerImage")->property("status").toInt(), 1, kWaitMs);
      const QRect shown = rectOf(flick);
      const QImage zoomed =
          grabWhen("zoomed", [&](const QImage& i) { return LitShare(i.copy(shown)) > highLit; });
      QVERIFY2(LitShare(zoomed.copy(shown)) > highLit,
               qPrintable(QString::number(LitShare(zoomed.copy(shown)))));
      item("layerViewer")->setProperty("zoom", 1);
      QTRY_COMPARE_WITH_TIMEOUT(flick->property("contentWidth").toReal(), width, kWaitMs);
    }

    // Sending: the plate arrives at the host under the job's name.
    click("sendButton");
    QTRY_VERIFY_WITH_TIMEOUT(
        uploads().size() == 1 && !netlib->property("sliceSendInProgress").toBool(), kWaitMs);
    const QJsonObject upload = uploads()[0].toObject();
    QCOMPARE(upload["fields"]["Path"].toString(), QString("plate"));
    QCOMPARE(upload["fields"]["ProfileID"].toString(), QString("1"));
    const auto files =
        testsupport::ZipContents(upload["files"][0]["path"].toString().toStdString());
    QVERIFY(files.count("plate.json") == 1);
    QCOMPARE(QByteArray::fromStdString(files.at("10.png")),
             QByteArray::fromStdString(testsupport::ReadAll((plate + "/10.png").toStdString())));
    grab("sent");

    // Downloading puts the plate's archive where the user chose.
    const QString archive = work->filePath("plate.zip");
    call("download", QUrl::fromLocalFile(archive));
    QTRY_VERIFY_WITH_TIMEOUT(message().startsWith("Plate saved to"), kWaitMs);
    QVERIFY(testsupport::ZipContents(archive.toStdString()).count("40.png") == 1);

    // Converting: the file, or the agent's refusal shown as an error.
    const QString converted = work->filePath("plate.ctb");
    QVERIFY(QMetaObject::invokeMethod(window, "convert", Q_ARG(QVariant, "ctb"),
                                      Q_ARG(QVariant, QUrl::fromLocalFile(converted))));
    QTRY_VERIFY_WITH_TIMEOUT(message() == "Converted file written to " + converted + "." ||
                                 message().startsWith("The plate was not converted: "),
                             kWaitMs);
    QCOMPARE(messageIsError(), !QFileInfo(converted).isFile());
    grab("converted");
  }

  // With the printer chosen, a model moved beyond its screen is marked before anything is
  // sliced: the line under the models says which edge and by how much, and it turns red.
  void aModelBeyondTheScreenIsMarkedBeforeSlicing() {
    // The two models were opened side by side, not on each other: the tower (x 30 to 55 mm in
    // its file) was put 5 mm right of the slab (x -40 to 20 mm), at x 25 mm; the slab has been
    // dragged to the left since.
    auto placed = [&](int index) {
      QVariant box;
      QMetaObject::invokeMethod(window, "placedBox", Q_RETURN_ARG(QVariant, box),
                                Q_ARG(QVariant, index));
      if (box.userType() == qMetaTypeId<QJSValue>()) box = box.value<QJSValue>().toVariant();
      return box.toList();
    };
    const QVariantList slab = placed(0), tower = placed(1);
    QVERIFY2(slab.size() == 6 && tower.size() == 6, "no boxes");
    QCOMPARE(tower[0].toDouble(), 25.0);
    QVERIFY(slab[3].toDouble() < 20);
    QQuickItem* warning = item("fitWarning");
    QVERIFY(!warning->isVisible());
    // The tower (x 30 to 55 mm in its file) moved so that its right edge is 20 mm past the
    // screen's 67.2 mm half-width.
    QVERIFY(QMetaObject::invokeMethod(window, "setModel", Q_ARG(QVariant, 1), Q_ARG(QVariant, "x"),
                                      Q_ARG(QVariant, 32.2)));
    QTRY_VERIFY_WITH_TIMEOUT(warning->isVisible(), kWaitMs);
    const QString text = warning->property("text").toString();
    QVERIFY2(text.contains("tower.stl reaches 20.0 mm past the right edge"), qPrintable(text));
    const QRect view = rectOf(item("plateView"));
    auto redPixels = [&](const QImage& image) { return RedPixels(image.copy(view)); };
    const QImage marked = grabWhen("beyond", [&](const QImage& i) { return redPixels(i) > 300; });
    QVERIFY2(redPixels(marked) > 300, "the model beyond the screen is not shown red");
    // Back on the plate: no warning.
    QVERIFY(QMetaObject::invokeMethod(window, "setModel", Q_ARG(QVariant, 1), Q_ARG(QVariant, "x"),
                                      Q_ARG(QVariant, -5)));
    QTRY_VERIFY_WITH_TIMEOUT(!warning->isVisible(), kWaitMs);
  }

  // A send the printer refuses: the reason reaches the line at the bottom.
  void aFailedSendShowsItsReason() {
    QJsonArray gone{
        QJsonObject{{"name", "Gone"},
                    {"ip", "127.0.0.1"},
                    {"port", "1"},
                    {"profiles_array",
                     QJsonArray{QJsonObject{{"Title", "x"}, {"ProfileID", 1}, {"Depth", 50}}}}}};
    window->setProperty("printers", gone.toVariantList());
    item("printerBox")->setProperty("currentIndex", 0);
    QTRY_VERIFY_WITH_TIMEOUT(message().startsWith("The printer's settings could not be read"),
                             kWaitMs);
    click("sendButton");
    QTRY_VERIFY_WITH_TIMEOUT(!netlib->property("sliceSendInProgress").toBool() &&
                                 message().startsWith("The plate was not sent: "),
                             kWaitMs);
    QVERIFY(messageIsError());
    QVERIFY2(message().size() > 30, qPrintable(message()));
    grab("send-failed");
  }

  // A plate with an island and an overhang (sliced by vatslice, as the agent would): the viewer
  // lists both features, choosing one shows its first layer with the feature framed in red.
  void islandFeaturesAreListedAndFramed() {
    const QString model = work->filePath("parts.stl"), plate = work->filePath("parts-plate");
    // A column with an arm hanging out 8 mm up, and a block floating 3 mm above the plate.
    testsupport::WriteStl(model.toStdString(),
                          testsupport::Join({testsupport::BoxFacets({0, 0, 0, 5, 5, 10}),
                                             testsupport::BoxFacets({5, 0, 8, 15, 5, 10}),
                                             testsupport::BoxFacets({25, 0, 3, 30, 5, 6})}));
    QProcess vatslice;
    vatslice.start(VATSLICE_PATH, {"-q", model, plate});
    QVERIFY(vatslice.waitForFinished(120000));
    QCOMPARE(vatslice.exitCode(), 0);

    window->setProperty("plate", plate);
    window->setProperty("plateLayers", 200);
    QQuickItem* viewer = item("layerViewer");
    viewer->setProperty("featuresState", "finding");
    desk->findFeatures(plate);
    QTRY_COMPARE_WITH_TIMEOUT(viewer->property("featuresState").toString(), QString("found"),
                              kWaitMs);
    const QVariantList features = viewer->property("features").toList();
    QCOMPARE(features.size(), 2);
    const QVariantMap island = features[0].toMap();
    QCOMPARE(island["kind"].toString(), QString("island"));
    QCOMPARE(island["firstLayer"].toInt(), 61);
    QCOMPARE(features[1].toMap()["kind"].toString(), QString("overhang"));
    QCOMPARE(item("featureList")->property("count").toInt(), 2);

    // Choosing the island in the list shows layer 61 with a red frame around the block.
    QQuickItem* list = item("featureList");
    const QRect row = rectOf(list);
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier,
                      QPoint(row.center().x(), row.top() + 8));
    QTRY_COMPARE_WITH_TIMEOUT(item("layerSlider")->property("value").toInt(), 61, kWaitMs);
    const QRect shown = rectOf(item("layerImage"));
    auto redPixels = [&](const QImage& image) { return RedPixels(image.copy(shown)); };
    const QImage framed =
        grabWhen("island", [&](const QImage& image) { return redPixels(image) > 20; });
    QVERIFY2(redPixels(framed) > 20, "the island is not framed");
    // A layer the features do not reach has no frame.
    item("layerSlider")->setProperty("value", 40);
    const QImage plain =
        grabWhen("no-feature", [&](const QImage& image) { return redPixels(image) == 0; });
    QCOMPARE(redPixels(plain), 0);
  }

  // Files that are no loadable model are refused before they reach the 3D view, with the
  // reason in the error line.
  void unreadableModelsAreRefused() {
    struct Case {
      QString name;
      QByteArray bytes;
      QString reason;
    };
    const std::string slab = testsupport::ReadAll(work->filePath("slab.stl").toStdString());
    const QByteArray truncated = QByteArray::fromStdString(slab.substr(0, 200));
    const Case cases[] = {
        {"broken.stl", QByteArray(300, 'x'), "not a model this program can read"},
        {"short.stl", "solid", "not a model this program can read"},
        {"truncated.stl", truncated, "not a model this program can read"},
        {"empty.obj", "# nothing\n", "not a model this program can read"},
        {"notes.txt", "v 1 2 3\nf 1 1 1\n",
         "not an STL or OBJ model (the name must end in .stl or .obj)"},
    };
    for (const Case& c : cases) {
      QFile file(work->filePath(c.name));
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(c.bytes);
      file.close();
      call("openModels", QVariantList{QUrl::fromLocalFile(file.fileName())});
      const QString expected = QString("Not opened: %1: %2.").arg(c.name, c.reason);
      QVERIFY2(message() == expected && messageIsError(), qPrintable(message()));
      QStringList rejected;
      QVERIFY2(vatdesk::ModelArguments({file.fileName()}, rejected).isEmpty(), qPrintable(c.name));
    }
    grab("unreadable");
  }
};

QTEST_MAIN(VatdeskTest)
#include "vatdesk_test.moc"
