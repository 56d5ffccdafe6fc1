#include <QtTest>
class A : public QObject { Q_OBJECT };
QTEST_GUILESS_MAIN(A)
#include "netlib_agent_test.moc"
