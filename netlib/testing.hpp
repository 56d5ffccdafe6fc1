// For Netlib's tests: a stand-in agent that records what it receives and answers what the test
// says, a recorder of Netlib's signals in emission order, and the agent port setting.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "netlib/netlib.hpp"

namespace netlib_testing {

// One request as the stand-in agent received it.
struct Received {
  std::string method, path, contentType, body;
};

// An HTTP server on a free loopback port, on a thread of its own; unknown routes answer 404.
class FakeAgent {
 public:
  FakeAgent();
  ~FakeAgent();
  int port() const { return port_; }
  // From now on, `method` `path` answers `status` with the JSON `body`, after `delay_ms`.
  void Answer(const std::string& method, const std::string& path, int status,
              const std::string& body, int delay_ms = 0);
  std::vector<Received> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// Points Netlib objects constructed from now on at `port` (SLICERLINK_AGENT_PORT).
void UseAgentPort(int port);
// A loopback port nothing listens on now, given to no other test of this program nor of another
// netlib test program running beside it.
int FreePort();
// Waits up to `ms` for the port to accept connections.
bool WaitForPort(int port, int ms);
// Our running child processes whose executable is the file `exe` (links resolved); all of them
// when `exe` is empty.
std::vector<pid_t> ChildrenRunning(const QString& exe);
bool ProcessExists(pid_t pid);

// Every signal of a Netlib as "name(argument)" in the order they were emitted (JSON arrays as
// their compact text).
class Recorder : public QObject {
  Q_OBJECT
 public:
  explicit Recorder(Netlib* lib);
  QStringList events;
  // The events whose name is one of `names`, in order.
  QStringList only(const QStringList& names) const;
  void clear() { events.clear(); }
};

// The compact JSON text of an object or array.
std::string JsonText(const QJsonValue& value);
// Writes a whole file (the test fails when it cannot); reads one ("(unreadable)" if it cannot).
void WriteFile(const QString& path, const QByteArray& content);
QByteArray ReadFile(const QString& path);

// A Netlib of the test's own with its signals recorded, talking to a stand-in agent (attached to
// it: nothing is started) or, without one, looking for an agent beside the test program, and a
// temporary directory the test sets up in init().
class Fixture {
 protected:
  void start(bool withFakeAgent);
  void stop();

  std::unique_ptr<FakeAgent> fake;
  std::unique_ptr<Netlib> lib;
  std::unique_ptr<Recorder> recorder;
  std::unique_ptr<QTemporaryDir> dir;
};

}  // namespace netlib_testing
