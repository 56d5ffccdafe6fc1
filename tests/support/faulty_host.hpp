// A printer host that misbehaves, for tests of what our clients do with it: a loopback TCP
// server that hands every connection to a function of the test's choice, with the common
// misbehaviours ready made.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Hands every connection to `serve` on a thread of its own. `serve` should return when Stopped()
// turns true; on destruction the connections are shut down, the threads joined and the
// sockets closed.
class FaultyHost {
 public:
  using Serve = std::function<void(FaultyHost&, int conn)>;
  explicit FaultyHost(Serve serve);
  ~FaultyHost();
  FaultyHost(const FaultyHost&) = delete;
  FaultyHost& operator=(const FaultyHost&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  bool Stopped() const { return stop_; }
  // Waits until the host is being destroyed.
  void Idle() const;

  // Reads what the client sends, up to `limit` bytes or, when `head_only`, to the end of its
  // request head (a blank line); what was read.
  static std::string Read(int conn, size_t limit, bool head_only);
  static void Send(int conn, const std::string& text);

 private:
  Serve serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

// Reads the request head and never answers.
void Silent(FaultyHost& host, int conn);

// Reads the request head, answers a head that promises 100 MB, then one byte every 50 ms.
void Trickle(FaultyHost& host, int conn);

// Reads the request head, sends `reply` as it is and hangs up.
FaultyHost::Serve Answer(std::string reply);

}  // namespace testsupport
