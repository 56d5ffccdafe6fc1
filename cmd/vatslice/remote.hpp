// vatslice and printer hosts: their settings fetched, printers found on the network, and a
// finished plate sent, all as the agent does it (same requests, same archive, same fields).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/machine/machine.hpp"
#include "app/profile/profile.hpp"
#include "app/status/status.hpp"

namespace vatslice {

// A printer host's machine configuration and whole profile list. Failures name the host and say
// why in a line ("printer 127.0.0.1:9 refused the connection").
struct Host {
  machine::Configuration machine;
  profile::ProfilesStruct profiles;
};
[[nodiscard]] status::Result<Host> FetchHost(const std::string& address);

// The host's exposure mask (RGBA of the screen's `pixels` pixels), empty when it has none.
[[nodiscard]] status::Result<std::vector<uint8_t>> FetchMask(const std::string& address,
                                                             uint64_t pixels);

// One printer found by discovery; `problem` says why its name or profiles are missing.
struct Found {
  std::string address, name, problem;
  std::vector<profile::Profile> profiles;
};

// Runs discovery (mDNS, then SSDP) and reads each printer's name and profiles. Fails only when
// the search itself failed and found nothing.
[[nodiscard]] status::Result<std::vector<Found>> Discover();

// The listing as lines for a person, or as one JSON array.
std::string DiscoverText(const std::vector<Found>& printers);
std::string DiscoverJSON(const std::vector<Found>& printers);

// Zips the plate directory as the agent does and uploads it to the host with the form fields
// "Path" = name and "ProfileID" = profile; `progress` follows the bytes sent. The archive is
// removed afterwards.
[[nodiscard]] status::Result<> SendPlate(
    const std::string& plateDir, const std::string& address, const std::string& name,
    int64_t profile, const std::function<void(uint64_t sent, uint64_t total)>& progress);

}  // namespace vatslice
