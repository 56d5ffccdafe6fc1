// Netlib's progress polling against a stand-in agent that answers what the test says (order of
// the signals, the completion rule, failed polls, a slow slice answer) and the dynamic thickness
// table a completed slice leaves in its plate directory.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "netlib/netlib.hpp"
#include "netlib/testing.hpp"
#include "netlib/wire.hpp"

using netlib_testing::JsonText;
using netlib_testing::WriteFile;

// Scripts what the agent answers, lets a Netlib slice against it and compares the recorded
// signals, as text, with exact lists. A test calls start itself, queues its answers with
// fake->Answer before agentSlice because polls begin with that call, and then waits in the event
// loop. The thickness table tests use start(false) and set the plate path and slicingDone by hand,
// which reads the table without a poll. completionRule calls netlib::SliceProgress directly and
// needs no Netlib. All of them share the plate directory that init makes anew.
class NetlibProgressTest : public QObject, netlib_testing::Fixture {
  Q_OBJECT

 private slots:
  // Qt Test runs this before each test and each data row. Assigning the pointer deletes the
  // previous directory, so a plate.json or thickness table from one row cannot change the result
  // of the next.
  void init() { dir = std::make_unique<QTemporaryDir>(); }
  void cleanup() { stop(); }

  // Walks one slice from the request through a running poll to completion, and fixes the order in
  // which observers see the signals.
  void progressPollsEmitCountBeforeIdAndCompleteAt100() {
    start(true);
    const QString plate = dir->path();
    fake->Answer("POST", "/slice/preview", 200, JsonText(QJsonObject{{"path", plate}}));
    fake->Answer("GET", "/slice", 200,
                 R"({"layerCount":"40","layerID":"12","percentage":"30","running":"1"})");
    lib->agentSlice(QUrl::fromLocalFile(plate), "m.stl", "127.0.0.1", "80", "1", "n");
    // The answer does not change, so a second layerIDChanged(12) shows that polling goes on and
    // that the setter emits for an equal value too.
    QTRY_VERIFY_WITH_TIMEOUT(recorder->events.count("layerIDChanged(12)") >= 2, 5000);
    QVERIFY(lib->slicingInProgress());
    // Only the first four events are compared: further polls add more count and ID pairs, and how
    // many depends on timing.
    QCOMPARE(
        recorder->events.mid(0, 4),
        (QStringList{"slicingInProgressChanged(true)", "pathOfLayerImagesChanged(" + plate + ")",
                     "layerCountChanged(40)", "layerIDChanged(12)"}));

    // No event loop runs between clearing and the new answer, so no signal can be recorded between
    // these two calls.
    recorder->clear();
    fake->Answer("GET", "/slice", 200,
                 R"({"layerCount":"40","layerID":"40","percentage":"100","running":"0"})");
    // The final poll publishes its count and ID like the others. Completion then empties the ID,
    // lowers the progress flag and sets slicingDone last.
    QTRY_VERIFY_WITH_TIMEOUT(lib->slicingDone(), 5000);
    // Netlib's own slots run first, so observers see what they emit before the change itself.
    QCOMPARE(recorder->events,
             (QStringList{"layerCountChanged(40)", "layerIDChanged(40)", "layerIDChanged()",
                          "slicingInProgressChanged(false)", "slicingDoneChanged(true)"}));
    // Polling has stopped, and every poll's reply and manager have been released.
    const size_t polls = fake->Requests().size();
    // qWait keeps the event loop running, so a poll timer that was still active could fire and add
    // requests to the count.
    QTest::qWait(1300);
    QCOMPARE(fake->Requests().size(), polls);
    // findChildren also looks through nested children. One manager remains for the Netlib, while a
    // manager or reply kept per poll would show up here.
    QCOMPARE(lib->findChildren<QNetworkAccessManager*>().size(), 1);
    QCOMPARE(lib->findChildren<QNetworkReply*>().size(), 0);
  }

