/*
 * Runs a loopback server in which one acceptor thread records each connection and starts a worker
 * that passes it to the test's function. The acceptor and the destructor share the lists of
 * connections and workers under mu_, while the atomic stop_ tells Idle and Trickle to finish. The
 * ready-made behaviours at the end are built from Read, Send and Idle.
 */
#include "tests/support/faulty_host.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace testsupport {

FaultyHost::FaultyHost(Serve serve) : serve_(std::move(serve)) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one, which getsockname reads back
  // below.
  bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  listen(fd_, 16);
  socklen_t size = sizeof local;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
  port_ = ntohs(local.sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(conn);
      workers_.emplace_back([this, conn] { serve_(*this, conn); });
    }
  });
}

// Shutting down the listening socket makes accept4 fail, which ends the acceptor; after its join
// no connection can be added. Shutting down the connections then wakes workers blocked in a read.
// The descriptors are closed only after the joins, so no worker can touch a number that has been
// reused.
FaultyHost::~FaultyHost() {
  stop_ = true;
  shutdown(fd_, SHUT_RDWR);
  acceptor_.join();
  close(fd_);
  std::lock_guard lock(mu_);
  for (int conn : conns_) shutdown(conn, SHUT_RDWR);
  for (std::thread& t : workers_) t.join();
  for (int conn : conns_) close(conn);
}

void FaultyHost::Idle() const {
  while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string FaultyHost::Read(int conn, size_t limit, bool head_only) {
  std::string got;
  char buffer[65536];
  while (got.size() < limit) {
    const ssize_t n = read(conn, buffer, std::min(sizeof buffer, limit - got.size()));
    if (n <= 0) break;
    got.append(buffer, size_t(n));
    // Searches all that has arrived, since the blank line may be split between two reads.
    if (head_only && got.find("\r\n\r\n") != std::string::npos) break;
  }
  return got;
}

// MSG_NOSIGNAL keeps a client that has hung up from ending the test process with SIGPIPE.
void FaultyHost::Send(int conn, const std::string& text) {
  (void)!send(conn, text.data(), text.size(), MSG_NOSIGNAL);
}

void Silent(FaultyHost& host, int conn) {
  FaultyHost::Read(conn, 1 << 20, true);
  host.Idle();
}

void Trickle(FaultyHost& host, int conn) {
  FaultyHost::Read(conn, 1 << 20, true);
  FaultyHost::Send(conn, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
  while (!host.Stopped()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (send(conn, " ", 1, MSG_NOSIGNAL) != 1) return;
  }
}

FaultyHost::Serve Answer(std::string reply) {
  return [reply = std::move(reply)](FaultyHost&, int conn) {
    FaultyHost::Read(conn, 1 << 20, true);
    FaultyHost::Send(conn, reply);
    // Only shuts down: the descriptor stays in conns_, and the destructor closes it.
    shutdown(conn, SHUT_RDWR);
  };
}

}  // namespace testsupport
