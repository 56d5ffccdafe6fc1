// Netlib beside "agents" that misbehave: one that never listens and ignores the terminate signal
// (requests fail once the start wait is over; destruction kills it once the kill wait, shortened
// here through SLICERLINK_AGENT_KILL_WAIT_MS, has passed), and one that ends as it starts.
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "netlib/netlib.hpp"
#include "netlib/testing.hpp"

// Runs Netlib beside a real child process whose misbehaviour is steered through environment
// variables, and checks what callers are told and how long destruction takes. The variables must
// be set before the Netlib is made, since that starts the agent. They stay set for the whole
// process, so init resets what would disturb the next test.
class NetlibStubbornTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    qunsetenv("NETLIB_FAKE_AGENT_EXIT");
    netlib_testing::UseAgentPort(netlib_testing::FreePort());
  }

  void requestsFailWhenTheAgentNeverListens() {
    QTemporaryDir dir;
    qputenv("NETLIB_FAKE_AGENT_PID", dir.filePath("pid").toLocal8Bit());
    qputenv("SLICERLINK_AGENT_KILL_WAIT_MS", "100");
    // These 300 ms come back as "0.3 s" in the expected message.
    qputenv("SLICERLINK_AGENT_START_WAIT_MS", "300");
    auto lib = std::make_unique<Netlib>();
    netlib_testing::Recorder recorder(lib.get());
    lib->agentDiscover();
    QTRY_COMPARE(lib->discoveryInProgress(), false);
    const QString late =
        "The slicing agent has not started listening within 0.3 s; try again, or restart the "
        "application if this goes on.";
    // The reason is stored before the placeholder list is delivered, so a slot on the result can
    // already read lastError.
    QCOMPARE(recorder.only({"discoveryResultChanged", "lastErrorChanged"}),
             (QStringList{"lastErrorChanged(Printers could not be looked for: " + late + ")",
                          "discoveryResultChanged([{\"ip\":\"Not Discovered\",\"name\":\"Not "
                          "Discovered\",\"port\":\"Not Discovered\",\"profiles_array\":[{"
                          "\"Depth\":0,\"ProfileID\":0,\"Title\":\"Not Discovered\"}]}])"}));
  }

  void destructionKillsAnAgentThatIgnoresTerminate() {
    QTemporaryDir dir;
    const QString pidFile = dir.filePath("pid");
    qputenv("NETLIB_FAKE_AGENT_PID", pidFile.toLocal8Bit());
    qputenv("SLICERLINK_AGENT_KILL_WAIT_MS", "700");

    auto lib = std::make_unique<Netlib>();
    QCOMPARE(lib->findChild<QProcess*>()->state() != QProcess::NotRunning, true);
    // A size above 0 shows that the agent is up and has written its process ID, which the test
    // needs to look for it later.
    QTRY_VERIFY(QFileInfo(pidFile).size() > 0);
    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const pid_t pid = file.readAll().trimmed().toInt();
    QVERIFY(pid > 0);
    QVERIFY(netlib_testing::ProcessExists(pid));

    QElapsedTimer clock;
    clock.start();
    // The destructor blocks until the agent is gone. The 700 ms wait is checked as at least 650 to
    // allow for timer tolerance.
    lib.reset();
    QVERIFY2(clock.elapsed() >= 650, "the agent was killed before the wait was over");
    QVERIFY(clock.elapsed() < 5000);
    QVERIFY(!netlib_testing::ProcessExists(pid));
  }

  void anAgentThatEndsAsItStartsIsTold() {
    qputenv("NETLIB_FAKE_AGENT_EXIT", "3");
    auto lib = std::make_unique<Netlib>();
    const QString ended =
        "The slicing agent stopped unexpectedly (exit status 3); restart the application to "
        "start it again.";
    // The exit is noticed in the event loop without any request having been made.
    QTRY_COMPARE(lib->lastError(), ended);
    // Later requests fail at once with the same reason.
    QVERIFY(lib->agentSlice(QUrl::fromLocalFile("/tmp"), "m.stl", "127.0.0.1", "80", "1", "n"));
    // agentSlice returned true although the agent had ended: the failure is reported afterwards
    // through lastError and the flags.
    QTRY_COMPARE(lib->slicingInProgress(), false);
    QCOMPARE(lib->slicingDone(), false);
    QCOMPARE(lib->lastError(), "Slicing failed: " + ended);
  }
};

QTEST_GUILESS_MAIN(NetlibStubbornTest)
#include "netlib_stubborn_test.moc"