  // The rows mark both edges of the rule: 100 completes alone, while a lower value must be above
  // 75 and have plate.json beside it. So 76 with the file completes and 75 with it does not.
  void completionRule_data() {
    QTest::addColumn<QString>("percentage");
    QTest::addColumn<bool>("plateJson");
    QTest::addColumn<bool>("complete");
    QTest::newRow("100 without plate.json") << "100" << false << true;
    QTest::newRow("76 with plate.json") << "76" << true << true;
    QTest::newRow("76 without plate.json") << "76" << false << false;
    QTest::newRow("75 with plate.json") << "75" << true << false;
    // Without plate.json only 100 counts, so a value just below it must not be rounded up.
    QTest::newRow("99.9999 is not 100") << "99.99" << false << false;
    // plate.json is present here so that the unreadable percentage is the only thing that can keep
    // the slice from being complete.
    QTest::newRow("not a number") << "abc" << true << false;
    QTest::newRow("missing") << "" << true << false;
  }

  void completionRule() {
    QFETCH(QString, percentage);
    QFETCH(bool, plateJson);
    QFETCH(bool, complete);
    if (plateJson) WriteFile(dir->filePath("plate.json"), "{}");
    // Only Complete is told apart from the rest. A row that expects false does not say which other
    // Progress value it gets.
    QCOMPARE(netlib::SliceProgress(percentage, dir->path()) == netlib::Progress::Complete,
             complete);
  }

  // A percentage that is no number neither completes nor fails the slice; the next readable one
  // decides.
  void unreadablePercentageKeepsPolling() {
    start(true);
    // With plate.json there from the start, completion depends on the percentage alone, and the
    // later 76 is enough.
    WriteFile(dir->filePath("plate.json"), "{}");
    fake->Answer("POST", "/slice/preview", 200, JsonText(QJsonObject{{"path", dir->path()}}));
    fake->Answer("GET", "/slice", 200, R"({"layerCount":"40","layerID":7,"percentage":"n/a"})");
    lib->agentSlice(QUrl::fromLocalFile(dir->path()), "m.stl", "127.0.0.1", "80", "1", "n");
    // The second count signal proves that another poll followed the one with the unreadable
    // percentage.
    QTRY_VERIFY_WITH_TIMEOUT(recorder->events.count("layerCountChanged(40)") >= 2, 5000);
    QVERIFY(lib->slicingInProgress());
    QVERIFY(recorder->events.contains("layerIDChanged()"));  // a number is not a string
    fake->Answer("GET", "/slice", 200, R"({"percentage":"76"})");
    QTRY_VERIFY_WITH_TIMEOUT(lib->slicingDone(), 5000);
  }

  void failedPollEndsTheSliceAsNotDone() {
    start(true);
    fake->Answer("POST", "/slice/preview", 200, JsonText(QJsonObject{{"path", dir->path()}}));
    fake->Answer("GET", "/slice", 500, R"({"message":"Internal Server Error"})");
    // Starting from true makes the false at the end a real change of state and not just a repeated
    // signal.
    lib->setSlicingDone(true);
    recorder->clear();
    lib->agentSlice(QUrl::fromLocalFile(dir->path()), "m.stl", "127.0.0.1", "80", "1", "n");
    QTRY_VERIFY_WITH_TIMEOUT(!lib->slicingInProgress(), 5000);
    // The two skipped events are the raised progress flag and the plate path. The reason is stored
    // before the flags fall, so a slot on either flag can already read lastError.
    QCOMPARE(recorder->events.mid(2),
             (QStringList{"lastErrorChanged(Slicing failed: The agent could not do this (status "
                          "500 Internal Server Error); its output says why.)",
                          "layerIDChanged()", "slicingInProgressChanged(false)",
                          "slicingDoneChanged(false)"}));
  }

