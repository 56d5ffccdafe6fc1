/*
 * Finds which local user owns the client end of a TCP connection, and turns user names into ids
 * and back. The numeric addresses first become End values, where a mapped IPv4 address is folded
 * to plain IPv4, so that both ends can be matched byte for byte. The kernel is asked over a
 * netlink socket; if that fails, the /proc table is scanned, while an answer of "no such socket"
 * is final. Results have two layers: an error means the question could not be settled, an empty
 * optional that no socket matched.
 */
#include "cmd/agent/peer.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "app/syserror/syserror.hpp"

namespace agent {

namespace {

// One end of a connection in the kernel's form: the family and the address bytes in network
// order (four for IPv4, sixteen for IPv6). IPv4-mapped IPv6 addresses are taken as IPv4: the
// client's own socket is an IPv4 one then.
struct End {
  int family = 0;
  // For IPv4 the last twelve bytes stay zero; AskKernel copies all sixteen into its request.
  uint8_t bytes[16] = {};
  int port = 0;
};

std::optional<End> ParseEnd(const std::string& text, int port) {
  End end;
  end.port = port;
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), end.bytes) == 1) {
    end.family = AF_INET;
  } else if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      end.family = AF_INET;
      std::memcpy(end.bytes, v6.s6_addr + 12, 4);
    } else {
      end.family = AF_INET6;
      std::memcpy(end.bytes, v6.s6_addr, 16);
    }
  } else {
    return std::nullopt;
  }
  // The casts to uint16_t in AskKernel and the four-digit port in ProcText rely on this range.
  if (port < 0 || port > 65535) return std::nullopt;
  return end;
}

// Asks the kernel (sock_diag) for the one socket with these ends. Fails when the kernel offers
// no such interface, so the caller can read /proc instead.
status::Result<std::optional<uid_t>> AskKernel(const End& peer, const End& local) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return status::Fail("no socket diagnostics: " + syserror::Explain(errno));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& r = message.request;
  r.sdiag_family = uint8_t(peer.family);
  r.sdiag_protocol = IPPROTO_TCP;
  // Every state bit is set, so the request excludes no TCP state.
  r.idiag_states = ~0u;
  // The client's socket: its source is the peer's end, its destination the agent's.
  r.id.idiag_sport = htons(uint16_t(peer.port));
  r.id.idiag_dport = htons(uint16_t(local.port));
  std::memcpy(r.id.idiag_src, peer.bytes, sizeof r.id.idiag_src);
  std::memcpy(r.id.idiag_dst, local.bytes, sizeof r.id.idiag_dst);
  // No cookie is known beforehand, so the socket has to be found by its ends alone.
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != ssize_t(sizeof message)) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return status::Fail("socket diagnostics refused the question: " + syserror::Explain(err));
  }
  // The reply is read through an nlmsghdr pointer, so the buffer needs that type's alignment.
  alignas(nlmsghdr) char reply[8192];
  ssize_t n;
  do {
    n = ::recv(fd, reply, sizeof reply, 0);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n < 0) return status::Fail("socket diagnostics gave no answer: " + syserror::Explain(err));
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  // Checks that a whole header arrived and that the length it states fits in the n bytes received;
  // the header's other fields are used only after this.
  if (!NLMSG_OK(header, size_t(n))) return status::Fail("socket diagnostics answered nonsense");
  if (header->nlmsg_type == NLMSG_ERROR) {
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
    // The kernel did answer: it knows no such socket. This is a success with an empty optional, so
    // PeerUser does not go on to /proc.
    if (error->error == -ENOENT) return std::optional<uid_t>();
    return status::Fail("socket diagnostics failed: " + syserror::Explain(-error->error));
  }
  // The stated length must cover the whole inet_diag_msg before its uid is read.
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return status::Fail("socket diagnostics answered nonsense");
  }
  return std::optional<uid_t>(static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid);
}

// /proc/net/tcp writes an address as the hexadecimal text of its 32-bit words as the processor
// stores them, then ":" and the port in hexadecimal.
std::string ProcText(const End& end) {
  const int words = end.family == AF_INET ? 1 : 4;
  std::string text;
  char hex[16];
  for (int w = 0; w < words; ++w) {
    uint32_t word;
    std::memcpy(&word, end.bytes + 4 * w, 4);
    std::snprintf(hex, sizeof hex, "%08X", word);
    text += hex;
  }
  std::snprintf(hex, sizeof hex, ":%04X", end.port);
  return text + hex;
}

// The same question through /proc/net/tcp or tcp6, where the kernel has no socket diagnostics.
status::Result<std::optional<uid_t>> ReadProc(const End& peer, const End& local) {
  const char* table = peer.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream in(table);
  if (!in) return status::Fail(std::string("cannot read ") + table);
  // The row wanted is the client's own, where the peer's end stands as the local address. On
  // loopback the agent's accepted socket has a row with the ends the other way round, which would
  // name the agent's user instead.
  const std::string want_local = ProcText(peer), want_remote = ProcText(local);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_end, remote_end, state, queues, timer, retransmits;
    uid_t uid;
    // The uid is the eighth column; the seven before it are read only to reach it. A row that does
    // not parse is skipped.
    if (!(fields >> slot >> local_end >> remote_end >> state >> queues >> timer >> retransmits >>
          uid)) {
      continue;
    }
    if (local_end == want_local && remote_end == want_remote) return std::optional<uid_t>(uid);
  }
  return std::optional<uid_t>();
}

}  // namespace

status::Result<std::optional<uid_t>> PeerUser(const std::string& peerAddress, int peerPort,
                                              const std::string& localAddress, int localPort) {
  auto peer = ParseEnd(peerAddress, peerPort);
  auto local = ParseEnd(localAddress, localPort);
  if (!peer || !local || peer->family != local->family) {
    return status::Fail("the connection's addresses cannot be read (" + peerAddress + " to " +
                        localAddress + ")");
  }
  auto asked = AskKernel(*peer, *local);
  // Tests for an error only: an empty optional is returned from here too.
  if (asked) return asked;
  return ReadProc(*peer, *local);
}

status::Result<std::optional<uid_t>> PeerUserFromProcForTest(const std::string& peerAddress,
                                                             int peerPort,
                                                             const std::string& localAddress,
                                                             int localPort) {
  auto peer = ParseEnd(peerAddress, peerPort);
  auto local = ParseEnd(localAddress, localPort);
  if (!peer || !local) return status::Fail("unreadable addresses");
  return ReadProc(*peer, *local);
}

status::Result<std::set<uid_t>> ParseUsers(const std::string& list) {
  std::set<uid_t> users;
  std::istringstream names(list);
  std::string name;
  while (std::getline(names, name, ',')) {
    const size_t first = name.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    name = name.substr(first, name.find_last_not_of(" \t") - first + 1);
    uid_t uid = 0;
    // An entry is an id only if the number takes up its whole text, and the id needs no account.
    // "1001" is inserted as it stands, while "1001x" is looked up as a name.
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), uid);
    if (ec == std::errc() && end == name.data() + name.size()) {
      users.insert(uid);
      continue;
    }
    passwd entry{}, *found = nullptr;
    char buffer[4096];
    // For a name that does not exist the call can return 0 and leave found null, so both are
    // checked.
    if (::getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || !found) {
      return status::Fail("there is no user \"" + name + "\" on this machine");
    }
    users.insert(found->pw_uid);
  }
  return users;
}

std::string UserName(uid_t uid) {
  passwd entry{}, *found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) {
    // The name lies in the local buffer; the returned string copies it before the buffer goes.
    return found->pw_name;
  }
  return std::to_string(uid);
}

}  // namespace agent
