// For tests: starts the printersim program as a child process on a free port and stops it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "app/status/status.hpp"

namespace printersim {

class Process {
 public:
  // Runs program with args plus "--port 0" and waits up to 10 s for it to name its port.
  [[nodiscard]] static status::Result<Process> Start(const std::string& program,
                                                     std::vector<std::string> args);
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();  // stops the process

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // SIGTERM, then SIGKILL after 5 s; answers the exit status.
  int Stop();

 private:
  int Reap();
  Process(pid_t pid, int out, uint16_t port) : pid_(pid), out_(out), port_(port) {}
  pid_t pid_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
  // Copies the program's later output to standard error, so it never blocks on a full pipe.
  std::thread drain_;
};

}  // namespace printersim
