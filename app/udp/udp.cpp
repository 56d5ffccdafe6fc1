/*
 * Lists the host's IPv4 interfaces, converts addresses to and from text, and wraps one UDP
 * descriptor in an owning, move-only object. Failed system calls mostly become a status error
 * carrying the errno text, so callers test results rather than errno. A multicast user picks
 * interfaces, opens a socket, sets address sharing before binding, then joins groups and chooses
 * the outgoing interface. Receiving is split in two: a non-blocking read that also extracts packet
 * information, and a deadline loop that polls and then calls that read. Addresses stay in network
 * byte order throughout; ports are converted at the edges.
 */
#include "app/udp/udp.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "app/syserror/syserror.hpp"

namespace udp {
namespace {

// Reads errno itself, so call it straight after the failing system call, before anything else can
// overwrite the value.
std::unexpected<status::Error> Errno(std::string_view what) {
  return status::Fail(std::string(what) + ": " + syserror::Explain(errno));
}

// The kernel receives the raw bytes and size of value, so T must be exactly the type the option
// expects: int for the switches, ip_mreqn for the multicast requests.
template <typename T>
status::Result<void> SetOption(int fd, int level, int name, const T& value, std::string_view what) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) return Errno(what);
  return {};
}

}  // namespace

namespace {

// Every IPv4 address of every interface; with multicast_only, of those up and multicast-capable.
std::vector<Interface> Interfaces(bool multicast_only) {
  // A failed listing looks the same as a host without interfaces: both give an empty vector.
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // The list has one entry per address, so an interface with two IPv4 addresses appears twice.
    // Entries without an address carry a null pointer, and the family test is what makes the
    // sockaddr_in cast below valid.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if (multicast_only && ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_MULTICAST) == 0))
      continue;
    Interface face;
    face.name = it->ifa_name;
    face.address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    face.index = static_cast<int>(if_nametoindex(it->ifa_name));
    out.push_back(face);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

std::vector<Interface> MulticastInterfaces() { return Interfaces(true); }

status::Result<std::vector<Interface>> ChooseInterfaces(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return MulticastInterfaces();
  // Named interfaces may lack the multicast flag (loopback usually does); sending through
  // them still works, so look them up among all addresses.
  const std::vector<Interface> all = Interfaces(false);
  std::vector<Interface> out;
  for (const std::string& text : addresses) {
    auto address = ParseAddress(text);
    if (!address) return std::unexpected(address.error());
    // Both sides are in network byte order, so they compare without conversion. The result follows
    // the order of the request, and an address given twice is returned twice.
    auto face = std::ranges::find_if(
        all, [&](const Interface& f) { return f.address.s_addr == address->s_addr; });
    if (face == all.end()) return status::Fail("no interface has the address " + text);
    out.push_back(*face);
  }
  return out;
}

status::Result<in_addr> ParseAddress(std::string_view text) {
  in_addr address{};
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy. It
  // answers 0 for malformed text, so only 1 counts as success.
  if (inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) {
    return status::Fail("not an IPv4 address: " + std::string(text));
  }
  return address;
}

status::Result<sockaddr_in> ParseEndpoint(std::string_view text) {
  uint16_t port = 0;
  std::string_view host = text;
  if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    std::string_view digits = text.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
      return status::Fail("bad port in address " + std::string(text));
    }
  }
  auto address = ParseAddress(host);
  if (!address) return std::unexpected(address.error());
  return Endpoint(*address, port);
}

std::string Dotted(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

sockaddr_in Endpoint(in_addr address, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr = address;
  out.sin_port = htons(port);
  return out;
}

status::Result<Socket> Socket::Open() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("opening UDP socket");
  return Socket(fd);
}

// A descriptor of -1 means nothing is owned, so the moved-from object's destructor closes nothing.
Socket::Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the descriptor and then forget it.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
}

// Call before Bind: the system checks these options when the address is claimed.
status::Result<void> Socket::ShareAddress() {
  int on = 1;
  STATUS_RETURN_IF_ERROR(SetOption(fd_, SOL_SOCKET, SO_REUSEADDR, on, "SO_REUSEADDR"));
  return SetOption(fd_, SOL_SOCKET, SO_REUSEPORT, on, "SO_REUSEPORT");
}