  void failedJobEndsTheSliceWithTheAgentsReason() {
    // The agent keeps the four keys and names why its latest job failed.
    start(true);
    fake->Answer("POST", "/slice/preview", 200, JsonText(QJsonObject{{"path", dir->path()}}));
    // The status is 200, so the error key alone marks the failure; its text goes into lastError
    // after the "Slicing failed: " prefix.
    fake->Answer("GET", "/slice", 200,
                 R"({"error":"model /tmp/m.stl is not an STL file","layerCount":"0",)"
                 R"("layerID":"0","percentage":"0","running":"0"})");
    lib->setSlicingDone(true);
    recorder->clear();
    lib->agentSlice(QUrl::fromLocalFile(dir->path()), "m.stl", "127.0.0.1", "80", "1", "n");
    QTRY_VERIFY_WITH_TIMEOUT(!lib->slicingInProgress(), 5000);
    // This poll was answered properly and may emit a count and an ID first, so the comparison
    // takes the last four events only.
    QCOMPARE(recorder->events.mid(recorder->events.size() - 4),
             (QStringList{"lastErrorChanged(Slicing failed: model /tmp/m.stl is not an STL file)",
                          "layerIDChanged()", "slicingInProgressChanged(false)",
                          "slicingDoneChanged(false)"}));
    QCOMPARE(lib->lastError(), QString("Slicing failed: model /tmp/m.stl is not an STL file"));
  }

  void previousJobsProgressDoesNotCompleteAWaitingSlice() {
    start(true);
    // The agent still reports the last job at 100 % while the new slice request is answered
    // only after 4 s (a slow printer host).
    fake->Answer("POST", "/slice/preview", 200, JsonText(QJsonObject{{"path", dir->path()}}), 4000);
    fake->Answer("GET", "/slice", 200, R"({"layerCount":"9","layerID":"9","percentage":"100"})");
    lib->agentSlice(QUrl::fromLocalFile(dir->path()), "m.stl", "127.0.0.1", "80", "1", "n");
    // The limit of 3.5 s is shorter than the 4 s delay, so this poll result must have come in
    // while the slice request was still unanswered.
    QTRY_VERIFY_WITH_TIMEOUT(recorder->events.contains("layerCountChanged(9)"), 3500);
    QVERIFY(!lib->slicingDone());
    // The time allowed covers the rest of the 4 s delay and a poll after it, which may then accept
    // the 100.
    QTRY_VERIFY_WITH_TIMEOUT(lib->slicingDone(), 8000);
    QCOMPARE(
        recorder->only({"pathOfLayerImagesChanged", "slicingDoneChanged"}),
        (QStringList{"pathOfLayerImagesChanged(" + dir->path() + ")", "slicingDoneChanged(true)"}));
  }

