/*
 * Collects printer addresses from an mDNS browse and then an SSDP search, keeping only responders
 * whose text carries the product name and adding each address once. In SearchMDNS the browse
 * callback pushes entries into a small bounded queue and a second thread filters, prints and lists
 * them. SearchLumenVat hands the mDNS list on to SearchSSDP, which appends to it.
 */
#include "app/discovery/discovery.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "app/mlog/mlog.hpp"

namespace discovery {
namespace {

// Hands found entries from the browse to the task that lists them; a full queue holds the
// browse back rather than dropping an entry.
class EntryQueue {
 public:
  // Blocks while four entries are waiting, so a thread calling Pop must be running.
  void Push(ServiceEntry entry) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return entries_.size() < kCapacity; });
    entries_.push_back(std::move(entry));
    not_empty_.notify_one();
  }

  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
  }

  // The next entry, or nullopt once the queue is closed and drained.
  std::optional<ServiceEntry> Pop() {
    std::unique_lock lock(mutex_);
    // Entries queued before Close are still handed out; nullopt comes only when the queue is both
    // closed and empty.
    not_empty_.wait(lock, [&] { return !entries_.empty() || closed_; });
    if (entries_.empty()) return std::nullopt;
    ServiceEntry entry = std::move(entries_.front());
    entries_.pop_front();
    not_full_.notify_one();
    return entry;
  }

 private:
  static constexpr size_t kCapacity = 4;
  std::mutex mutex_;
  std::condition_variable not_empty_, not_full_;
  std::deque<ServiceEntry> entries_;
  bool closed_ = false;
};

std::string Dotted(const std::array<uint8_t, 4>& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

// Changes ASCII letters only, independent of the locale.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool IsExist(const std::vector<std::string>& list, std::string_view text) {
  return std::ranges::find(list, text) != list.end();
}

std::string LocationAddress(std::string_view location) {
  constexpr std::string_view kDevice = "device.xml";
  if (location.ends_with(kDevice)) location.remove_suffix(kDevice.size());
  // The third "/"-separated part of scheme://host:port/...
  for (int skip = 0; skip < 2; ++skip) {
    size_t slash = location.find('/');
    if (slash == std::string_view::npos) return "";
    location.remove_prefix(slash + 1);
  }
  return std::string(location.substr(0, location.find('/')));
}

Found SearchMDNS(const MDNSSettings& settings) {
  Found found;
  EntryQueue queue;
  // This thread alone touches found.list until the join; the calling thread writes only
  // found.outcome.
  std::thread lister([&] {
    while (std::optional<ServiceEntry> entry = queue.Pop()) {
      if (entry->instance.find("LumenVat") == std::string::npos) continue;
      std::string ip = Dotted(entry->ipv4);
      std::string port = std::to_string(entry->port);
      std::string line =
          ip + " " + port + " " + (entry->text.size() >= 2 ? entry->text[1] : "") + "\n";
      std::fputs(line.c_str(), stderr);
      std::string address = ip + ":" + port;
      if (!IsExist(found.list, address)) found.list.push_back(std::move(address));
    }
  });
  found.outcome = BrowseMDNS(settings, [&](const ServiceEntry& entry) { queue.Push(entry); });
  // Close must come before the join, or the lister would wait in Pop for ever. The join must come
  // before the return, so that the list is complete.
  queue.Close();
  lister.join();
  return found;
}

Found SearchSSDP(std::vector<std::string> list, const SSDPSettings& settings) {
  auto responses = SearchSSDPResponses(settings);
  if (!responses) return {std::move(list), std::unexpected(responses.error())};
  for (const SSDPResponse& response : *responses) {
    if (Lower(response.server).find("lumenvat") == std::string::npos) continue;
    // A location without a host part names no printer.
    std::string address = LocationAddress(response.location);
    if (address.empty()) continue;
    if (!IsExist(list, address)) list.push_back(std::move(address));
  }
  return {std::move(list), {}};
}

Found SearchLumenVat(const MDNSSettings& mdns, const SSDPSettings& ssdp) {
  Found found = SearchMDNS(mdns);
  if (!found.outcome) mlog::Add("Discovery", mlog::Error, "MDNS Error", found.outcome.error());
  // This replaces the whole result, so an mDNS error survives only in the log and the outcome
  // returned is that of SSDP.
  found = SearchSSDP(std::move(found.list), ssdp);
  if (!found.outcome) mlog::Add("Discovery", mlog::Error, "SSDP Error", found.outcome.error());
  return found;
}

}  // namespace discovery
