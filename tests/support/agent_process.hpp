// For end-to-end tests: runs the built agent as a child process on a free loopback port.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A loopback TCP port that was free a moment ago.
int FreePort();

class AgentProcess {
 public:
  // Starts `program` with `args` (the port first, unless the test passes its own) and extra
  // environment entries ("NAME=value"); its standard output and error go to files that
  // Stdout()/Stderr() read. Waits up to 10 s for the port to accept connections when
  // `wait_ready` is set.
  AgentProcess(const std::string& program, std::vector<std::string> args,
               std::vector<std::string> env = {}, bool wait_ready = true);
  ~AgentProcess();  // ends the process if it still runs (SIGTERM, SIGKILL after 3 s)
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }
  httplib::Client Client() const;

  // Waits up to `seconds` for the process to end; its exit status, or -1 if it did not end
  // (or was killed by a signal).
  int WaitExit(int seconds);
  std::string Stdout() const;
  std::string Stderr() const;
  // The working directory the agent runs in (a fresh temporary directory).
  const std::string& dir() const { return dir_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool ready_ = false;
  std::string dir_;
};

// What a program run to its end left: its exit status (-1 if it did not end in time or was
// killed by a signal) and its standard output and error.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs `program` with `args` (nothing added) and waits up to `seconds` for it to end.
Outcome RunToEnd(const std::string& program, std::vector<std::string> args, int seconds = 120);

}  // namespace testsupport