  // setSlicingDone(true) reads dynamicthickness.json from pathOfLayerImages, so the path must be
  // set first. Entry 0 is not counted as a layer: 101 entries give the count 100 and the valid
  // indexes 1 to 100.
  void dynamicThicknessTable() {
    start(false);
    QJsonArray heights;
    for (int i = 0; i < 101; ++i) heights.append(0.05 * (i + 1));
    WriteFile(dir->filePath("dynamicthickness.json"),
              QJsonDocument(QJsonObject{{"DynamicThickness", heights}, {"Other", 1}}).toJson());
    lib->setPathOfLayerImages(dir->path());
    // Stands for the count a poll would have left; the table has to overwrite it with 100.
    lib->setLayerCount("7");
    recorder->clear();
    lib->setSlicingDone(true);
    QCOMPARE(recorder->events, (QStringList{"isDynamicThicknessChanged(true)",
                                            "layerCountChanged(100)", "slicingDoneChanged(true)"}));
    // Index 1 is the second entry, 0.05 * 2 = 0.1, and index 100 is the last, 0.05 * 101 = 5.05.
    QCOMPARE(lib->dynamicThicknessReletiveZ(1), 0.1f);
    QCOMPARE(lib->dynamicThicknessReletiveZ(100), float(0.05 * 101));
    // 101 equals the number of entries and is the first index past the end. Indexes outside 1 to
    // 100 give 0 instead of reading beyond the table.
    for (int outside : {0, -1, 101, 1000}) QCOMPARE(lib->dynamicThicknessReletiveZ(outside), 0.0f);

    // A second plate with a table: the flag does not change, the count is set again.
    recorder->clear();
    lib->setSlicingDone(true);
    QCOMPARE(recorder->events, (QStringList{"layerCountChanged(100)", "slicingDoneChanged(true)"}));

    // A failed slice leaves the table.
    lib->setSlicingDone(false);
    QCOMPARE(lib->dynamicThicknessReletiveZ(100), float(0.05 * 101));

    // A plate without a table: uniform layers, the count as the poll left it.
    QFile::remove(dir->filePath("dynamicthickness.json"));
    // With no table to replace it, this count has to survive the next setSlicingDone(true).
    lib->setLayerCount("12");
    recorder->clear();
    lib->setSlicingDone(true);
    QCOMPARE(recorder->events,
             (QStringList{"isDynamicThicknessChanged(false)", "slicingDoneChanged(true)"}));
    QCOMPARE(lib->layerCount(), QString("12"));
    QCOMPARE(lib->dynamicThicknessReletiveZ(1), 0.0f);
  }

  // Seven entries give the count 6. The numeric string "0.5" is converted, while true, null, "x"
  // and the object become 0 and keep their places, so the 2 stays at index 6.
  void dynamicThicknessEntriesConvertLikeVariants() {
    start(false);
    WriteFile(dir->filePath("dynamicthickness.json"),
              R"({"DynamicThickness":[0.025,"0.5",true,null,"x",{"a":1},2]})");
    lib->setPathOfLayerImages(dir->path());
    lib->setSlicingDone(true);
    QCOMPARE(lib->layerCount(), QString("6"));
    const float expected[] = {0.025f, 0.5f, 0, 0, 0, 0, 2};
    for (int i = 1; i < 7; ++i) QCOMPARE(lib->dynamicThicknessReletiveZ(i), expected[i]);
  }

  void invalidDynamicThicknessFilesClearTheTable_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("empty array") << QByteArray(R"({"DynamicThickness": []})");
    QTest::newRow("not JSON") << QByteArray("{\"DynamicThickness\": [1,");
    QTest::newRow("missing key") << QByteArray(R"({"Heights": [1, 2]})");
    QTest::newRow("not an array") << QByteArray(R"({"DynamicThickness": 3})");
  }

  // A valid table is loaded first so that clearing it can be seen in the flag, the signals and the
  // heights.
  void invalidDynamicThicknessFilesClearTheTable() {
    QFETCH(QByteArray, content);
    start(false);
    WriteFile(dir->filePath("dynamicthickness.json"), R"({"DynamicThickness":[0.1,0.2,0.3]})");
    lib->setPathOfLayerImages(dir->path());
    lib->setSlicingDone(true);
    QVERIFY(lib->isDynamicThickness());

    WriteFile(dir->filePath("dynamicthickness.json"), content);
    // Must come before the call that warns. Qt Test also fails the test if this exact message
    // never appears.
    QTest::ignoreMessage(QtWarningMsg,
                         "determineDynamicSlicing Array inside JSON file is invalid: "
                         "dynamicthickness.json");
    recorder->clear();
    lib->setSlicingDone(true);
    QCOMPARE(recorder->events,
             (QStringList{"isDynamicThicknessChanged(false)", "slicingDoneChanged(true)"}));
    QCOMPARE(lib->dynamicThicknessReletiveZ(1), 0.0f);
    // The count is still the 2 from the valid table of three entries: clearing the table does not
    // touch it.
    QCOMPARE(lib->layerCount(), QString("2"));
  }
};

QTEST_GUILESS_MAIN(NetlibProgressTest)
#include "netlib_progress_test.moc"
