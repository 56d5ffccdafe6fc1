// Finds printer hosts on the local network: an mDNS browse for the printer service, then an
// SSDP search filtered by server text. Answers address texts "host:port", without duplicates,
// in the order found. Each search takes its network settings as a parameter whose defaults are
// the real network's, so tests can run it on an isolated loopback.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/discovery/mdns.hpp"
#include "app/discovery/ssdp.hpp"
#include "app/status/status.hpp"

namespace discovery {

// The found addresses and the error of the search, which may have found some before failing.
struct Found {
  std::vector<std::string> list;
  status::Result<> outcome;
};

// The whole discovery (about four seconds): mDNS, then SSDP with what mDNS found. An mDNS
// failure is logged (module "Discovery", "MDNS Error") and SSDP runs anyway; an SSDP failure is
// logged ("SSDP Error") and answered.
[[nodiscard]] Found SearchLumenVat(const MDNSSettings& mdns = {}, const SSDPSettings& ssdp = {});

// Browses for the printer service. Each instance whose name contains "LumenVat" writes the
// line "<ipv4> <port> <second TXT field>" to standard error and adds "<ipv4>:<port>".
[[nodiscard]] Found SearchMDNS(const MDNSSettings& settings = {});

// Adds to list the address of every SSDP responder whose SERVER text holds "lumenvat" in any
// case: the host and port part of its LOCATION URL (a trailing "device.xml" cut off). On a
// search failure answers the list unchanged and the error.
[[nodiscard]] Found SearchSSDP(std::vector<std::string> list, const SSDPSettings& settings = {});

// Whether list holds exactly text (byte-wise).
bool IsExist(const std::vector<std::string>& list, std::string_view text);

// The address text an SSDP LOCATION names ("http://10.0.0.5:8080/device.xml" → "10.0.0.5:8080"),
// or empty when the location has no host part.
std::string LocationAddress(std::string_view location);

// GETs an http:// URL within the time limit (for the whole request) and answers the first JSON
// value of the body; text after it is ignored and the HTTP status is not looked at, so an error
// page is a decoding error. When the request fails, prints "LumenVat does NOT respond." and the
// error to standard output and answers the error.
[[nodiscard]] status::Result<nlohmann::json> GetJSON(
    std::string_view url, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace discovery
