// Netlib with the real agent beside the test program (a link to the built one) and printersim as
// the printer host, both on free loopback ports: starting and ending the agent, discovery,
// profiles, a slice polled to the end, sending, downloading, conversion and vector export, the
// dynamic thickness table of an adaptive profile, and a QML scene doing what a front end does.

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <memory>
#include <optional>

#include "netlib/netlib.hpp"
#include "netlib/testing.hpp"
#include "tests/support/artifacts.hpp"
#include "tests/support/host.hpp"
#include "tests/support/stl_fixture.hpp"

using netlib_testing::Recorder;

namespace {

// Recorded signals read "name(arguments)". Cutting at the first "(" only keeps later parentheses
// inside the JSON: "fetchingResultChanged([{"Title":"a (b)"}])" becomes "[{"Title":"a (b)"}])",
// and dropping the last character leaves the array. Text that is not a JSON array gives an empty
// array, so callers see it as a wrong size.
QJsonArray ArrayOf(const QString& recorded) {
  const QString json = recorded.section('(', 1);
  return QJsonDocument::fromJson(json.left(json.size() - 1).toUtf8()).array();
}

}  // namespace

// Each test, and each row of a data-driven one, gets a new simulator, folder, agent and Netlib
// from init(), so no test depends on what another left behind. Tests drive Netlib's public calls
// and let the QTRY macros spin the event loop, without which no reply or timer tick would arrive.
// Signal order and counts are read from the recorder, final values from the properties.
class NetlibAgentTest : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> work, agentTmp;
  std::optional<testsupport::Host> sim;
  std::unique_ptr<Netlib> lib;
  std::unique_ptr<Recorder> recorder;
  // Ports are kept as text because Netlib's operations take them so, and the discovery result is
  // compared with the same text.
  QString hostPort, previousDir;

  // The constructor looks for the agent at this same place, so the path serves both to find
  // Netlib's child process and to start a rival agent.
  QString agentPath() const { return QCoreApplication::applicationDirPath() + "/agent"; }
  QUrl folder() const { return QUrl::fromLocalFile(work->path()); }

  // printersim's list of the plates it received.
  QJsonArray uploads() const {
    // The list is fetched at the moment of the call, so ask for it only after the send has ended.
    return QJsonDocument::fromJson(QByteArray::fromStdString(sim->UploadsText())).array();
  }

  // Both success and failure end slicingInProgress, so slicingDone is what tells them apart. A
  // failed check returns from this helper only; the calling test goes on to its next line.
  void sliceToTheEnd(const QString& profile) {
    QVERIFY(lib->agentSlice(folder(), "box.stl", "127.0.0.1", hostPort, profile, "box"));
    QTRY_VERIFY_WITH_TIMEOUT(!lib->slicingInProgress(), 60000);
    QVERIFY(lib->slicingDone());
  }

 private slots:
  void initTestCase() { NetLibrary::registerNetLibraryQML(); }

  // The agent runs in a working directory of the test's own (its network.json names
  // printersim) with its temporary files in another.
  void init() {
    work = std::make_unique<QTemporaryDir>();
    agentTmp = std::make_unique<QTemporaryDir>();
    auto started = testsupport::Host::Start(PRINTERSIM_PATH);
    // The message argument may be evaluated even when the check passes, hence the condition:
    // error() is read only when there is one.
    QVERIFY2(started.has_value(), started ? "" : started.error().message().c_str());
    sim.emplace(std::move(*started));
    hostPort = QString::number(sim->port());
    sim->NameIn(work->path().toStdString());
    // Profile 1 cuts this box into 20 layers. The progress, file name and layer count checks below
    // rely on that number, so a change to the box changes them too.
    testsupport::WriteBoxStl(work->filePath("box.stl").toStdString(), -5, -3, 5, 3, 1);
    testsupport::WriteBoxStl(work->filePath("tower.stl").toStdString(), 10, 10, 14, 14, 2);

    previousDir = QDir::currentPath();
    // The working directory, TMPDIR and the port setting must all be in place before the Netlib is
    // constructed: the agent process inherits the first two when it starts, and Netlib reads its
    // settings just once, at construction.
    QDir::setCurrent(work->path());
    qputenv("TMPDIR", agentTmp->path().toLocal8Bit());
    const int port = netlib_testing::FreePort();
    netlib_testing::UseAgentPort(port);
    lib = std::make_unique<Netlib>();
    // The recorder is attached after construction, so signals emitted by the constructor itself
    // are not among its entries.
    recorder = std::make_unique<Recorder>(lib.get());
    QVERIFY2(netlib_testing::WaitForPort(port, 10000), "the agent did not start");
  }

  // The order matters. The recorder was given a pointer to the Netlib and goes first; destroying
  // the Netlib ends the agent while its directories and the simulator still exist; the working
  // directory is left before the next init() replaces, and so deletes, the temporary folder.
  // Resetting an empty pointer does nothing, so tests may already have dropped the recorder and
  // Netlib themselves.
  void cleanup() {
    recorder.reset();
    lib.reset();
    QDir::setCurrent(previousDir);
    qunsetenv("TMPDIR");
    sim.reset();
  }

  void constructionStartsOneAgentAndDestructionEndsIt() {
    const auto agents = netlib_testing::ChildrenRunning(agentPath());
    QCOMPARE(agents.size(), size_t(1));
    QCOMPARE(lib->agentIsTerminated(), false);
    QElapsedTimer clock;
    clock.start();
    lib.reset();
    // Well under the default 30 s wait before a kill, so passing shows that the agent ended when
    // asked and was not killed after the wait ran out.
    QVERIFY(clock.elapsed() < 5000);
    QVERIFY(!netlib_testing::ProcessExists(agents.front()));
  }

  void discoveryAndProfilesOfPrintersim() {
    lib->agentDiscover();
    QTRY_VERIFY_WITH_TIMEOUT(!lib->discoveryInProgress(), 20000);
    const QStringList found = recorder->only({"discoveryResultChanged"});
    QCOMPARE(found.size(), 1);
    const QJsonArray printers = ArrayOf(found.front());
    QCOMPARE(printers.size(), 1);
    const QJsonObject printer = printers[0].toObject();
    QCOMPARE(printer["name"].toString(), QString("LumenVat Simulator"));
    QCOMPARE(printer["ip"].toString(), QString("127.0.0.1"));
    // toString() gives an empty text for a JSON number, so this also checks that the port is
    // delivered as a string.
    QCOMPARE(printer["port"].toString(), hostPort);
    QCOMPARE(printer["profiles_array"].toArray().size(), 3);

    lib->fetchProfiles("127.0.0.1", hostPort);
    // Fetching profiles has no in-progress property, so the signal itself is what can be waited
    // for.
    QTRY_VERIFY_WITH_TIMEOUT(!recorder->only({"fetchingResultChanged"}).isEmpty(), 10000);
    const QJsonArray profiles = ArrayOf(recorder->only({"fetchingResultChanged"}).front());
    QCOMPARE(profiles, printer["profiles_array"].toArray());
    // The text is parsed before it is compared, so spacing and key order in fetchedProfiles do not
    // matter.
    QCOMPARE(QJsonDocument::fromJson(lib->fetchedProfiles().toUtf8()).array(), profiles);
    // keys() returns the names sorted, so the expected list must be in alphabetical order.
    QCOMPARE(profiles[0].toObject().keys(), (QStringList{"Depth", "ProfileID", "Title"}));
  }

  void sliceSendDownloadAndExport() {
    sliceToTheEnd("1");
    const QString plate = lib->pathOfLayerImages();
    QVERIFY(QFileInfo(plate + "/plate.json").isFile());
    QVERIFY(QFileInfo(plate + "/20.png").isFile());
    QCOMPARE(lib->isDynamicThickness(), false);
    QCOMPARE(lib->layerCount(), QString("20"));

    // Progress in order: the request; the polls, each setting the count before the layer, with
    // layers never going back (polls answered before the slice request was answered may still
    // show the agent's idle record, all zeros); then the end.
    QStringList events =
        recorder->only({"slicingInProgressChanged", "pathOfLayerImagesChanged", "layerCountChanged",
                        "layerIDChanged", "slicingDoneChanged"});
    // The path may be announced anywhere among the polls. It is checked to come once and then
    // removed, so that the remaining middle events fall into pairs of count and layer.
    QCOMPARE(events.count("pathOfLayerImagesChanged(" + plate + ")"), 1);
    events.removeAll("pathOfLayerImagesChanged(" + plate + ")");
    // One opening event, at least one pair from a poll and three closing events: 1 + 2 + 3 = 6.
    QVERIFY(events.size() >= 6);
    QCOMPARE(events.front(), QString("slicingInProgressChanged(true)"));
    QCOMPARE(events.mid(events.size() - 3),
             (QStringList{"layerIDChanged()", "slicingInProgressChanged(false)",
                          "slicingDoneChanged(true)"}));
    int lastLayer = 0;
    // Steps over the pairs between the opening event and the last three. With 8 events, i is 1 and
    // 3, and the pairs are 1-2 and 3-4, leaving 5 to 7 for the end.
    for (int i = 1; i < events.size() - 3; i += 2) {
      QVERIFY2(events[i] == "layerCountChanged(20)" || events[i] == "layerCountChanged(0)",
               qPrintable(events[i]));
      QVERIFY2(events[i + 1].startsWith("layerIDChanged("), qPrintable(events[i + 1]));
      // "layerIDChanged(7)" gives "7)" after the cut, then "7", then 7.
      const int layer = events[i + 1].section('(', 1).chopped(1).toInt();
      QVERIFY(layer >= lastLayer && layer <= 20);
      lastLayer = layer;
    }
    // Done at 100 %, or above 75 % once plate.json is there.
    QVERIFY2(lastLayer * 100 / 20 > 75, qPrintable(QString::number(lastLayer)));

    lib->agentSliceSend("127.0.0.1", hostPort, "1", "box job", plate);
    QTRY_VERIFY_WITH_TIMEOUT(!lib->sliceSendInProgress(), 30000);
    const QJsonArray received = uploads();
    QCOMPARE(received.size(), 1);
    // The job name given to agentSliceSend reaches the printer host in the field "Path".
    QCOMPARE(received[0]["fields"]["Path"].toString(), QString("box job"));
    QCOMPARE(received[0]["fields"]["ProfileID"].toString(), QString("1"));

    // The archive replaces a file the user chose.
    const QString chosen = work->filePath("box.zip");
    netlib_testing::WriteFile(chosen, "an older file");
    // The destination has to be set before the download is requested, since the finished archive
    // is moved to wherever this property points.
    lib->setSliceDownloadFileUrl(QUrl::fromLocalFile(chosen));
    lib->agentSliceDownload(plate);
    // This setter emits on every call, so a download leaves two entries, one for its start and one
    // for its end. Nothing earlier in this test downloads, so the count starts from zero.
    QTRY_VERIFY_WITH_TIMEOUT(recorder->only({"sliceDownloadInProgressChanged"}).size() == 2, 30000);
    const std::vector<std::string> names = testsupport::ZipNames(chosen.toStdString());
    QVERIFY(std::find(names.begin(), names.end(), "plate.json") != names.end());
    QVERIFY(std::find(names.begin(), names.end(), "20.png") != names.end());

    // Conversion and vector export: a file at the chosen place, or the agent's refusal.
    const QString converted = work->filePath("box.ctb");
    lib->agentExportIndustryFormat("ctb", QUrl::fromLocalFile(converted));
    QTRY_VERIFY_WITH_TIMEOUT(!lib->exportIndustryFormatsInProgress(), 60000);
    if (lib->exportIndustryFormatsReply() == "Export was fine.") {
      // size() is 0 for a file that does not exist, so this one check covers both a missing and an
      // empty result.
      QVERIFY(QFileInfo(converted).size() > 0);
    } else {
      QCOMPARE(lib->exportIndustryFormatsReply(),
               QString("Export threw error.The agent cannot do this yet (status 501 Not "
                       "Implemented); update the agent."));
    }
    const QString nslice = work->filePath("box.nslice");
    lib->agentExportVectorFormat("50", folder(), "box.stl", QUrl::fromLocalFile(nslice));
    QTRY_VERIFY_WITH_TIMEOUT(!lib->exportVectorInProgress(), 60000);
    // Unlike the conversion above, which reports success with a sentence, vector export reports it
    // with an empty reply.
    if (lib->exportVectorReply().isEmpty()) {
      QVERIFY(QFileInfo(nslice).size() > 0);
    } else {
      QCOMPARE(lib->exportVectorReply(),
               QString("The agent cannot do this yet (status 501 Not Implemented); update the "
                       "agent."));
    }
  }

  void adaptiveProfileGivesTheDynamicThicknessTable() {
    sliceToTheEnd("3");
    QVERIFY(lib->isDynamicThickness());
    QFile file(lib->pathOfLayerImages() + "/dynamicthickness.json");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonArray table =
        QJsonDocument::fromJson(file.readAll()).object()["DynamicThickness"].toArray();
    QVERIFY(table.size() > 2);
    // Entry 0 is not a layer: a table of 21 entries means 20 layers.
    QCOMPARE(lib->layerCount(), QString::number(table.size() - 1));
    // Index 0 is left out because the method answers 0 for it whatever the table holds. Entry i is
    // expected as it stands, not added to those before it, and is narrowed to float because Netlib
    // stores 32-bit values.
    for (int i = 1; i < table.size(); ++i) {
      QCOMPARE(lib->dynamicThicknessReletiveZ(i), float(table[i].toDouble()));
    }

    // A uniform plate next: the flag drops, the count is the poll's.
    recorder->clear();
    sliceToTheEnd("1");
    QCOMPARE(recorder->only({"isDynamicThicknessChanged"}),
             QStringList{"isDynamicThicknessChanged(false)"});
    QCOMPARE(lib->layerCount(), QString("20"));
    // With no table left, index 1 is out of range and yields 0; a height here would mean that the
    // adaptive plate's table had survived.
    QCOMPARE(lib->dynamicThicknessReletiveZ(1), 0.0f);
  }

  void requestsMadeBeforeTheAgentListensWait() {
    // As a front end's Component.onCompleted does: discover before the agent listens.
    recorder.reset();
    lib.reset();
    netlib_testing::UseAgentPort(netlib_testing::FreePort());
    lib = std::make_unique<Netlib>();
    recorder = std::make_unique<Recorder>(lib.get());
    // Called without waiting for the port, unlike in init(), so the request is made while the
    // agent may still be starting.
    lib->agentDiscover();
    QTRY_VERIFY_WITH_TIMEOUT(!lib->discoveryInProgress(), 20000);
    const QJsonArray printers = ArrayOf(recorder->only({"discoveryResultChanged"}).front());
    QCOMPARE(printers.size(), 1);
    QCOMPARE(printers[0]["port"].toString(), hostPort);
    // This Netlib is new, so an empty text shows that having to wait was not reported as a
    // failure.
    QCOMPARE(lib->lastError(), QString());
  }

  void anAgentOfAnotherOnThePortIsLeftAlone() {
    // Another agent (another window's, one started by hand) holds the port first.
    recorder.reset();
    lib.reset();
    const int port = netlib_testing::FreePort();
    QProcess other;
    other.start(agentPath(), {QString::number(port)});
    // The rival must be listening before the Netlib is constructed; otherwise Netlib's own agent
    // could win the port.
    QVERIFY2(netlib_testing::WaitForPort(port, 10000), "the other agent did not start");
    netlib_testing::UseAgentPort(port);
    lib = std::make_unique<Netlib>();
    const QString taken = QString(
                              "The slicing agent could not start: port %1 is already in use by "
                              "another program, most likely another slicing agent (another "
                              "window of this application, one started by hand, or another "
                              "user's). Close it, then restart this application.")
                              .arg(port);
    QTRY_COMPARE_WITH_TIMEOUT(lib->lastError(), taken, 10000);
    // Nothing is sent to the other agent: discovery fails with the reason.
    lib->agentDiscover();
    QTRY_COMPARE(lib->discoveryInProgress(), false);
    QCOMPARE(lib->lastError(), "Printers could not be looked for: " + taken);
    lib.reset();
    QCOMPARE(other.state(), QProcess::Running);
    // QProcess may learn of an exit only later, through the event loop, so the state above could
    // be out of date. An open port shows that the other agent really survived the Netlib's
    // destruction.
    QVERIFY(netlib_testing::WaitForPort(port, 1000));
    other.terminate();
    QVERIFY(other.waitForFinished(10000));
  }

  void anAgentThatDiesIsTold() {
    const auto agents = netlib_testing::ChildrenRunning(agentPath());
    QCOMPARE(agents.size(), size_t(1));
    // SIGKILL cannot be caught, so the agent gets no chance to exit in an orderly way and its end
    // counts as a crash.
    QVERIFY(::kill(agents.front(), SIGKILL) == 0);
    const QString died =
        "The slicing agent stopped unexpectedly (it crashed); restart the application to start "
        "it again.";
    QTRY_COMPARE_WITH_TIMEOUT(lib->lastError(), died, 10000);
    // The call returns true even with the agent gone: the failure arrives afterwards, through
    // sliceSendInProgress and lastError.
    QVERIFY(lib->agentSliceSend("127.0.0.1", hostPort, "1", "job", work->path()));
    QTRY_COMPARE(lib->sliceSendInProgress(), false);
    QCOMPARE(lib->lastError(), "The plate was not sent: " + died);
  }

  void failedSlicesEndWithTheirReason_data() {
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("printer");  // "host" for printersim
    QTest::addColumn<QString>("profile");
    // Progress is polled every second, so 2000 leaves room for about two polls. The rows that
    // involve the printer host get 20000.
    QTest::addColumn<int>("withinMs");
    // A model the agent can refuse before it answers, and one only the job finds bad.
    QTest::newRow("model is a folder") << "folder.stl"
                                       << "host"
                                       << "1" << 2000;
    QTest::newRow("model is no STL") << "garbage.stl"
                                     << "host"
                                     << "1" << 2000;
    QTest::newRow("printer refuses") << "box.stl"
                                     << "127.0.0.1:1"
                                     << "1" << 20000;
    QTest::newRow("profile 99") << "box.stl"
                                << "host"
                                << "99" << 20000;
  }

  void failedSlicesEndWithTheirReason() {
    QFETCH(QString, model);
    QFETCH(QString, printer);
    QFETCH(QString, profile);
    QFETCH(int, withinMs);
    // mkdir() fails if the folder exists; it succeeds for every row because init() makes a new
    // work folder each time.
    QVERIFY(QDir(work->path()).mkdir("folder.stl"));
    // Neither form of STL: it does not begin with "solid", and read as binary the four bytes after
    // the 80-byte header would announce 2021161080 triangles, at 50 bytes each, in a file of 300
    // bytes.
    netlib_testing::WriteFile(work->filePath("garbage.stl"), QByteArray(300, 'x'));
    const QString ip = printer == "host" ? "127.0.0.1" : printer.section(':', 0, 0);
    const QString port = printer == "host" ? hostPort : printer.section(':', 1);
    lib->agentSlice(folder(), model, ip, port, profile, "bad");
    const bool ended = QTest::qWaitFor([&] { return !lib->slicingInProgress(); }, withinMs);
    QVERIFY2(ended, "the slice still shows as in progress");
    QCOMPARE(lib->slicingDone(), false);
    // The prefix is 16 characters long, so more than 20 demands a reason of at least five
    // characters after it.
    QVERIFY2(lib->lastError().startsWith("Slicing failed: ") && lib->lastError().size() > 20,
             qPrintable(lib->lastError()));
    qInfo("%s", qPrintable(lib->lastError()));
  }

  void aFailedSendShowsItsReason() {
    sliceToTheEnd("1");
    // The plate is a real one and only the printer's port is wrong, so the reason must come from
    // the upload.
    lib->agentSliceSend("127.0.0.1", "1", "1", "job", lib->pathOfLayerImages());
    QTRY_VERIFY_WITH_TIMEOUT(!lib->sliceSendInProgress(), 30000);
    QVERIFY2(
        lib->lastError().startsWith("The plate was not sent: ") && lib->lastError().size() > 30,
        qPrintable(lib->lastError()));
    qInfo("%s", qPrintable(lib->lastError()));
  }

  void qmlHandlerOfSlicingDoneSeesTheFinalTable() {
    // QML handlers run before the plug-in's own connections: what a handler reads must already
    // be final when slicingDoneChanged is emitted. The front end also discovers from
    // Component.onCompleted, before its agent listens.
    recorder.reset();
    lib.reset();
    const int port = netlib_testing::FreePort();
    netlib_testing::UseAgentPort(port);
    // Declared before the component and the root object, so that it is destroyed after them.
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(R"(
import QtQml 2.15
import LumenVat.SlicerLink 1.0
Netlib {
    property var seen: []
    property string found: ""
    // Before the agent listens: the request waits for it.
    Component.onCompleted: agentDiscover()
    onDiscoveryResultChanged: found = jsonArray.length > 0 ? jsonArray[0].name : "none"
    onSlicingDoneChanged: if (slicingDone)
        seen = [layerCount, isDynamicThickness, dynamicThicknessReletiveZ(1),
                dynamicThicknessReletiveZ(Number(layerCount)), slicingInProgress]
}
)",
                      QUrl());
    // Component.onCompleted runs inside create(), so discovery is requested before control returns
    // here.
    std::unique_ptr<QObject> root(component.create());
    QVERIFY2(root, qPrintable(component.errorString()));
    auto* qmlLib = qobject_cast<Netlib*>(root.get());
    QTRY_COMPARE_WITH_TIMEOUT(root->property("found").toString(), QString("LumenVat Simulator"),
                              20000);
    QVERIFY(qmlLib->agentSlice(folder(), "box.stl", "127.0.0.1", hostPort, "3", "adaptive"));
    QTRY_VERIFY_WITH_TIMEOUT(!qmlLib->slicingInProgress(), 60000);
    QVERIFY2(qmlLib->slicingDone(), qPrintable(qmlLib->lastError()));
    QFile file(qmlLib->pathOfLayerImages() + "/dynamicthickness.json");
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonArray table =
        QJsonDocument::fromJson(file.readAll()).object()["DynamicThickness"].toArray();
    QVERIFY(table.size() > 2);
    const QVariantList seen = root->property("seen").toList();
    // The list starts empty, so five entries also prove that the handler ran with slicingDone
    // true.
    QCOMPARE(seen.size(), 5);
    QCOMPARE(seen[0].toString(), QString::number(table.size() - 1));
    QCOMPARE(seen[1].toBool(), true);
    QCOMPARE(seen[2].toFloat(), float(table[1].toDouble()));
    // The handler used layerCount as an index, so this holds only if the count and the table were
    // both final and belonged together.
    QCOMPARE(seen[3].toFloat(), float(table[table.size() - 1].toDouble()));
    QCOMPARE(seen[4].toBool(), false);
  }

  void qmlSceneDiscoversSlicesSendsAndDownloads() {
    // The scene makes a Netlib of its own; this test's one is not needed.
    recorder.reset();
    lib.reset();
    const int port = netlib_testing::FreePort();
    netlib_testing::UseAgentPort(port);

    QQmlEngine engine;
    QQmlComponent component(&engine,
                            QUrl::fromLocalFile(NETLIB_SOURCE_DIR "/netlib_scene_test.qml"));
    QVERIFY2(component.isReady(), qPrintable(component.errorString()));
    const QString download = work->filePath("scene.zip");
    // The values are set before the scene's creation completes, so its own start-up code can
    // already use them.
    std::unique_ptr<QObject> scene(
        component.createWithInitialProperties({{"modelFolder", folder()},
                                               {"hostPort", hostPort},
                                               {"downloadTo", QUrl::fromLocalFile(download)}}));
    QVERIFY2(scene, qPrintable(component.errorString()));
    QVERIFY(qobject_cast<Netlib*>(scene.get()));
    QVERIFY2(netlib_testing::WaitForPort(port, 10000), "the agent did not start");
    // Called by name on the scene's root, itself a Netlib; the scene's handlers then carry it from
    // stage to stage without further calls from here.
    QVERIFY(QMetaObject::invokeMethod(scene.get(), "agentDiscover"));

    QTRY_COMPARE_WITH_TIMEOUT(scene->property("phase").toString(), QString("done"), 120000);
    QCOMPARE(scene->property("stages").toStringList(),
             (QStringList{"slice", "send", "download", "multi", "done"}));
    QCOMPARE(scene->property("printerIp").toString(), QString("127.0.0.1"));
    QCOMPARE(scene->property("profileCount").toInt(), 3);
    QVERIFY(scene->property("refusedMismatchedLists").toBool());
    const QStringList progress = scene->property("progressSeen").toStringList();
    // Accepts "1 / 20" to "20 / 20" but not "0 / 20", so the scene must have shown progress beyond
    // the idle record at least once.
    QVERIFY2(!progress.filter(QRegularExpression("^([1-9]|1[0-9]|20) / 20$")).isEmpty(),
             qPrintable(progress.join(", ")));
    QVERIFY(!testsupport::ZipNames(download.toStdString()).empty());
    const QJsonArray received = uploads();
    QCOMPARE(received.size(), 2);
    // The entries are in order of arrival: the plate sent by the scene, then the job made of two
    // models.
    QCOMPARE(received[0]["fields"]["Path"].toString(), QString("scene plate"));
    QCOMPARE(received[1]["fields"]["Path"].toString(), QString("two models"));
    QCOMPARE(scene->property("pathOfLayerImages").toString(), QString());
  }
};

// Creates a QCoreApplication, which supplies the event loop Netlib needs, and no GUI, so the tests
// run without a display.
QTEST_GUILESS_MAIN(NetlibAgentTest)
#include "netlib_agent_test.moc"
