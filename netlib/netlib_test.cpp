// Netlib in a program with no agent beside it: its QML-facing surface, each request as a
// stand-in agent receives it, each reply handler on answers the test chooses (errors included),
// progress polling, the dynamic thickness table and placing result files.
#include "netlib/netlib.hpp"

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtQml>
#include <QtTest>
#include <memory>

#include "netlib/testing.hpp"
#include "netlib/wire.hpp"

using netlib_testing::FakeAgent;
using netlib_testing::Recorder;

namespace {

const QString kNotRunning =
    "The agent is not running (connection refused); restart the application.";

std::string Json(const QJsonValue& value) {
  return QJsonDocument(value.isArray() ? QJsonDocument(value.toArray())
                                       : QJsonDocument(value.toObject()))
      .toJson(QJsonDocument::Compact)
      .toStdString();
}

void WriteFile(const QString& path, const QByteArray& content) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(content);
}

QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

}  // namespace

class NetlibTest : public QObject {
  Q_OBJECT

  std::unique_ptr<FakeAgent> fake;
  std::unique_ptr<Netlib> lib;
  std::unique_ptr<Recorder> recorder;
  std::unique_ptr<QTemporaryDir> dir;

  // A Netlib talking to a stand-in agent, or to a port where nothing listens.
  void start(bool withFakeAgent) {
    fake = withFakeAgent ? std::make_unique<FakeAgent>() : nullptr;
    netlib_testing::UseAgentPort(fake ? fake->port() : netlib_testing::FreePort());
    lib = std::make_unique<Netlib>();
    recorder = std::make_unique<Recorder>(lib.get());
  }

 private slots:
  void init() { dir = std::make_unique<QTemporaryDir>(); }
  void cleanup() {
    recorder.reset();
    lib.reset();
    fake.reset();
  }

  void surfaceInMetaObjectOrder() {
    const QMetaObject& meta = Netlib::staticMetaObject;
    const QStringList properties{"discoveryInProgress",
                                 "slicingInProgress",
                                 "layerID",
                                 "layerCount",
                                 "slicingDone",
                                 "agentIsTerminated",
                                 "fetchedProfiles",
                                 "pathOfLayerImages",
                                 "sliceSendInProgress",
                                 "sliceDownloadInProgress",
                                 "sliceDownloadFileUrl",
                                 "exportVectorInProgress",
                                 "exportVectorReply",
                                 "exportIndustryFormatsInProgress",
                                 "exportIndustryFormatsReply",
                                 "exportIndustryFormatsPathUrl",
                                 "isDynamicThickness"};
    QStringList seen;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
      const QMetaProperty p = meta.property(i);
      seen << p.name();
      QVERIFY(p.isWritable());
      QCOMPARE(QString(p.notifySignal().name()), QString(p.name()) + "Changed");
    }
    QCOMPARE(seen, properties);

