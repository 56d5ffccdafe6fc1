// Netlib in a program with no agent beside it: its QML-facing surface, each request as a
// stand-in agent receives it, reply handlers on answers the test chooses (errors included), and
// placing result files.
#include "netlib/netlib.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtQml>
#include <QtTest>
#include <csignal>
#include <memory>

#include "netlib/testing.hpp"
#include "netlib/wire.hpp"

using netlib_testing::JsonText;
using netlib_testing::ReadFile;
using netlib_testing::WriteFile;

namespace {

// Netlib in this program finds no agent beside it.
QString Missing() {
  // The expected text is built from the directory of the running test program, so it holds
  // wherever the build puts it. Tests compare it whole, often behind the prefix of one operation.
  return "The slicing agent is missing: there is no program " +
         QCoreApplication::applicationDirPath() + "/agent; reinstall the application.";
}

}  // namespace

// Checks Netlib from three sides: its meta-object as QML sees it, its requests and replies over a
// scripted local agent, and netlib::MoveOrCopy on real files. Tests that need answers call
// start(true) and use fake; start(false) leaves Netlib without an agent, so its error paths run.
// Requests finish in the event loop, so a test first waits for a flag, an error or an event list
// and then compares the rest. The recorder keeps signals in order of arrival, and dir holds the
// files of one test only.
class NetlibTest : public QObject, netlib_testing::Fixture {
  Q_OBJECT

 private slots:
  void init() { dir = std::make_unique<QTemporaryDir>(); }
  // Qt Test calls this after a failed check too, so a test that returns early does not leave its
  // Netlib to the next one.
  void cleanup() { stop(); }

  // Pins names, types and order of what QML can reach. A renamed signal parameter counts as a
  // change as well, because QML handlers can use it by name.
  void surfaceInMetaObjectOrder() {
    const QMetaObject& meta = Netlib::staticMetaObject;
    const QStringList properties{
        "discoveryInProgress", "slicingInProgress", "layerID", "layerCount", "slicingDone",
        "agentIsTerminated", "fetchedProfiles", "pathOfLayerImages", "sliceSendInProgress",
        "sliceDownloadInProgress", "sliceDownloadFileUrl", "exportVectorInProgress",
        "exportVectorReply", "exportIndustryFormatsInProgress", "exportIndustryFormatsReply",
        "exportIndustryFormatsPathUrl", "isDynamicThickness",
        // the extension, after the fixed surface
        "lastError"};
    QStringList seen;
    // propertyOffset skips what QObject itself declares, such as objectName, so only Netlib's own
    // properties are listed.
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
      const QMetaProperty p = meta.property(i);
      seen << p.name();
      QVERIFY(p.isWritable());
      // Every property must have a notify signal called after it, or QML bindings to it would not
      // update.
      QCOMPARE(QString(p.notifySignal().name()), QString(p.name()) + "Changed");
    }
    QCOMPARE(seen, properties);

