// The client side of the conversation with printer hosts, used by the agent and by vatslice:
// fetching a host's machine configuration, profiles and exposure mask, uploading plates to it,
// and listing the known printers with their profiles. An address is "host:port" as discovery or
// "network.json" give it.
//
// Every request to a host is time-limited, so a host that died or stalls fails the request
// instead of holding it forever: documents 10 s for the whole exchange, the mask 60 s, and the
// upload fails when the host takes no data for 60 s or the whole upload outlasts
// 10 min + 10 s per MiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/discovery/discovery.hpp"
#include "app/machine/machine.hpp"
#include "app/profile/profile.hpp"
#include "app/status/status.hpp"

namespace hostclient {

// Time limits of host requests. Process-wide; tests shorten them.
struct HostLimits {
  std::chrono::milliseconds document{10000};  // machine and profile documents, whole exchange
  std::chrono::milliseconds mask{60000};      // the mask image, whole exchange
  std::chrono::milliseconds stall{60000};     // an upload: the longest wait for the host
};
HostLimits GetHostLimits();
void SetHostLimits(const HostLimits& limits);

// One printer of the listing. Profiles is empty (null in JSON) when they could not be read.
struct Printer {
  std::string Name;       // "name": the host's machine name; empty when unreadable
  std::string IPAddress;  // "ip": the address text before the first ":"
  std::string Port;       // "port": the text after it, up to any second ":"
  std::vector<profile::Profile> ProfilesArray;  // "profiles_array"
};

// The reply of GET /printer-details; an empty list is null.
struct Printers {
  std::vector<Printer> PrintersArray;  // "printers_array"
};

// The only part of a host's machine configuration that the listing reads.
struct Machine {
  std::string Name;
};

// GET http://<address>/json/db/machine.json decoded as a machine configuration. A body that is
// not a JSON object (null included) answers "Machine not found "; a member of the wrong kind
// answers the decoding error; transport errors are answered as they are.
[[nodiscard]] status::Result<machine::Configuration> getMachine(const std::string& address);

// The first profile numbered `id` in the host's profile list (null is an empty list), or
// "Profile <id> not found".
[[nodiscard]] status::Result<profile::Struct> getProfile(const std::string& address, int64_t id);

// The host's whole profile list, fetched with discovery::GetJSON (which prints the
// "LumenVat does NOT respond." line when the host cannot be reached).
[[nodiscard]] status::Result<profile::ProfilesStruct> getProfiles(const std::string& address);

// The host's profile list as summaries, fetched like getProfiles. A profile whose Depth has a
// fractional part fails the whole document.
[[nodiscard]] status::Result<std::vector<profile::Profile>> getProfilesArray(
    const std::string& address);

// GET http://<address>/static/plates/mask.png into a temporary file named "mask…", loaded as
// RGBA pixels (logged: module "Mask", Notice, "Applying mask file" and the path) and removed.
// A body that is not an image, or one that declares more than `maxPixels` pixels (a mask is the
// screen's size), gives an empty mask and no error; transport and file errors are answered.
[[nodiscard]] status::Result<std::vector<uint8_t>> getMask(const std::string& address,
                                                           uint64_t maxPixels = uint64_t(1) << 28);

// POSTs a multipart form to http://<address>/plate/add: "Path" = name, "ProfileID" = profile,
// and the file part "ZipFile" named <archive's base name>.lumenvat holding the archive's bytes.
// The archive is streamed from disk; `progress`, when given, is told the bytes sent and the
// body's size as it goes. Answers open and transport errors, and a host that answers with a
// status other than 2xx (the status and the host's message); failures are also logged
// (module "Upload", Error).
[[nodiscard]] status::Result<> uploadFile(
    const std::string& address, const std::string& archive, const std::string& name,
    const std::string& profile,
    const std::function<void(uint64_t sent, uint64_t total)>& progress = {});

// The addresses listed in `network_file` (a JSON array of texts; relative paths resolve against
// the working directory) when it names at least one; otherwise discovery's list and error.
[[nodiscard]] discovery::Found findPrinters(const std::string& network_file = "network.json");

// findPrinters, then each host's name and profile summaries in the order found. A host that
// cannot be read is still listed with its ip and port (without name, or without profiles). An
// address without ":" is listed with an empty port. Fails only when findPrinters fails.
[[nodiscard]] status::Result<std::vector<Printer>> printerList(
    const std::string& network_file = "network.json");

// "http://" + address + path, or an error when the address holds characters that would change
// which host or path is asked (anything beyond a host name, IPv4/IPv6 literal and port).
[[nodiscard]] status::Result<std::string> HostURL(const std::string& address,
                                                  const std::string& path);

}  // namespace hostclient

template <>
struct jsonio::Record<hostclient::Printer> {
  static std::span<const jsonio::Field<hostclient::Printer>> Fields();
};
template <>
struct jsonio::Record<hostclient::Printers> {
  static std::span<const jsonio::Field<hostclient::Printers>> Fields();
};
template <>
struct jsonio::Record<hostclient::Machine> {
  static std::span<const jsonio::Field<hostclient::Machine>> Fields();
};