    QStringList signatures, callable;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
      const QMetaMethod m = meta.method(i);
      if (m.methodType() == QMetaMethod::Signal) {
        signatures << QString(m.methodSignature()) + " " + m.parameterNames().join(",");
      } else if (m.access() == QMetaMethod::Public) {
        callable << QString(m.typeName()) + " " + m.methodSignature();
      }
    }
    QCOMPARE(
        signatures,
        (QStringList{
            "discoveryInProgressChanged(bool) discoveryInProgress",
            "discoveryResultChanged(QJsonArray) jsonArray",
            "slicingInProgressChanged(bool) slicingInProgress", "layerIDChanged(QString) layerID",
            "layerCountChanged(QString) layerCount", "slicingDoneChanged(bool) slicingDone",
            "agentIsTerminatedChanged(bool) terminated", "fetchedProfilesChanged(QString) profiles",
            "fetchingResultChanged(QJsonArray) jsonArray", "pathOfLayerImagesChanged(QString) path",
            "sliceSendInProgressChanged(bool) sliceSendInProgress",
            "sliceDownloadInProgressChanged(bool) sliceDownloadInProgress",
            "sliceDownloadFileUrlChanged(QUrl) fileUrl", "exportVectorInProgressChanged(bool) is",
            "exportVectorReplyChanged(QString) val",
            "isDynamicThicknessChanged(bool) isDynamicThickness",
            "exportIndustryFormatsInProgressChanged() ", "exportIndustryFormatsReplyChanged() ",
            "exportIndustryFormatsPathUrlChanged() "}));
    QCOMPARE(callable,
             (QStringList{"void setIsDynamicThickness(bool)", "void agentDiscover()",
                          "bool agentSlice(QUrl,QString,QString,QString,QString,QString)",
                          "bool agentSliceSend(QString,QString,QString,QString,QString)",
                          "bool agentSliceDownload(QString)",
                          "bool mutliItemSlice(QUrl,QList<QString>,QString,QString,QList<QString>,"
                          "QString)",
                          "void fetchProfiles(QString,QString)",
                          "bool agentExportVectorFormat(QString,QUrl,QString,QUrl)",
                          "bool agentExportIndustryFormat(QString,QUrl)", "void resetSliceStatus()",
                          "float dynamicThicknessReletiveZ(int)"}));
  }

  void settersEmitAlwaysOrOnlyOnChange() {
    start(false);
    const QMetaObject& meta = Netlib::staticMetaObject;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
      const QMetaProperty p = meta.property(i);
      QSignalSpy spy(lib.get(), p.notifySignal());
      const QVariant value = p.type() == QVariant::Bool  ? QVariant(true)
                             : p.type() == QVariant::Url ? QVariant(QUrl("file:///tmp/x"))
                                                         : QVariant(QString("x"));
      QVERIFY(p.write(lib.get(), value));
      QVERIFY(p.write(lib.get(), value));
      QCOMPARE(p.read(lib.get()), value);
      const bool onlyOnChange = i - meta.propertyOffset() >= 13;
      QVERIFY2(spy.count() == (onlyOnChange ? 1 : 2), p.name());
    }
  }

  void registersOnceWithTheListConversion() {
    NetLibrary::registerNetLibraryQML();
    const int id = qmlTypeId("LumenVat.SlicerLink", 1, 0, "Netlib");
    QVERIFY(id >= 0);
    NetLibrary::registerNetLibraryQML();
    QCOMPARE(qmlTypeId("LumenVat.SlicerLink", 1, 0, "Netlib"), id);
    QVERIFY(QMetaType::type("Netlib*") != QMetaType::UnknownType);
    QVERIFY(QMetaType::type("QQmlListProperty<Netlib>") != QMetaType::UnknownType);
    const QVariant list = QVariant::fromValue(QList<QString>{"a.stl", "b.stl"});
    QVERIFY(list.canConvert<QVariantList>());
    QCOMPARE(list.value<QSequentialIterable>().size(), 2);
  }

  void withoutAnAgentFileNothingStarts() {
    start(false);
    QCOMPARE(lib->findChildren<QProcess*>().size(), 1);
    QCOMPARE(lib->findChild<QProcess*>()->state(), QProcess::NotRunning);
    QVERIFY(netlib_testing::ChildrenRunning("").empty());
    QCOMPARE(lib->agentIsTerminated(), false);
  }

  void discoveryWithoutAgentDeliversNotDiscovered() {
    start(false);
    lib->agentDiscover();
    QTRY_COMPARE(lib->discoveryInProgress(), false);
    const QString entry =
        R"([{"ip":"Not Discovered","name":"Not Discovered","port":"Not Discovered",)"
        R"("profiles_array":[{"Depth":0,"ProfileID":0,"Title":"Not Discovered"}]}])";
    QCOMPARE(recorder->events, (QStringList{"discoveryInProgressChanged(true)",
                                            "discoveryResultChanged(" + entry + ")",
                                            "discoveryInProgressChanged(false)"}));
  }

  void everyOperationWithoutAgentTakesItsErrorBranch() {
    start(false);
    lib->setPathOfLayerImages("/tmp/plate");
    recorder->clear();
    lib->fetchProfiles("127.0.0.1", "80");
    QTRY_COMPARE(recorder->events, QStringList{"fetchedProfilesChanged(" + kNotRunning + ")"});

    recorder->clear();
    QVERIFY(lib->agentSlice(QUrl::fromLocalFile("/tmp"), "m.stl", "127.0.0.1", "80", "1", "n"));
    QTRY_COMPARE(recorder->events,
                 (QStringList{"slicingInProgressChanged(true)", "layerIDChanged()",
                              "slicingInProgressChanged(false)", "slicingDoneChanged(false)"}));

    recorder->clear();
    QVERIFY(lib->agentSliceSend("127.0.0.1", "80", "1", "job", "/tmp/plate"));
    QTRY_COMPARE(recorder->events, (QStringList{"sliceSendInProgressChanged(true)",
                                                "sliceSendInProgressChanged(false)"}));
    recorder->clear();
    QVERIFY(lib->agentSliceDownload("/tmp/plate"));
    QTRY_COMPARE(recorder->events, (QStringList{"sliceDownloadInProgressChanged(true)",
                                                "sliceDownloadInProgressChanged(false)"}));

    recorder->clear();
    QVERIFY(lib->agentExportVectorFormat("50", QUrl::fromLocalFile("/tmp"), "m.stl",
                                         QUrl::fromLocalFile("/tmp/m.nslice")));
    QTRY_COMPARE(recorder->events, (QStringList{"exportVectorInProgressChanged(true)",
                                                "exportVectorInProgressChanged(false)",
                                                "exportVectorReplyChanged(" + kNotRunning + ")"}));

    // The reply and path setters emit only on change: the second failure repeats neither.
    const QUrl target = QUrl::fromLocalFile("/tmp/out.ctb");
    for (int round = 0; round < 2; ++round) {
      recorder->clear();
      QVERIFY(lib->agentExportIndustryFormat("ctb", target));
      QTRY_COMPARE(lib->exportIndustryFormatsInProgress(), false);
      QStringList expected{"exportIndustryFormatsInProgressChanged(true)",
                           "exportIndustryFormatsInProgressChanged(false)"};
      if (round == 0) {
        expected.prepend("exportIndustryFormatsPathUrlChanged(file:///tmp/out.ctb)");
        expected.insert(
            2, "exportIndustryFormatsReplyChanged(Export threw error." + kNotRunning + ")");
      }
      QCOMPARE(recorder->events, expected);
    }
    QTRY_COMPARE(lib->findChildren<QNetworkReply*>().size(), 0);
  }

  void requestsAsTheAgentReceivesThem() {
    start(true);
    const QUrl folder = QUrl::fromLocalFile("/tmp/my models");
    lib->setPathOfLayerImages("/tmp/slicer abc");
    lib->agentDiscover();
    lib->fetchProfiles("10.0.0.7", "80");
    lib->agentSlice(folder, "a+b&c=d é.stl", "10.0.0.7", "80", "1", "plate one");
    lib->mutliItemSlice(folder, {"a.stl", "b.stl"}, "10.0.0.7", "80", {"1", "3"}, "two");
    lib->agentSliceSend("10.0.0.7", "80", "2", "job", "/tmp/slicer1");
    lib->agentSliceDownload("/tmp/slicer1");
    lib->agentExportVectorFormat("50", QUrl::fromLocalFile("/tmp/t"), "m.stl",
                                 QUrl::fromLocalFile("/tmp/out/x.nslice"));
    lib->agentExportIndustryFormat("ctb", QUrl::fromLocalFile("/tmp/out/x.ctb"));
    lib->agentExportIndustryFormat("../terminate", QUrl::fromLocalFile("/tmp/out/x.ctb"));
    const std::string form = "application/x-www-form-urlencoded; charset=utf-8";
    const std::string json = "application/json; charset=utf-8";
    const std::vector<netlib_testing::Received> expected{
        {"GET", "/printer-details", json, ""},
        {"GET", "/printer-profiles/10.0.0.7:80", json, ""},
        {"POST", "/slice/preview", form,
         "stl=/tmp/my%20models/a%2Bb%26c%3Dd%20%C3%A9.stl&printer=10.0.0.7:80&profile=1&"
         "name=plate%20one"},
        {"POST", "/advanced-slice", form,
         "count=2&printer=10.0.0.7:80&name=two&stls_1=/tmp/my%20models/a.stl&profiles_1=1&"
         "stls_2=/tmp/my%20models/b.stl&profiles_2=3"},
        {"POST", "/slice/send", form, "printer=10.0.0.7:80&profile=2&name=job&path=/tmp/slicer1"},
        {"POST", "/slice/download", form, "path=/tmp/slicer1"},
        {"POST", "/slice/save/nslice", form,
         "thickness=50&file=/tmp/t/m.stl&export=/tmp/out/x.nslice"},
        {"POST", "/slice/convert/ctb", form, "path=/tmp/slicer%20abc"},
        // The suffix stays one path segment: it cannot lead to another route.
        {"POST", "/slice/convert/../terminate", form, "path=/tmp/slicer%20abc"},
    };
    // Progress polls aside; requests on one manager may arrive in any order, so they are
    // compared by route.
    auto operations = [&] {
      auto all = fake->Requests();
      std::erase_if(all, [](const auto& r) { return r.path == "/slice"; });
      return all;
    };
    QTRY_COMPARE(operations().size(), expected.size());
    const auto received = operations();
    for (const auto& want : expected) {
      auto it = std::find_if(received.begin(), received.end(), [&](const auto& r) {
        return r.method == want.method && r.path == want.path;
      });
      QVERIFY2(it != received.end(), want.path.c_str());
      QCOMPARE(it->contentType, want.contentType);
      QCOMPARE(it->body, want.body);
    }
  }

  void multiItemSliceWithListsOfDifferentLengthsSendsNothing() {
    start(true);
    QCOMPARE(lib->mutliItemSlice(QUrl::fromLocalFile("/tmp"), {"a.stl", "b.stl"}, "10.0.0.7", "80",
                                 {"1"}, "two"),
             false);
    QTest::qWait(200);
    QVERIFY(fake->Requests().empty());
    QVERIFY(recorder->events.isEmpty());
    QCOMPARE(lib->slicingInProgress(), false);
  }

  void destructionAsksTheAgentToEnd() {
    start(true);
    lib.reset();
    QTRY_VERIFY(!fake->Requests().empty());
    QCOMPARE(fake->Requests().front().method, std::string("GET"));
    QCOMPARE(fake->Requests().front().path, std::string("/terminate"));
  }

  void repliesOfDiscoveryAndProfiles_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<QStringList>("events");
    const QString profiles = R"([{"Depth":50,"ProfileID":1,"Title":"Fine"}])";
    QTest::newRow("profiles") << profiles
                              << QStringList{"fetchedProfilesChanged(" + profiles + ")",
                                             "fetchingResultChanged(" + profiles + ")"};
    QTest::newRow("an object") << R"({"Title":"x"})"
                               << QStringList{R"(fetchedProfilesChanged({"Title":"x"}))",
                                              "fetchingResultChanged([])"};
    QTest::newRow("empty") << "" << QStringList{};
  }

  void repliesOfDiscoveryAndProfiles() {
    QFETCH(QString, body);
    QFETCH(QStringList, events);
    start(true);
    fake->Answer("GET", "/printer-profiles/10.0.0.7:80", 200, body.toStdString());
    fake->Answer("GET", "/printer-details", 200, "not json");
    lib->fetchProfiles("10.0.0.7", "80");
    lib->agentDiscover();
    QTRY_COMPARE(lib->discoveryInProgress(), false);
    // Handled replies are released: none left means both were handled.
    QTRY_COMPARE(lib->findChildren<QNetworkReply*>().size(), 0);
    QCOMPARE(recorder->only({"fetchedProfilesChanged", "fetchingResultChanged"}), events);
    QCOMPARE(recorder->only({"discoveryResultChanged"}), QStringList{"discoveryResultChanged([])"});
  }

  void progressPollsEmitCountBeforeIdAndCompleteAt100() {
    start(true);
    const QString plate = dir->path();
    fake->Answer("POST", "/slice/preview", 200, Json(QJsonObject{{"path", plate}}));
    fake->Answer("GET", "/slice", 200,
                 R"({"layerCount":"40","layerID":"12","percentage":"30","running":"1"})");
    lib->agentSlice(QUrl::fromLocalFile(plate), "m.stl", "127.0.0.1", "80", "1", "n");
    QTRY_VERIFY_WITH_TIMEOUT(recorder->events.count("layerIDChanged(12)") >= 2, 5000);
    QVERIFY(lib->slicingInProgress());
    QCOMPARE(
        recorder->events.mid(0, 4),
        (QStringList{"slicingInProgressChanged(true)", "pathOfLayerImagesChanged(" + plate + ")",
                     "layerCountChanged(40)", "layerIDChanged(12)"}));

    recorder->clear();
    fake->Answer("GET", "/slice", 200,
                 R"({"layerCount":"40","layerID":"40","percentage":"100","running":"0"})");
    QTRY_VERIFY_WITH_TIMEOUT(lib->slicingDone(), 5000);
    // Netlib's own slots run first, so observers see what they emit before the change itself.
    QCOMPARE(recorder->events,
             (QStringList{"layerCountChanged(40)", "layerIDChanged(40)", "layerIDChanged()",
                          "slicingInProgressChanged(false)", "slicingDoneChanged(true)"}));
    // Polling has stopped, and every poll's reply and manager have been released.
    const size_t polls = fake->Requests().size();
    QTest::qWait(1300);
    QCOMPARE(fake->Requests().size(), polls);
    QCOMPARE(lib->findChildren<QNetworkAccessManager*>().size(), 1);
    QCOMPARE(lib->findChildren<QNetworkReply*>().size(), 0);
  }

  void completionRule_data() {
    QTest::addColumn<QString>("percentage");
    QTest::addColumn<bool>("plateJson");
    QTest::addColumn<bool>("complete");
    QTest::newRow("100 without plate.json") << "100" << false << true;
    QTest::newRow("76 with plate.json") << "76" << true << true;
    QTest::newRow("76 without plate.json") << "76" << false << false;
    QTest::newRow("75 with plate.json") << "75" << true << false;
    QTest::newRow("99.9999 is not 100") << "99.99" << false << false;
    QTest::newRow("not a number") << "abc" << true << false;
    QTest::newRow("missing") << "" << true << false;
  }

  void completionRule() {
    QFETCH(QString, percentage);
    QFETCH(bool, plateJson);
    QFETCH(bool, complete);
    if (plateJson) WriteFile(dir->filePath("plate.json"), "{}");
    QCOMPARE(netlib::SliceProgress(percentage, dir->path()) == netlib::Progress::Complete,
             complete);
  }

  void unreadablePercentageKeepsPolling() {
    start(true);
    WriteFile(dir->filePath("plate.json"), "{}");
    fake->Answer("POST", "/slice/preview", 200, Json(QJsonObject{{"path", dir->path()}}));
    fake->Answer("GET", "/slice", 200, R"({"layerCount":"40","layerID":7,"percentage":"n/a"})");
    lib->agentSlice(QUrl::fromLocalFile(dir->path()), "m.stl", "127.0.0.1", "80", "1", "n");
    QTRY_VERIFY_WITH_TIMEOUT(recorder->events.count("layerCountChanged(40)") >= 2, 5000);
    QVERIFY(lib->slicingInProgress());
    QVERIFY(recorder->events.contains("layerIDChanged()"));  // a number is not a string
    fake->Answer("GET", "/slice", 200, R"({"percentage":"76"})");
    QTRY_VERIFY_WITH_TIMEOUT(lib->slicingDone(), 5000);
  }

  void failedPollEndsTheSliceAsNotDone() {
    start(true);
    fake->Answer("POST", "/slice/preview", 200, Json(QJsonObject{{"path", dir->path()}}));
    fake->Answer("GET", "/slice", 500, R"({"message":"Internal Server Error"})");
    lib->setSlicingDone(true);
    recorder->clear();
    lib->agentSlice(QUrl::fromLocalFile(dir->path()), "m.stl", "127.0.0.1", "80", "1", "n");
    QTRY_VERIFY_WITH_TIMEOUT(!lib->slicingInProgress(), 5000);
    QCOMPARE(recorder->events.mid(2),
             (QStringList{"layerIDChanged()", "slicingInProgressChanged(false)",
                          "slicingDoneChanged(false)"}));
  }

  void previousJobsProgressDoesNotCompleteAWaitingSlice() {
    start(true);
    // The agent still reports the last job at 100 % while the new slice request is answered
    // only after 4 s (a slow printer host).
    fake->Answer("POST", "/slice/preview", 200, Json(QJsonObject{{"path", dir->path()}}), 4000);
    fake->Answer("GET", "/slice", 200, R"({"layerCount":"9","layerID":"9","percentage":"100"})");
    lib->agentSlice(QUrl::fromLocalFile(dir->path()), "m.stl", "127.0.0.1", "80", "1", "n");
    QTRY_VERIFY_WITH_TIMEOUT(recorder->events.contains("layerCountChanged(9)"), 3500);
    QVERIFY(!lib->slicingDone());
    QTRY_VERIFY_WITH_TIMEOUT(lib->slicingDone(), 8000);
    QCOMPARE(
        recorder->only({"pathOfLayerImagesChanged", "slicingDoneChanged"}),
        (QStringList{"pathOfLayerImagesChanged(" + dir->path() + ")", "slicingDoneChanged(true)"}));
  }

  void dynamicThicknessTable() {
    start(false);
    QJsonArray heights;
    for (int i = 0; i < 101; ++i) heights.append(0.05 * (i + 1));
    WriteFile(dir->filePath("dynamicthickness.json"),
              QJsonDocument(QJsonObject{{"DynamicThickness", heights}, {"Other", 1}}).toJson());
    lib->setPathOfLayerImages(dir->path());
    lib->setLayerCount("7");
    recorder->clear();
    lib->setSlicingDone(true);
    QCOMPARE(recorder->events, (QStringList{"isDynamicThicknessChanged(true)",
                                            "layerCountChanged(100)", "slicingDoneChanged(true)"}));
    QCOMPARE(lib->dynamicThicknessReletiveZ(1), 0.1f);
    QCOMPARE(lib->dynamicThicknessReletiveZ(100), float(0.05 * 101));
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
    lib->setLayerCount("12");
    recorder->clear();
    lib->setSlicingDone(true);
    QCOMPARE(recorder->events,
             (QStringList{"isDynamicThicknessChanged(false)", "slicingDoneChanged(true)"}));
    QCOMPARE(lib->layerCount(), QString("12"));
    QCOMPARE(lib->dynamicThicknessReletiveZ(1), 0.0f);
  }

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

  void invalidDynamicThicknessFilesClearTheTable() {
    QFETCH(QByteArray, content);
    start(false);
    WriteFile(dir->filePath("dynamicthickness.json"), R"({"DynamicThickness":[0.1,0.2,0.3]})");
    lib->setPathOfLayerImages(dir->path());
    lib->setSlicingDone(true);
    QVERIFY(lib->isDynamicThickness());

    WriteFile(dir->filePath("dynamicthickness.json"), content);
    QTest::ignoreMessage(QtWarningMsg,
                         "determineDynamicSlicing Array inside JSON file is invalid: "
                         "dynamicthickness.json");
    recorder->clear();
    lib->setSlicingDone(true);
    QCOMPARE(recorder->events,
             (QStringList{"isDynamicThicknessChanged(false)", "slicingDoneChanged(true)"}));
    QCOMPARE(lib->dynamicThicknessReletiveZ(1), 0.0f);
    QCOMPARE(lib->layerCount(), QString("2"));
  }

  void downloadReplacesTheChosenFile() {
    start(true);
    const QString archive = dir->filePath("prepared1"), chosen = dir->filePath("plate.zip");
    WriteFile(archive, "new archive");
    WriteFile(chosen, "old file");
    fake->Answer("POST", "/slice/download", 200, Json(QJsonObject{{"file", archive}}));
    lib->setSliceDownloadFileUrl(QUrl::fromLocalFile(chosen));
    lib->agentSliceDownload(dir->path());
    QTRY_COMPARE(recorder->only({"sliceDownloadInProgressChanged"}).size(), 2);
    QCOMPARE(ReadFile(chosen), QByteArray("new archive"));
    QVERIFY(!QFile::exists(archive));
  }

  void aFileThatCannotBePlacedIsReportedAndLosesNothing() {
    start(true);
    const QString archive = dir->filePath("prepared1");
    WriteFile(archive, "archive");
    const QUrl unreachable = QUrl::fromLocalFile(dir->filePath("no such folder/plate.zip"));
    fake->Answer("POST", "/slice/download", 200, Json(QJsonObject{{"file", archive}}));
    fake->Answer("POST", "/slice/convert/ctb", 200, Json(QJsonObject{{"file", archive}}));
    lib->setSliceDownloadFileUrl(unreachable);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("^Cannot copy to user-selected location: .*plate.zip"));
    lib->agentSliceDownload(dir->path());
    QTRY_COMPARE(recorder->only({"sliceDownloadInProgressChanged"}).size(), 2);
    QCOMPARE(lib->sliceDownloadInProgress(), false);

    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("^Cannot copy to user-selected location: .*plate.zip"));
    lib->agentExportIndustryFormat("ctb", unreachable);
    QTRY_COMPARE(lib->exportIndustryFormatsInProgress(), false);
    QCOMPARE(lib->exportIndustryFormatsReply(), QString("Cannot copy to user-selected location"));
    QCOMPARE(ReadFile(archive), QByteArray("archive"));
  }

  void conversionReplies() {
    start(true);
    const QString converted = dir->filePath("converted.ctb"), chosen = dir->filePath("out.ctb");
    WriteFile(converted, "ctb");
    fake->Answer("POST", "/slice/convert/ctb", 200, Json(QJsonObject{{"file", converted}}));
    lib->agentExportIndustryFormat("ctb", QUrl::fromLocalFile(chosen));
    QTRY_COMPARE(lib->exportIndustryFormatsInProgress(), false);
    QCOMPARE(lib->exportIndustryFormatsReply(), QString("Export was fine."));
    QCOMPARE(ReadFile(chosen), QByteArray("ctb"));

    // The agent names no file when the conversion itself failed.
    fake->Answer("POST", "/slice/convert/ctb", 200, R"({"file":""})");
    lib->agentExportIndustryFormat("ctb", QUrl::fromLocalFile(chosen));
    QTRY_COMPARE(lib->exportIndustryFormatsInProgress(), false);
    QCOMPARE(lib->exportIndustryFormatsReply(),
             QString("Export threw error.The agent could not convert the plate; its output says "
                     "why."));
    QCOMPARE(ReadFile(chosen), QByteArray("ctb"));
  }

  void copiesAcrossFileSystemsAndKeepsTheSource() {
    struct stat tmp {
    }, shm{};
    if (stat("/dev/shm", &shm) != 0 || stat(QDir::tempPath().toLocal8Bit(), &tmp) != 0 ||
        tmp.st_dev == shm.st_dev) {
      QSKIP("no second file system at /dev/shm");
    }
    QTemporaryDir other("/dev/shm/netlib-XXXXXX");
    const QString source = other.filePath("prepared"), destination = dir->filePath("chosen.zip");
    WriteFile(source, "content");
    WriteFile(destination, "old");
    QVERIFY(netlib::MoveOrCopy(source, destination).has_value());
    QCOMPARE(ReadFile(destination), QByteArray("content"));
    QCOMPARE(ReadFile(source), QByteArray("content"));
    QVERIFY(!netlib::MoveOrCopy(source, dir->filePath("missing/x")).has_value());
    QVERIFY(!netlib::MoveOrCopy(dir->filePath("no source"), destination).has_value());
    QCOMPARE(ReadFile(destination), QByteArray("content"));
  }
};

QTEST_GUILESS_MAIN(NetlibTest)
#include "netlib_test.moc"
