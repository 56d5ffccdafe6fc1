// IPv4 UDP sockets for the small multicast protocols of discovery (mDNS, SSDP) and of the
// printer host simulator: interface listing, group membership, datagrams with time limits.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/status/status.hpp"

namespace udp {

using Clock = std::chrono::steady_clock;

// One IPv4 address of a network interface.
struct Interface {
  std::string name;
  in_addr address{};
  int index = 0;
};

// Interfaces that are up, multicast-capable and have an IPv4 address, in the system's order.
[[nodiscard]] std::vector<Interface> MulticastInterfaces();

// The interfaces named by their IPv4 addresses ("127.0.0.1"), or every multicast interface
// when the list is empty. Fails on an address that does not parse or no interface has.
[[nodiscard]] status::Result<std::vector<Interface>> ChooseInterfaces(
    const std::vector<std::string>& addresses);

// "a.b.c.d:port" or "a.b.c.d" (port 0). Fails on anything else.
[[nodiscard]] status::Result<sockaddr_in> ParseEndpoint(std::string_view text);
[[nodiscard]] status::Result<in_addr> ParseAddress(std::string_view text);
std::string Dotted(in_addr address);
sockaddr_in Endpoint(in_addr address, uint16_t port);

struct Datagram {
  std::vector<uint8_t> data;
  sockaddr_in from{};
  in_addr local{};  // the receiving interface's address (IP_PKTINFO), when known
  int interface_index = 0;
};

// A move-only UDP socket. Not thread-safe except that Send and Receive may run on different
// threads.
class Socket {
 public:
  [[nodiscard]] static status::Result<Socket> Open();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // Shares the port with other sockets that also ask to (several mDNS parties on one host).
  [[nodiscard]] status::Result<void> ShareAddress();
  [[nodiscard]] status::Result<void> Bind(const sockaddr_in& local);
  [[nodiscard]] status::Result<void> JoinGroup(in_addr group, const Interface& on);
  // Outgoing multicast leaves through this interface, with TTL 255 (mDNS link-local rules),
  // and is looped back to listeners on this host.
  [[nodiscard]] status::Result<void> SetMulticastInterface(const Interface& on);
  // Asks for a receive buffer of `bytes`, so a burst of datagrams arriving while the reader is
  // busy is queued rather than dropped; beyond the system's limit it is tried with privilege.
  // Answers the size granted (the system counts its bookkeeping in it); a smaller buffer than
  // asked is not an error.
  int RaiseReceiveBuffer(int bytes);
  // Fills Datagram::local and interface_index on received datagrams.
  [[nodiscard]] status::Result<void> ReceivePacketInfo();
  [[nodiscard]] status::Result<void> SendTo(std::span<const uint8_t> data, const sockaddr_in& to);
  // One datagram, or nullopt when the deadline passes first. Datagrams longer than 9000 bytes
  // are cut.
  [[nodiscard]] status::Result<std::optional<Datagram>> Receive(Clock::time_point deadline);
  // A datagram already queued, or nullopt at once.
  [[nodiscard]] status::Result<std::optional<Datagram>> ReceiveQueued();
  uint16_t LocalPort() const;

 private:
  explicit Socket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace udp
