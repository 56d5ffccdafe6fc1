/*
 * Turns a failed HTTP request into a sentence about the printer. The kind of error picks the
 * sentence. For a connection error, a second short connect supplies the errno that tells a refusal
 * from an unreachable host; for reads and writes, the elapsed time against the limit tells a
 * timeout from a broken connection.
 */
#include "cmd/agent/discovery/failure.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace discovery {

namespace {

// Connects once more within a second: ECONNREFUSED when the host said no, another error (or 0)
// otherwise. The library keeps the reason of its own attempt to itself.
int ConnectError(const std::string& address) {
  std::string host = address, port = "80";
  const size_t colon = address.rfind(':');
  if (colon != std::string::npos && address.find(']') == std::string::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return EHOSTUNREACH;
  }
  // This value stands when no socket can be made or the poll below runs out, so neither is taken
  // for a refusal.
  int error = ETIMEDOUT;
  // Non-blocking, so that connect returns at once with EINPROGRESS and poll can bound the wait to
  // 1000 ms.
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    if (connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
      error = 0;
    } else if (errno != EINPROGRESS) {
      error = errno;
    } else {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 1000) == 1) {
        // The poll also wakes for an attempt that failed; SO_ERROR tells the outcome and is 0 on
        // success.
        socklen_t size = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      }
    }
    close(fd);
  }
  freeaddrinfo(found);
  return error;
}

}  // namespace

std::string Duration(std::chrono::milliseconds limit) {
  // 10000 ms reads "10 s", while 1500 ms leaves a remainder and stays "1500 ms".
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

std::string RequestFailure(const std::string& address, httplib::Error error,
                           std::chrono::milliseconds elapsed, std::chrono::milliseconds limit) {
  const std::string printer = "printer " + address;
  switch (error) {
    case httplib::Error::Connection:
      if (ConnectError(address) == ECONNREFUSED) return printer + " refused the connection";
      return printer + " could not be reached; check that it is on and that its address is right";
    case httplib::Error::ConnectionTimeout:
      return printer + " did not accept the connection within " + Duration(limit);
    case httplib::Error::Read:
      // True from 95 % of the limit, in whole numbers: for 10 s, 9500 × 20 equals 10000 × 19. A
      // wait that ends slightly early still counts as a timeout.
      if (elapsed * 20 >= limit * 19) return printer + " did not answer within " + Duration(limit);
      return printer + " closed the connection before its answer was complete";
    case httplib::Error::Write:
      if (elapsed * 20 >= limit * 19) return printer + " took nothing for " + Duration(limit);
      return printer + " closed the connection while it was being sent the request";
    default:
      return "the request to " + printer + " failed";
  }
}

}  // namespace discovery