// Port 0 lets the system choose a free port, which LocalPort then reports.
status::Result<void> Socket::Bind(const sockaddr_in& local) {
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return Errno("binding UDP " + Dotted(local.sin_addr) + ":" +
                 std::to_string(ntohs(local.sin_port)));
  }
  return {};
}

// Membership is per interface, so listening on several takes one call for each.
status::Result<void> Socket::JoinGroup(in_addr group, const Interface& on) {
  ip_mreqn request{};
  request.imr_multiaddr = group;
  request.imr_address = on.address;
  request.imr_ifindex = on.index;
  return SetOption(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, request, "joining group on " + on.name);
}

status::Result<void> Socket::SetMulticastInterface(const Interface& on) {
  ip_mreqn request{};
  request.imr_address = on.address;
  request.imr_ifindex = on.index;
  STATUS_RETURN_IF_ERROR(SetOption(fd_, IPPROTO_IP, IP_MULTICAST_IF, request, "IP_MULTICAST_IF"));
  int ttl = 255;
  STATUS_RETURN_IF_ERROR(SetOption(fd_, IPPROTO_IP, IP_MULTICAST_TTL, ttl, "IP_MULTICAST_TTL"));
  int loop = 1;
  return SetOption(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, loop, "IP_MULTICAST_LOOP");
}

int Socket::RaiseReceiveBuffer(int bytes) {
  auto granted = [&] {
    int size = 0;
    socklen_t length = sizeof size;
    return getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 ? size : 0;
  };
  // The system caps SO_RCVBUF at its limit (net.core.rmem_max) and doubles what it grants.
  (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  // With a limit of 212992, asking for 1048576 is granted 425984 after doubling, which is still
  // less, so the forced variant is tried. That needs CAP_NET_ADMIN; if refused, the first grant
  // stands.
  if (granted() < bytes) (void)setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
  return granted();
}

status::Result<void> Socket::ReceivePacketInfo() {
  int on = 1;
  return SetOption(fd_, IPPROTO_IP, IP_PKTINFO, on, "IP_PKTINFO");
}

status::Result<void> Socket::SendTo(std::span<const uint8_t> data, const sockaddr_in& to) {
  ssize_t sent = sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent < 0) return Errno("sending to " + Dotted(to.sin_addr));
  return {};
}

status::Result<std::optional<Datagram>> Socket::Receive(Clock::time_point deadline) {
  for (;;) {
    // Rounds up so that 0.4 ms left becomes a 1 ms wait instead of counting as expired.
    // Recomputing it on each pass keeps signals and false wake-ups from extending the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd wait{fd_, POLLIN, 0};
    int ready = poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Errno("waiting for UDP");
    }
    if (ready == 0) continue;
    auto got = ReceiveQueued();
    // Readiness does not guarantee a datagram: the read may find only a pending ICMP error and
    // come back empty. Only an error or a real datagram ends the wait.
    if (!got || *got) return got;
  }
}

status::Result<std::optional<Datagram>> Socket::ReceiveQueued() {
  for (;;) {
    Datagram got;
    got.data.resize(9000);
    iovec vec{got.data.data(), got.data.size()};
    alignas(cmsghdr) char control[256];
    msghdr message{};
    message.msg_name = &got.from;
    message.msg_namelen = sizeof got.from;
    message.msg_iov = &vec;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_DONTWAIT makes just this call non-blocking; the descriptor itself stays in blocking
    // mode.
    ssize_t length = recvmsg(fd_, &message, MSG_DONTWAIT);
    if (length < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      // An ICMP error from an earlier send surfaces here; it says nothing about this wait.
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      return Errno("receiving UDP");
    }
    // A length of 0 is a valid empty datagram, returned with empty data and distinct from nullopt.
    got.data.resize(static_cast<size_t>(length));
    // The packet information arrives only after ReceivePacketInfo; otherwise local and
    // interface_index keep their zero defaults.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        // ipi_spec_dst is the local address; ipi_addr would be the packet's destination, which for
        // multicast is the group.
        got.local = info.ipi_spec_dst;
        got.interface_index = info.ipi_ifindex;
      }
    }
    return got;
  }
}

uint16_t Socket::LocalPort() const {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  // An unbound socket also reports port 0, so 0 means that no port is known.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return ntohs(local.sin_port);
}

}  // namespace udp
