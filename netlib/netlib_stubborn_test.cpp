// Netlib beside an "agent" that ignores the terminate signal and never answers HTTP: destruction
// kills it once the wait (shortened here through SLICERLINK_AGENT_KILL_WAIT_MS) has passed.
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "netlib/netlib.hpp"
#include "netlib/testing.hpp"

class NetlibStubbornTest : public QObject {
  Q_OBJECT

 private slots:
  void destructionKillsAnAgentThatIgnoresTerminate() {
    QTemporaryDir dir;
    const QString pidFile = dir.filePath("pid");
    qputenv("NETLIB_FAKE_AGENT_PID", pidFile.toLocal8Bit());
    qputenv("SLICERLINK_AGENT_KILL_WAIT_MS", "700");
    netlib_testing::UseAgentPort(netlib_testing::FreePort());

    auto lib = std::make_unique<Netlib>();
    QCOMPARE(lib->findChild<QProcess*>()->state() != QProcess::NotRunning, true);
    QTRY_VERIFY(QFileInfo(pidFile).size() > 0);
    QFile file(pidFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const pid_t pid = file.readAll().trimmed().toInt();
    QVERIFY(pid > 0);
    QVERIFY(netlib_testing::ProcessExists(pid));

    QElapsedTimer clock;
    clock.start();
    lib.reset();
    QVERIFY2(clock.elapsed() >= 650, "the agent was killed before the wait was over");
    QVERIFY(clock.elapsed() < 5000);
    QVERIFY(!netlib_testing::ProcessExists(pid));
  }
};

QTEST_GUILESS_MAIN(NetlibStubbornTest)
#include "netlib_stubborn_test.moc"
