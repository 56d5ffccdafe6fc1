/*
 * Tests the socket owner lookup against real loopback connections, and the parsing of user lists.
 * Connection opens both ends inside the test process, so the expected owner is the process's own
 * effective user. The same ends are put to PeerUser and to the /proc reading, which must agree.
 */
#include "cmd/agent/peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace agent {
namespace {

// A TCP connection over loopback inside this process: both ends' addresses as the server sees
// them (the client's as peer, the listener's as local).
struct Connection {
  // -1 marks a socket that was not opened: the destructor skips it, and the test reads accepted to
  // learn whether the connection was made.
  int listener = -1, client = -1, accepted = -1;
  std::string peer, local;
  int peerPort = 0, localPort = 0;

  explicit Connection(int family) {
    sockaddr_storage at{};
    socklen_t size = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&at);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&at);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      size = sizeof *v6;
    }
    listener = ::socket(family, SOCK_STREAM, 0);
    // The port in the zeroed address is 0, so the system picks a free one; getsockname below
    // fetches it for the connect.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), size) != 0) return;
    ::listen(listener, 1);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
    client = ::socket(family, SOCK_STREAM, 0);
    // The listener's backlog completes the connection before accept is called, so one thread can
    // play both sides.
    if (::connect(client, reinterpret_cast<sockaddr*>(&at), size) != 0) return;
    sockaddr_storage from{};
    socklen_t fromSize = sizeof from;
    accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&from), &fromSize);
    peer = Text(from, peerPort);
    local = Text(at, localPort);
  }
  ~Connection() {
    for (int fd : {listener, client, accepted}) {
      if (fd >= 0) ::close(fd);
    }
  }
  static std::string Text(const sockaddr_storage& a, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
      port = ntohs(v4.sin_port);
      ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    } else {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
      port = ntohs(v6.sin6_port);
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
    return text;
  }
};

TEST(Peer, TheKernelNamesTheUserOfALoopbackClientBothWays) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    Connection c(family);
    if (c.accepted < 0) {
      if (family == AF_INET6) continue;  // a machine without IPv6 loopback
      FAIL() << "no loopback connection";
    }
    auto asked = PeerUser(c.peer, c.peerPort, c.local, c.localPort);
    // First the question must have succeeded, then the optional must hold a user; only then is the
    // uid compared.
    ASSERT_TRUE(asked) << asked.error().message();
    ASSERT_TRUE(*asked);
    EXPECT_EQ(**asked, ::geteuid());
    auto read = PeerUserFromProcForTest(c.peer, c.peerPort, c.local, c.localPort);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_TRUE(*read);
    EXPECT_EQ(**read, ::geteuid());
    // Ends that no socket has: a client on another machine.
    auto none = PeerUser(c.peer, c.peerPort == 65535 ? 1 : c.peerPort + 1, c.local, c.localPort);
    // Finding no socket is a successful answer with an empty optional, not an error.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
}

TEST(Peer, AllowedUsersAreNamesOrNumbers) {
  // Covers a name, a number after a blank, an empty entry that is skipped, and a plain number.
  auto users = ParseUsers("root, 1001,,65534");
  ASSERT_TRUE(users) << users.error().message();
  EXPECT_EQ(*users, (std::set<uid_t>{0, 1001, 65534}));
  auto unknown = ParseUsers("root,no-such-user-here");
  ASSERT_FALSE(unknown);
  // The message has to name the entry that was not found.
  EXPECT_NE(unknown.error().message().find("no-such-user-here"), std::string::npos);
  EXPECT_EQ(UserName(0), "root");
  // Expects an id without an account on the test machine, so the number itself comes back as text.
  EXPECT_EQ(UserName(4000000), "4000000");
}

}  // namespace
}  // namespace agent
