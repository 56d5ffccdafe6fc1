// For Netlib's tests: a stand-in agent that records what it receives and answers what the test
// says, a recorder of Netlib's signals in emission order, and the agent port setting.
#pragma once

#include <sys/types.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Netlib;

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
// A loopback port nothing listens on now (and that other tests of this run will not be given).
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

}  // namespace netlib_testing
