// Who may talk to the agent. It reads and writes files that requests name, so by default only
// programs on this machine may reach it, and web pages from elsewhere may not drive it.
#pragma once

#include <string_view>

namespace agent {

// True for a Host header naming a loopback host: "localhost", 127.0.0.0/8 or ::1, with or
// without a port ("127.0.0.1:18383", "[::1]:18383").
bool IsLoopbackHost(std::string_view host);

// True for an Origin header whose host is a loopback host ("http://localhost:5173").
// "null" and anything that is not scheme://host[:port] are not loopback.
bool IsLoopbackOrigin(std::string_view origin);

// True for an address to listen on that only this machine reaches ("127.0.0.1", "::1", …).
bool IsLoopbackAddress(std::string_view address);

}  // namespace agent
