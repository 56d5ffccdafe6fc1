// A small SSDP client: multicasts an M-SEARCH and collects the devices' unicast answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/status/status.hpp"

namespace discovery {

// Where and how long to search. The defaults are those of the real network.
struct SSDPSettings {
  std::string target = "upnp:rootdevice";
  std::chrono::milliseconds wait{3000};
  // Answers arrive here; binding fails when another search holds the port.
  std::string local_address = "0.0.0.0:12218";
  std::string group = "239.255.255.250";
  uint16_t port = 1900;
  // IPv4 addresses of the interfaces to search on; empty = every interface that is up and
  // multicast-capable.
  std::vector<std::string> interfaces;
};

struct SSDPResponse {
  std::string server;    // the SERVER header
  std::string location;  // the LOCATION header
  std::string target;    // the ST header
  std::string usn;       // the USN header
};

// The M-SEARCH request for a target; MX is the wait in whole seconds, at least 1.
std::string SSDPRequest(const SSDPSettings& settings);

// Reads one datagram as an answer to a search: an HTTP/1.x status line with status 200 and
// header lines; header names are matched without regard to case. Anything else is nullopt.
std::optional<SSDPResponse> ParseSSDPResponse(std::string_view datagram);

// Searches for settings.wait and answers the responses in the order received. Fails when the
// local address cannot be bound or the request cannot be sent on any interface.
[[nodiscard]] status::Result<std::vector<SSDPResponse>> SearchSSDPResponses(
    const SSDPSettings& settings);

}  // namespace discovery
