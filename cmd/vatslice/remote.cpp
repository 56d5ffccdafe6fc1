/*
 * Passes requests for printer data and uploads on to the host client and shapes the answers for
 * the command line. Reading one named host stops at the first failure, whereas discovery carries
 * on and stores a printer's error beside its address. That list then goes to one of two
 * formatters, for people or for programs. Sending a plate packs the directory into an archive,
 * uploads it and deletes the archive.
 */
#include "cmd/vatslice/remote.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "app/compress/compress.hpp"
#include "app/discovery/discovery.hpp"
#include "app/hostclient/hostclient.hpp"

namespace vatslice {

status::Result<Host> FetchHost(const std::string& address) {
  Host h;
  auto m = hostclient::getMachine(address);
  if (!m) {
    // The host's own words for a document that is not a configuration.
    if (m.error().message() == "Machine not found ") {
      // The comparison is on the exact text, trailing space included; any other error is passed on
      // unchanged.
      return status::Fail("printer " + address + " sent no machine configuration");
    }
    return std::unexpected(m.error());
  }
  h.machine = std::move(*m);
  auto list = hostclient::getProfiles(address);
  if (!list) return std::unexpected(list.error());
  h.profiles = std::move(*list);
  return h;
}

status::Result<std::vector<uint8_t>> FetchMask(const std::string& address, uint64_t pixels) {
  return hostclient::getMask(address, pixels);
}

status::Result<std::vector<Found>> Discover() {
  discovery::Found found = discovery::SearchLumenVat();
  // A search error is dropped when at least one address was found, so a partly failed search still
  // lists its printers.
  if (!found.outcome && found.list.empty()) {
    return status::Fail("printer discovery failed: " + found.outcome.error().message());
  }
  std::vector<Found> out;
  for (const std::string& address : found.list) {
    Found f;
    f.address = address;
    if (auto m = hostclient::getMachine(address)) {
      f.name = m->Name;
      if (auto p = hostclient::getProfilesArray(address)) {
        f.profiles = std::move(*p);
      } else {
        // The name read just before is kept, so this entry lacks only its profiles.
        f.problem = p.error().message();
      }
    } else {
      f.problem = m.error().message();
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::string DiscoverText(const std::vector<Found>& printers) {
  if (printers.empty()) return "no printers found\n";
  std::string out;
  for (const Found& f : printers) {
    out += f.address + "  " + (f.name.empty() ? "(no name)" : f.name) + "\n";
    if (!f.problem.empty()) out += "    " + f.problem + "\n";
    for (const profile::Profile& p : f.profiles) {
      out += "    profile " + std::to_string(p.ProfileID) + ": " + p.Title + " (" +
             std::to_string(p.Depth) + " µm)\n";
    }
  }
  return out;
}

std::string DiscoverJSON(const std::vector<Found>& printers) {
  // The ordered type keeps keys in the order they are added, so address comes first and problem,
  // when present, last.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Found& f : printers) {
    nlohmann::ordered_json j;
    j["address"] = f.address;
    j["name"] = f.name;
    // Set before the loop so that a printer without profiles gives an empty array rather than a
    // missing key.
    j["profiles"] = nlohmann::ordered_json::array();
    for (const profile::Profile& p : f.profiles) {
      j["profiles"].push_back({{"ProfileID", p.ProfileID}, {"Title", p.Title}, {"Depth", p.Depth}});
    }
    if (!f.problem.empty()) j["problem"] = f.problem;
    list.push_back(std::move(j));
  }
  return list.dump() + "\n";
}

status::Result<> SendPlate(const std::string& plateDir, const std::string& address,
                           const std::string& name, int64_t profile,
                           const std::function<void(uint64_t, uint64_t)>& progress) {
  // The same archive the agent sends: the plate directory's files, packed in the temporary
  // directory and removed once sent.
  auto archive = compress::Folder(plateDir);
  if (!archive) return status::Fail("cannot pack the plate: " + archive.error().message());
  // The result is held until the archive has been removed, so a failed upload leaves no archive
  // behind either. A failed removal does not change the outcome.
  auto sent = hostclient::uploadFile(address, *archive, name, std::to_string(profile), progress);
  std::error_code ignored;
  std::filesystem::remove(*archive, ignored);
  if (!sent) return status::Fail("sending the plate failed: " + sent.error().message());
  return {};
}

}  // namespace vatslice
