#include "app/discovery/mdns.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "app/dns/dns.hpp"
#include "app/udp/udp.hpp"

namespace discovery {
namespace {

using udp::Clock;

// Room for about 3000 datagrams of a thousand bytes that arrive while the browse is busy.
constexpr int kReceiveBuffer = 4 << 20;
// At most this many queued datagrams are read in a row, so a flood cannot hold the browse.
constexpr int kDrainLimit = 4096;

std::string Key(const dns::Name& name) {
  std::string key;
  for (const std::string& label : name) {
    for (char c : label) key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    key += '\0';  // labels may hold dots, so a byte that cannot appear in text separates them
  }
  return key;
}

struct Instance {
  dns::Name name;
};

// What the answers received so far say, by record owner name.
class Cache {
 public:
  explicit Cache(dns::Name service) : service_(std::move(service)) {}

  void Add(const dns::Record& r) {
    std::string key = Key(r.name);
    switch (r.type) {
      case dns::kPTR:
        // A TTL of 0 says goodbye; a departing instance is not announced.
        if (r.ttl == 0 || !dns::SameName(r.name, service_)) return;
        if (r.target.size() != service_.size() + 1) return;
        if (!dns::SameName(dns::Name(r.target.begin() + 1, r.target.end()), service_)) return;
        instances_.try_emplace(Key(r.target), Instance{r.target});
        break;
      case dns::kSRV:
        srv_[key] = r;
        break;
      case dns::kTXT:
        txt_[key] = r.text;
        break;
      case dns::kA:
        a_.try_emplace(key, r.address);
        break;
      default:
        break;
    }
  }

  // Instances that became complete since the last call, and the questions still open.
  std::vector<ServiceEntry> TakeComplete(std::vector<dns::Question>& ask, Clock::time_point now) {
    std::vector<ServiceEntry> done;
    for (auto& [key, instance] : instances_) {
      if (delivered_.contains(key)) continue;
      auto srv = srv_.find(key);
      std::optional<std::array<uint8_t, 4>> address;
      if (srv != srv_.end()) {
        if (auto a = a_.find(Key(srv->second.target)); a != a_.end()) address = a->second;
      }
      if (srv != srv_.end() && address) {
        ServiceEntry entry;
        entry.instance = instance.name.front();
        entry.host = dns::Text(srv->second.target);
        entry.ipv4 = *address;
        entry.port = srv->second.port;
        if (auto t = txt_.find(key); t != txt_.end()) entry.text = t->second;
        done.push_back(std::move(entry));
        delivered_.insert(key);
        continue;
      }
      // Responders usually send everything at once; ask for what is missing, each question
      // at most every 250 ms.
      if (srv == srv_.end()) {
        Ask(ask, instance.name, dns::kSRV, now);
        Ask(ask, instance.name, dns::kTXT, now);
      } else {
        Ask(ask, srv->second.target, dns::kA, now);
      }
    }
    return done;
  }

 private:
  void Ask(std::vector<dns::Question>& ask, const dns::Name& name, uint16_t type,
           Clock::time_point now) {
    Clock::time_point& last = asked_[Key(name) + std::to_string(type)];
    if (last != Clock::time_point{} && now - last < std::chrono::milliseconds(250)) return;
    last = now;
    ask.push_back({name, type, dns::kClassIN});
  }

  dns::Name service_;
  std::map<std::string, Clock::time_point> asked_;
  std::map<std::string, Instance> instances_;
  std::map<std::string, dns::Record> srv_;
  std::map<std::string, std::vector<std::string>> txt_;
  std::map<std::string, std::array<uint8_t, 4>> a_;
  std::set<std::string> delivered_;
};

}  // namespace

status::Result<void> BrowseMDNS(const MDNSSettings& settings,
                                const std::function<void(const ServiceEntry&)>& found) {
  const Clock::time_point deadline = Clock::now() + settings.duration;
  auto group = udp::ParseAddress(settings.group);
  if (!group) return std::unexpected(group.error());
  auto faces = udp::ChooseInterfaces(settings.interfaces);
  if (!faces) return std::unexpected(faces.error());
  if (faces->empty()) return status::Fail("no multicast interface to browse on");

  auto socket = udp::Socket::Open();
  if (!socket) return std::unexpected(socket.error());
  // Answers come by multicast to the mDNS port, which a system responder may also hold.
  STATUS_RETURN_IF_ERROR(socket->ShareAddress());
  STATUS_RETURN_IF_ERROR(socket->Bind(udp::Endpoint(in_addr{INADDR_ANY}, settings.port)));
  (void)socket->RaiseReceiveBuffer(kReceiveBuffer);
  std::vector<udp::Interface> joined;
  status::Error last_error;
  for (const udp::Interface& face : *faces) {
    if (auto ok = socket->JoinGroup(*group, face); ok) {
      joined.push_back(face);
    } else {
      last_error = ok.error();
    }
  }
  if (joined.empty()) return std::unexpected(last_error);

  const dns::Name service = [&] {
    dns::Name name = dns::ParseName(settings.service);
    for (std::string& label : dns::ParseName(settings.domain)) name.push_back(std::move(label));
    return name;
  }();
  const sockaddr_in to = udp::Endpoint(*group, settings.port);
  auto ask = [&](std::vector<dns::Question> questions) -> status::Result<void> {
    dns::Message query;
    query.questions = std::move(questions);
    auto bytes = dns::Encode(query);
    if (!bytes) return std::unexpected(bytes.error());
    bool sent = false;
    for (const udp::Interface& face : joined) {
      if (socket->SetMulticastInterface(face) && socket->SendTo(*bytes, to)) sent = true;
    }
    if (!sent) return status::Fail("mDNS query could not be sent on any interface");
    return {};
  };
  STATUS_RETURN_IF_ERROR(ask({{service, dns::kPTR, dns::kClassIN}}));

  Cache cache(service);
  auto take = [&](const udp::Datagram& datagram) {
    auto message = dns::Decode(datagram.data);
    if (!message || !message->IsResponse()) return;
    for (const auto* section : {&message->answers, &message->authorities, &message->additionals}) {
      for (const dns::Record& r : *section) cache.Add(r);
    }
  };
  for (;;) {
    // Wake at least every 250 ms, so a question whose answer got lost is asked again.
    auto got = socket->Receive(std::min(deadline, Clock::now() + std::chrono::milliseconds(250)));
    if (!got) return std::unexpected(got.error());
    const bool ended = !*got && Clock::now() >= deadline;
    // Everything queued is read before answering, and at the end: answers that arrived in time
    // behind a burst count, and the socket is emptied before the next burst can fill it.
    if (ended) got = socket->ReceiveQueued();
    for (int n = 0; got && *got && n < kDrainLimit; ++n) {
      take(**got);
      got = socket->ReceiveQueued();
    }
    if (!got) return std::unexpected(got.error());
    std::vector<dns::Question> open;
    for (const ServiceEntry& entry : cache.TakeComplete(open, Clock::now())) found(entry);
    if (ended) return {};
    // A failed follow-up leaves that instance unresolved; the browse itself goes on.
    if (!open.empty()) (void)ask(std::move(open));
  }
}

}  // namespace discovery