    QStringList signatures, callable;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
      const QMetaMethod m = meta.method(i);
      if (m.methodType() == QMetaMethod::Signal) {
        // The name list is joined after a space, so a signal without parameters leaves a trailing
        // space in its expected entry.
        signatures << QString(m.methodSignature()) + " " + m.parameterNames().join(",");
      } else if (m.access() == QMetaMethod::Public) {
        // Only public methods are kept, slots and invokables alike. Private slots are in the
        // meta-object too but are no part of the surface.
        callable << QString(m.typeName()) + " " + m.methodSignature();
      }
    }
    QCOMPARE(signatures,
             (QStringList{"discoveryInProgressChanged(bool) discoveryInProgress",
                          "discoveryResultChanged(QJsonArray) jsonArray",
                          "slicingInProgressChanged(bool) slicingInProgress",
                          "layerIDChanged(QString) layerID",
                          "layerCountChanged(QString) layerCount",
                          "slicingDoneChanged(bool) slicingDone",
                          "agentIsTerminatedChanged(bool) terminated",
                          "fetchedProfilesChanged(QString) profiles",
                          "fetchingResultChanged(QJsonArray) jsonArray",
                          "pathOfLayerImagesChanged(QString) path",
                          "sliceSendInProgressChanged(bool) sliceSendInProgress",
                          "sliceDownloadInProgressChanged(bool) sliceDownloadInProgress",
                          "sliceDownloadFileUrlChanged(QUrl) fileUrl",
                          "exportVectorInProgressChanged(bool) is",
                          "exportVectorReplyChanged(QString) val",
                          "isDynamicThicknessChanged(bool) isDynamicThickness",
                          "exportIndustryFormatsInProgressChanged() ",
                          "exportIndustryFormatsReplyChanged() ",
                          "exportIndustryFormatsPathUrlChanged() ",
                          "lastErrorChanged(QString) lastError"}));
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

  // Writes each property twice with the same value and counts its signals: two where the setter
  // always emits, one where it compares first.
  void settersEmitAlwaysOrOnlyOnChange() {
    start(false);
    const QMetaObject& meta = Netlib::staticMetaObject;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
      const QMetaProperty p = meta.property(i);
      // The spy is made anew for each property, so it counts these two writes only.
      QSignalSpy spy(lib.get(), p.notifySignal());
      // The value has to fit the property's type and differ from its initial value; otherwise a
      // setter that emits on change would not emit at all.
      const QVariant value = p.type() == QVariant::Bool  ? QVariant(true)
                             : p.type() == QVariant::Url ? QVariant(QUrl("file:///tmp/x"))
                                                         : QVariant(QString("x"));
      QVERIFY(p.write(lib.get(), value));
      QVERIFY(p.write(lib.get(), value));
      QCOMPARE(p.read(lib.get()), value);
      const int index = i - meta.propertyOffset();
      // Positions 13 to 16 are the three exportIndustryFormats properties and isDynamicThickness.
      // A property inserted before them shifts this range, so the numbers depend on the order
      // pinned in surfaceInMetaObjectOrder.
      const bool onlyOnChange = index >= 13 && index <= 16;
      QVERIFY2(spy.count() == (onlyOnChange ? 1 : 2), p.name());
    }
  }

  // Registering twice must keep the same type ID, so a program may call it more than once.
  void registersOnceWithTheListConversion() {
    NetLibrary::registerNetLibraryQML();
    const int id = qmlTypeId("LumenVat.SlicerLink", 1, 0, "Netlib");
    // qmlTypeId gives -1 for a type it does not know.
    QVERIFY(id >= 0);
    NetLibrary::registerNetLibraryQML();
    QCOMPARE(qmlTypeId("LumenVat.SlicerLink", 1, 0, "Netlib"), id);
    QVERIFY(QMetaType::type("Netlib*") != QMetaType::UnknownType);
    QVERIFY(QMetaType::type("QQmlListProperty<Netlib>") != QMetaType::UnknownType);
    // mutliItemSlice takes QList<QString> arguments; the conversion lets such a list be treated as
    // a general list of variants.
    const QVariant list = QVariant::fromValue(QList<QString>{"a.stl", "b.stl"});
    QVERIFY(list.canConvert<QVariantList>());
    QCOMPARE(list.value<QSequentialIterable>().size(), 2);
  }

  // The QProcess object exists even when there is no program to run, but it is never started.
  // agentIsTerminated stays false, since nothing ran that could have ended.
  void withoutAnAgentFileNothingStarts() {
    start(false);
    QCOMPARE(lib->findChildren<QProcess*>().size(), 1);
    QCOMPARE(lib->findChild<QProcess*>()->state(), QProcess::NotRunning);
    QVERIFY(netlib_testing::ChildrenRunning("").empty());
    QCOMPARE(lib->agentIsTerminated(), false);
    QCOMPARE(lib->lastError(), Missing());
  }

  void discoveryWithoutAgentDeliversNotDiscovered() {
    start(false);
    // Start-up has already put a reason into lastError; clearing leaves only the events of the
    // discovery.
    recorder->clear();
    lib->agentDiscover();
    QTRY_COMPARE(lib->discoveryInProgress(), false);
    // Qt writes the keys of a JSON object in sorted order, so this text is stable and can be
    // compared as a string.
    const QString entry =
        R"([{"ip":"Not Discovered","name":"Not Discovered","port":"Not Discovered",)"
        R"("profiles_array":[{"Depth":0,"ProfileID":0,"Title":"Not Discovered"}]}])";
    // Observers get a placeholder entry and not an empty list, and the progress flag falls only
    // after it was delivered.
    QCOMPARE(recorder->events,
             (QStringList{"discoveryInProgressChanged(true)",
                          "lastErrorChanged(Printers could not be looked for: " + Missing() + ")",
                          "discoveryResultChanged(" + entry + ")",
                          "discoveryInProgressChanged(false)"}));
  }

  // Each operation is accepted and fails later through its signals. The events are cleared between
  // operations so that every list starts with the operation itself.
  void everyOperationWithoutAgentTakesItsErrorBranch() {
    start(false);
    lib->setPathOfLayerImages("/tmp/plate");
    const QString missing = Missing();
    recorder->clear();
    lib->fetchProfiles("127.0.0.1", "80");
    // Fetching profiles has no progress flag. The reason is delivered through fetchedProfiles
    // first and then, with its prefix, through lastError.
    QTRY_COMPARE(recorder->events,
                 (QStringList{"fetchedProfilesChanged(" + missing + ")",
                              "lastErrorChanged(The printer's profiles could not be fetched: " +
                                  missing + ")"}));

    // Each in-progress flag falls after lastError holds the reason.
    recorder->clear();
    // The return value only says that the request was accepted; the missing agent shows up
    // afterwards in the signals.
    QVERIFY(lib->agentSlice(QUrl::fromLocalFile("/tmp"), "m.stl", "127.0.0.1", "80", "1", "n"));
    QTRY_COMPARE(
        recorder->events,
        (QStringList{"slicingInProgressChanged(true)",
                     "lastErrorChanged(Slicing failed: " + missing + ")", "layerIDChanged()",
                     "slicingInProgressChanged(false)", "slicingDoneChanged(false)"}));

    recorder->clear();
    QVERIFY(lib->agentSliceSend("127.0.0.1", "80", "1", "job", "/tmp/plate"));
    QTRY_COMPARE(recorder->events,
                 (QStringList{"sliceSendInProgressChanged(true)",
                              "lastErrorChanged(The plate was not sent: " + missing + ")",
                              "sliceSendInProgressChanged(false)"}));
    recorder->clear();
    QVERIFY(lib->agentSliceDownload("/tmp/plate"));
    QTRY_COMPARE(recorder->events,
                 (QStringList{"sliceDownloadInProgressChanged(true)",
                              "lastErrorChanged(The plate was not saved: " + missing + ")",
                              "sliceDownloadInProgressChanged(false)"}));

    recorder->clear();
    QVERIFY(lib->agentExportVectorFormat("50", QUrl::fromLocalFile("/tmp"), "m.stl",
                                         QUrl::fromLocalFile("/tmp/m.nslice")));
    // Here the reply text follows the falling flag, so a slot on exportVectorInProgress still
    // reads the previous reply.
    QTRY_COMPARE(recorder->events,
                 (QStringList{"exportVectorInProgressChanged(true)",
                              "lastErrorChanged(The nslice file was not written: " + missing + ")",
                              "exportVectorInProgressChanged(false)",
                              "exportVectorReplyChanged(" + missing + ")"}));

    // The reply and path setters emit only on change: the second failure repeats neither.
    const QUrl target = QUrl::fromLocalFile("/tmp/out.ctb");
    // The first round changes path and reply and gives five events; the second finds both
    // unchanged and gives three.
    for (int round = 0; round < 2; ++round) {
      recorder->clear();
      QVERIFY(lib->agentExportIndustryFormat("ctb", target));
      QTRY_COMPARE(lib->exportIndustryFormatsInProgress(), false);
      QStringList expected{"exportIndustryFormatsInProgressChanged(true)",
                           "lastErrorChanged(The plate was not converted: " + missing + ")",
                           "exportIndustryFormatsInProgressChanged(false)"};
      if (round == 0) {
        expected.prepend("exportIndustryFormatsPathUrlChanged(file:///tmp/out.ctb)");
        // After the path was put in front, index 3 is the place between lastError and the falling
        // flag, so the reply is set before the export counts as finished.
        expected.insert(3, "exportIndustryFormatsReplyChanged(Export threw error." + missing + ")");
      }
      QCOMPARE(recorder->events, expected);
    }
    // Replies are released from the event loop, so the test waits for the count to reach 0.
    QTRY_COMPARE(lib->findChildren<QNetworkReply*>().size(), 0);
  }

  // The operation number selects both the route and the call in the test below: 0 slice, 1 send, 2
  // download, 3 nslice, 4 profiles.
  void errorAnswersOfTheAgentBecomeLastError_data() {
    // What the agent answers (status and body) and the lastError it gives.
    QTest::addColumn<int>("operation");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("error");
    // A message that gives a real reason is passed on word for word behind the prefix of the
    // operation, so this one body serves several rows.
    const QString refused = R"({"message":"printer 10.0.0.7:80 refused the connection"})";
    QTest::newRow("slice, the agent's reason")
        << 0 << 502 << refused << "Slicing failed: printer 10.0.0.7:80 refused the connection";
    QTest::newRow("slice, profile unknown") << 0 << 400 << R"({"message":"Profile 99 not found"})"
                                            << "Slicing failed: Profile 99 not found";
    QTest::newRow("send") << 1 << 502 << refused
                          << "The plate was not sent: printer 10.0.0.7:80 refused the connection";
    // The message only repeats the name of the status and explains nothing, so the user gets the
    // status and a pointer to the agent's output instead.
    QTest::newRow("send, no reason given")
        << 1 << 500 << R"({"message":"Internal Server Error"})"
        << "The plate was not sent: The agent could not do this (status 500 Internal Server "
           "Error); its output says why.";
    QTest::newRow("send, another user's agent")
        << 1 << 403 << R"({"message":"this agent serves another user"})"
        << "The plate was not sent: this agent serves another user";
    QTest::newRow("download") << 2 << 500 << R"({"message":"the plate folder is gone"})"
                              << "The plate was not saved: the plate folder is gone";
    // A success status is not enough: without a file in the answer there is nothing to save, and
    // the download counts as failed.
    QTest::newRow("download, no archive named")
        << 2 << 200 << "{}"
        << "The plate was not saved: the agent made no archive of the plate; its output says why";
    QTest::newRow("nslice") << 3 << 400 << R"({"message":"thickness must be above 0"})"
                            << "The nslice file was not written: thickness must be above 0";
    QTest::newRow("profiles") << 4 << 502 << refused
                              << "The printer's profiles could not be fetched: printer "
                                 "10.0.0.7:80 refused the connection";
  }

  void errorAnswersOfTheAgentBecomeLastError() {
    QFETCH(int, operation);
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, error);
    start(true);
    // Indexed by the operation number, so the order must match the data rows and the calls below.
    const char* routes[] = {"/slice/preview", "/slice/send", "/slice/download",
                            "/slice/save/nslice", "/printer-profiles/10.0.0.7:80"};
    // Only the profiles are fetched with GET; an answer set for the wrong method would not belong
    // to the request Netlib sends.
    fake->Answer(operation == 4 ? "GET" : "POST", routes[operation], status, body.toStdString());
    const QUrl folder = QUrl::fromLocalFile(dir->path());
    if (operation == 0) lib->agentSlice(folder, "m.stl", "10.0.0.7", "80", "1", "n");
    if (operation == 1) lib->agentSliceSend("10.0.0.7", "80", "1", "job", dir->path());
    if (operation == 2) lib->agentSliceDownload(dir->path());
    if (operation == 3) lib->agentExportVectorFormat("0", folder, "m.stl", folder);
    if (operation == 4) lib->fetchProfiles("10.0.0.7", "80");
    // lastError is set before the flags fall. Waiting next for the replies to be released gives
    // the handlers time to finish before the flags are checked.
    QTRY_COMPARE(lib->lastError(), error);
    QTRY_COMPARE(lib->findChildren<QNetworkReply*>().size(), 0);
    QVERIFY(!lib->slicingInProgress() && !lib->sliceSendInProgress() &&
            !lib->sliceDownloadInProgress() && !lib->exportVectorInProgress());
    QCOMPARE(lib->slicingDone(), false);
  }

  // Sends every kind of request at once and compares method, route, content type and body exactly
  // as they arrive over HTTP.
  void requestsAsTheAgentReceivesThem() {
    start(true);
    const QUrl folder = QUrl::fromLocalFile("/tmp/my models");
    // The conversion requests take their path from this property, not from an argument.
    lib->setPathOfLayerImages("/tmp/slicer abc");
    lib->agentDiscover();
    lib->fetchProfiles("10.0.0.7", "80");
    // The name holds characters that would split or change a form body. They arrive escaped, + as
    // %2B, & as %26 and = as %3D, and é as its two UTF-8 bytes %C3%A9; slashes and colons stay as
    // they are.
    lib->agentSlice(folder, "a+b&c=d é.stl", "10.0.0.7", "80", "1", "plate one");
    // Items are numbered from 1, each with its own profile: b.stl is stls_2 with profiles_2=3. The
    // general profile field takes the first of the list, here 1.
    lib->mutliItemSlice(folder, {"a.stl", "b.stl"}, "10.0.0.7", "80", {"1", "3"}, "two");
    lib->agentSliceSend("10.0.0.7", "80", "2", "job", "/tmp/slicer1");
    lib->agentSliceDownload("/tmp/slicer1");
    lib->agentExportVectorFormat("50", QUrl::fromLocalFile("/tmp/t"), "m.stl",
                                 QUrl::fromLocalFile("/tmp/out/x.nslice"));
    lib->agentExportIndustryFormat("ctb", QUrl::fromLocalFile("/tmp/out/x.ctb"));
    // The suffix goes into the route, so this one tries to climb out of /slice/convert.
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
         "count=2&printer=10.0.0.7:80&profile=1&name=two&stls_1=/tmp/my%20models/a.stl&"
         "profiles_1=1&stls_2=/tmp/my%20models/b.stl&profiles_2=3"},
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
      // How many polls arrive depends on timing, so they would make the total unpredictable.
      std::erase_if(all, [](const auto& r) { return r.path == "/slice"; });
      return all;
    };
    // Waiting for the exact number also catches a request that was sent twice or not at all.
    QTRY_COMPARE(operations().size(), expected.size());
    const auto received = operations();
    for (const auto& want : expected) {
      // Method and path together are unique among the expected requests, so the first match is the
      // right one.
      auto it = std::find_if(received.begin(), received.end(), [&](const auto& r) {
        return r.method == want.method && r.path == want.path;
      });
      // Has to come before the iterator is used, and names the route that never arrived.
      QVERIFY2(it != received.end(), want.path.c_str());
      QCOMPARE(it->contentType, want.contentType);
      QCOMPARE(it->body, want.body);
    }
  }

  // Two files with one profile cannot be paired, so the call returns false before it sends
  // anything or raises a flag.
  void multiItemSliceWithListsOfDifferentLengthsSendsNothing() {
    start(true);
    QCOMPARE(lib->mutliItemSlice(QUrl::fromLocalFile("/tmp"), {"a.stl", "b.stl"}, "10.0.0.7", "80",
                                 {"1"}, "two"),
             false);
    // Gives a request sent by mistake time to arrive; an immediate check would pass too early.
    QTest::qWait(200);
    QVERIFY(fake->Requests().empty());
    QVERIFY(recorder->events.isEmpty());
    QCOMPARE(lib->slicingInProgress(), false);
  }

  void destructionLeavesAnAgentItDidNotStart() {
    // The stand-in was not started by this Netlib: it is never asked to end.
    start(true);
    lib->agentDiscover();
    QTRY_COMPARE(lib->discoveryInProgress(), false);
    lib.reset();
    QTest::qWait(100);
    for (const auto& r : fake->Requests()) QVERIFY2(r.path != "/terminate", r.path.c_str());
  }

  // An array is delivered twice, as text and parsed. An object keeps its text but gives an empty
  // array, and an empty body gives no signal.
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
    // Text that cannot be parsed still ends the discovery, with an empty list and not with the
    // placeholder used when the agent cannot be reached.
    fake->Answer("GET", "/printer-details", 200, "not json");
    lib->fetchProfiles("10.0.0.7", "80");
    lib->agentDiscover();
    QTRY_COMPARE(lib->discoveryInProgress(), false);
    // Handled replies are released: none left means both were handled.
    QTRY_COMPARE(lib->findChildren<QNetworkReply*>().size(), 0);
    // The two requests may finish in either order, so the signals of each are compared on their
    // own.
    QCOMPARE(recorder->only({"fetchedProfilesChanged", "fetchingResultChanged"}), events);
    QCOMPARE(recorder->only({"discoveryResultChanged"}), QStringList{"discoveryResultChanged([])"});
  }

  void downloadReplacesTheChosenFile() {
    start(true);
    // Both files lie in the temporary directory; Netlib moves no file that an answer names
    // elsewhere.
    const QString archive = dir->filePath("prepared1"), chosen = dir->filePath("plate.zip");
    WriteFile(archive, "new archive");
    WriteFile(chosen, "old file");
    fake->Answer("POST", "/slice/download", 200, JsonText(QJsonObject{{"file", archive}}));
    lib->setSliceDownloadFileUrl(QUrl::fromLocalFile(chosen));
    lib->agentSliceDownload(dir->path());
    // The two events are the flag going up and coming down, so the file has been placed by then.
    QTRY_COMPARE(recorder->only({"sliceDownloadInProgressChanged"}).size(), 2);
    QCOMPARE(ReadFile(chosen), QByteArray("new archive"));
    // Within one file system the archive is moved, so nothing stays behind at its old place.
    QVERIFY(!QFile::exists(archive));
  }

  // Runs the same failure through download and conversion. The archive must survive both, since it
  // is the only copy of the result.
  void aFileThatCannotBePlacedIsReportedAndLosesNothing() {
    start(true);
    const QString archive = dir->filePath("prepared1");
    WriteFile(archive, "archive");
    // The parent folder is missing, so nothing can be created there even by a user with full
    // rights.
    const QUrl unreachable = QUrl::fromLocalFile(dir->filePath("no such folder/plate.zip"));
    fake->Answer("POST", "/slice/download", 200, JsonText(QJsonObject{{"file", archive}}));
    fake->Answer("POST", "/slice/convert/ctb", 200, JsonText(QJsonObject{{"file", archive}}));
    lib->setSliceDownloadFileUrl(unreachable);
    const QString why = "cannot write " + unreachable.toLocalFile() + ": the folder does not exist";
    QTest::ignoreMessage(QtWarningMsg, qPrintable("Cannot copy to user-selected location: " + why));
    lib->agentSliceDownload(dir->path());
    QTRY_COMPARE(recorder->only({"sliceDownloadInProgressChanged"}).size(), 2);
    QCOMPARE(lib->sliceDownloadInProgress(), false);
    QCOMPARE(lib->lastError(), "The plate was not saved: " + why);

    // An expected message is used up by one warning, so the second attempt needs its own.
    QTest::ignoreMessage(QtWarningMsg, qPrintable("Cannot copy to user-selected location: " + why));
    lib->agentExportIndustryFormat("ctb", unreachable);
    QTRY_COMPARE(lib->exportIndustryFormatsInProgress(), false);
    // The reply text is fixed and carries no reason; the reason is only in lastError.
    QCOMPARE(lib->exportIndustryFormatsReply(), QString("Cannot copy to user-selected location"));
    QCOMPARE(lib->lastError(), "The converted file was not saved: " + why);
    QCOMPARE(ReadFile(archive), QByteArray("archive"));
    // The archive being the only file shows that neither attempt left a partial copy behind.
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files), QStringList{"prepared1"});
  }

  void onlyFilesInTheTemporaryFolderAreMoved() {
    // A reply naming a file elsewhere (one of the user's own) moves nothing.
    const QString base = QCoreApplication::applicationDirPath();
    // Canonical paths resolve links on both sides. The added slash keeps a sibling such as /tmpfoo
    // from counting as inside /tmp.
    if (QFileInfo(base).canonicalFilePath().startsWith(
            QFileInfo(QDir::tempPath()).canonicalFilePath() + "/")) {
      // In that case the file made below would lie in the temporary folder too, and moving it
      // would be allowed.
      QSKIP("the test program lies in the temporary folder");
    }
    start(true);
    // Made beside the program so that it lies outside the temporary folder; it is removed with its
    // contents when the test ends.
    QTemporaryDir home(base + "/netlib-home-XXXXXX");
    const QString own = home.filePath("notes.txt"), chosen = dir->filePath("plate.zip");
    WriteFile(own, "the user's");
    fake->Answer("POST", "/slice/download", 200, JsonText(QJsonObject{{"file", own}}));
    lib->setSliceDownloadFileUrl(QUrl::fromLocalFile(chosen));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("outside the temporary folder"));
    lib->agentSliceDownload(dir->path());
    QTRY_COMPARE(lib->sliceDownloadInProgress(), false);
    QCOMPARE(lib->lastError(),
             "The plate was not saved: the agent named a file outside the temporary folder (" +
                 own + ")");
    QCOMPARE(ReadFile(own), QByteArray("the user's"));
    QVERIFY(!QFile::exists(chosen));
  }

  // kind chooses what is created at the destination, and why is the part of the error message that
  // follows its path.
  void placesThatAreNoFileAreRefusedBeforeAnythingMoves_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why");
    QTest::newRow("folder") << "folder"
                            << "is a folder, not a file; choose another name";
    QTest::newRow("device behind a link") << "device"
                                          << "is a device, not a file; choose another name";
    QTest::newRow("pipe") << "pipe"
                          << "is a pipe, not a file; choose another name";
    QTest::newRow("socket") << "socket"
                            << "is a socket, not a file; choose another name";
    QTest::newRow("link to nothing") << "dangling"
                                     << "is a link to nothing; choose another name";
  }

  // Puts something that is no regular file at the destination and checks that MoveOrCopy refuses
  // it without touching either side.
  void placesThatAreNoFileAreRefusedBeforeAnythingMoves() {
    QFETCH(QString, kind);
    QFETCH(QString, why);
    const QString source = dir->filePath("prepared"), chosen = dir->filePath("chosen");
    WriteFile(source, "archive");
    // Declared outside the branch so that the server, and with it the socket file, lives until the
    // last check.
    std::unique_ptr<QLocalServer> socket;
    if (kind == "folder") QVERIFY(QDir(dir->path()).mkdir("chosen"));
    // The link itself is harmless; what it leads to decides, so MoveOrCopy has to follow it to see
    // the device.
    if (kind == "device") QVERIFY(QFile::link("/dev/null", chosen));
    if (kind == "pipe") QVERIFY(mkfifo(QFile::encodeName(chosen).constData(), 0600) == 0);
    if (kind == "dangling") QVERIFY(QFile::link(dir->filePath("nowhere"), chosen));
    if (kind == "socket") {
      socket = std::make_unique<QLocalServer>();
      socket->setSocketOptions(QLocalServer::UserAccessOption);
      QVERIFY(socket->listen(chosen));
    }
    // lstat looks at the entry itself. stat would follow the links, describing /dev/null in one
    // row and failing on the dangling link in another.
    struct stat before {};
    QVERIFY(lstat(QFile::encodeName(chosen).constData(), &before) == 0);
    // The kind must be known before the destination is opened: opening a pipe for writing would
    // wait for a reader and hang.
    const auto moved = netlib::MoveOrCopy(source, chosen);
    QVERIFY(!moved.has_value());
    QCOMPARE(QString::fromStdString(moved.error().message()), chosen + " " + why);
    // Both stay as they were, and nothing was made beside them.
    QCOMPARE(ReadFile(source), QByteArray("archive"));
    struct stat after {};
    QVERIFY(lstat(QFile::encodeName(chosen).constData(), &after) == 0);
    // The same inode number shows that the entry was not replaced by a new one of the same kind.
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mode, before.st_mode);
    // The System filter is needed to list pipes, sockets and broken links. The two entries are the
    // source and the destination, so no temporary file is left.
    QCOMPARE(QDir(dir->path())
                 .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot | QDir::Hidden)
                 .size(),
             2);
  }

  // A plain rename onto the link would replace the link and leave the real file old, so the target
  // has to be resolved first.
  void aLinkToAFileReplacesTheFileAndKeepsTheLink() {
    const QString source = dir->filePath("prepared"), real = dir->filePath("real.zip"),
                  link = dir->filePath("link.zip");
    WriteFile(source, "new");
    WriteFile(real, "old");
    QVERIFY(QFile::link(real, link));
    QVERIFY(netlib::MoveOrCopy(source, link).has_value());
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(ReadFile(real), QByteArray("new"));
  }

  // Runs a successful conversion and then a failed one with the same target, so that the second
  // can be seen to leave the first result alone.
  void conversionReplies() {
    start(true);
    const QString converted = dir->filePath("converted.ctb"), chosen = dir->filePath("out.ctb");
    WriteFile(converted, "ctb");
    fake->Answer("POST", "/slice/convert/ctb", 200, JsonText(QJsonObject{{"file", converted}}));
    lib->agentExportIndustryFormat("ctb", QUrl::fromLocalFile(chosen));
    QTRY_COMPARE(lib->exportIndustryFormatsInProgress(), false);
    QCOMPARE(lib->exportIndustryFormatsReply(), QString("Export was fine."));
    QCOMPARE(ReadFile(chosen), QByteArray("ctb"));

    // The agent names no file when the conversion itself failed.
    fake->Answer("POST", "/slice/convert/ctb", 200, R"({"file":""})");
    lib->agentExportIndustryFormat("ctb", QUrl::fromLocalFile(chosen));
    QTRY_COMPARE(lib->exportIndustryFormatsInProgress(), false);
    // The reply joins a fixed start and the reason without a space between them; the comparison
    // depends on that.
    QCOMPARE(lib->exportIndustryFormatsReply(),
             QString("Export threw error.The agent could not convert the plate; its output says "
                     "why."));
    // Still the content from the first conversion: a failed one does not empty or remove the
    // chosen file.
    QCOMPARE(ReadFile(chosen), QByteArray("ctb"));
  }

  // A rename cannot cross file systems, so MoveOrCopy has to copy here. The test covers content,
  // permissions, missing paths and a copy that breaks off.
  void copiesAcrossFileSystemsAndKeepsTheSource() {
    struct stat tmp {
    }, shm{};
    // Different device numbers prove that the two folders are on different file systems; otherwise
    // the move would succeed and no copy would be tested.
    if (stat("/dev/shm", &shm) != 0 || stat(QDir::tempPath().toLocal8Bit(), &tmp) != 0 ||
        tmp.st_dev == shm.st_dev) {
      QSKIP("no second file system at /dev/shm");
    }
    QTemporaryDir other("/dev/shm/netlib-XXXXXX");
    const QString source = other.filePath("prepared"), destination = dir->filePath("chosen.zip");
    // Large enough to exceed the limit of 5000 bytes set further down.
    WriteFile(source, QByteArray(100000, 'n'));
    WriteFile(destination, "old");
    // Sets mode 0600 so that the check below can tell kept permissions from the defaults of a new
    // file.
    QVERIFY(QFile::setPermissions(destination, QFile::ReadOwner | QFile::WriteOwner));
    QVERIFY(netlib::MoveOrCopy(source, destination).has_value());
    QCOMPARE(ReadFile(destination), QByteArray(100000, 'n'));
    // Unlike a move within one file system, the copy leaves the source in place.
    QCOMPARE(ReadFile(source), QByteArray(100000, 'n'));
    struct stat placed {};
    QVERIFY(stat(QFile::encodeName(destination).constData(), &placed) == 0);
    QCOMPARE(placed.st_mode & 0777, mode_t(0600));  // the replaced file's permissions
    // A missing folder and a missing source both give an error, and the second must not damage the
    // destination that already exists.
    QVERIFY(!netlib::MoveOrCopy(source, dir->filePath("missing/x")).has_value());
    QVERIFY(!netlib::MoveOrCopy(dir->filePath("no source"), destination).has_value());
    QCOMPARE(ReadFile(destination), QByteArray(100000, 'n'));

    // The disk fills up during the copy (here: a limit on file size): the chosen file keeps its
    // content and the partial copy goes.
    WriteFile(destination, "old");
    struct rlimit before {};
    QVERIFY(getrlimit(RLIMIT_FSIZE, &before) == 0);
    // By default SIGXFSZ ends the process. When it is ignored, the write beyond the limit fails
    // with an error that the copy can report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    // Only the soft limit is lowered; the hard limit stays, so the process may raise it again
    // afterwards.
    small.rlim_cur = 5000;
    QVERIFY(setrlimit(RLIMIT_FSIZE, &small) == 0);
    const auto copied = netlib::MoveOrCopy(source, destination);
    // The limit and the handler are restored before the result is checked, because a failed
    // QVERIFY leaves the function at once and would keep them for later tests.
    QVERIFY(setrlimit(RLIMIT_FSIZE, &before) == 0);
    std::signal(SIGXFSZ, previousHandler);
    QVERIFY(!copied.has_value());
    // The message names the destination, which tells the user which of the two sides failed.
    QVERIFY2(copied.error().message().starts_with("cannot write " + destination.toStdString()),
             copied.error().message().c_str());
    QCOMPARE(ReadFile(destination), QByteArray("old"));
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files), QStringList{"chosen.zip"});
  }
};

// Creates a QCoreApplication without a GUI, so the tests have an event loop and an application
// directory but need no display.
QTEST_GUILESS_MAIN(NetlibTest)
#include "netlib_test.moc"
