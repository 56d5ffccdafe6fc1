// Netlib beside an "agent" file that is no program this computer can run (not executable): the
// start fails, and lastError and every request say so.
#include <QCoreApplication>
#include <QtTest>
#include <memory>

#include "netlib/netlib.hpp"
#include "netlib/testing.hpp"

class NetlibBrokenTest : public QObject {
  Q_OBJECT

 private slots:
  void anAgentThatCannotStartIsTold() {
    netlib_testing::UseAgentPort(netlib_testing::FreePort());
    auto lib = std::make_unique<Netlib>();
    const QString cannot = "The slicing agent " + QCoreApplication::applicationDirPath() +
                           "/agent could not be started (is it a program this computer can "
                           "run?); reinstall the application.";
    QTRY_COMPARE(lib->lastError(), cannot);
    QVERIFY(lib->agentSliceSend("127.0.0.1", "80", "1", "job", "/tmp/plate"));
    QTRY_COMPARE(lib->sliceSendInProgress(), false);
    QCOMPARE(lib->lastError(), "The plate was not sent: " + cannot);
  }
};

QTEST_GUILESS_MAIN(NetlibBrokenTest)
#include "netlib_broken_test.moc"
