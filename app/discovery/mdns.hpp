// A small multicast DNS service browser (DNS-SD over mDNS, IPv4): asks for the instances of a
// service type and hands each resolved instance to the caller as it is found.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/status/status.hpp"

namespace discovery {

// Where and how long to browse. The defaults are those of the real network.
struct MDNSSettings {
  std::string service = "_lumenvat._tcp";
  std::string domain = "local";
  std::chrono::milliseconds duration{1000};
  std::string group = "224.0.0.251";
  uint16_t port = 5353;
  // IPv4 addresses of the interfaces to browse on; empty = every interface that is up and
  // multicast-capable.
  std::vector<std::string> interfaces;
};

// One resolved service instance.
struct ServiceEntry {
  std::string instance;  // the instance label, e.g. "LumenVat Printer"
  std::string host;      // the SRV target, dotted
  std::array<uint8_t, 4> ipv4{};
  uint16_t port = 0;
  std::vector<std::string> text;  // TXT fields in order
};

// Browses for settings.duration, calling found once per instance whose SRV and A records
// have arrived, on the calling thread. Queries ask for multicast answers. Fails when no
// interface could be joined or the mDNS port cannot be bound; a malformed answer is skipped.
[[nodiscard]] status::Result<void> BrowseMDNS(
    const MDNSSettings& settings, const std::function<void(const ServiceEntry&)>& found);

}  // namespace discovery
