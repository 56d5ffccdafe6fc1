// Which local user a TCP client belongs to. The agent reads and writes any file a request names
// with its own rights, so it serves only programs of its own user (and of users named in a
// setting); the kernel tells the owner of the client's socket.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>

#include "app/status/status.hpp"

namespace agent {

// The user owning the TCP socket of this machine whose address is `peerAddress`:`peerPort` and
// which is connected to `localAddress`:`localPort` (the addresses as numeric text, IPv4, IPv6 or
// IPv4-mapped IPv6). Answers nullopt when no socket of this machine's network has these ends
// (a client on another machine); fails when the kernel cannot be asked.
[[nodiscard]] status::Result<std::optional<uid_t>> PeerUser(const std::string& peerAddress,
                                                            int peerPort,
                                                            const std::string& localAddress,
                                                            int localPort);

// PeerUser as read from /proc/net/tcp or tcp6, which serves where the kernel has no socket
// diagnostics; for tests of that path.
[[nodiscard]] status::Result<std::optional<uid_t>> PeerUserFromProcForTest(
    const std::string& peerAddress, int peerPort, const std::string& localAddress, int localPort);

// The users of a comma-separated list of user names and numeric ids ("alice,1001"). An unknown
// name fails, naming it.
[[nodiscard]] status::Result<std::set<uid_t>> ParseUsers(const std::string& list);

// The name of user `uid`, or its number as text when it has none.
std::string UserName(uid_t uid);

}  // namespace agent
