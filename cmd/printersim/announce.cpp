/*
 * Makes the simulator discoverable by answering mDNS queries and SSDP searches, and builds the
 * device description that SSDP replies point to. Each responder's Start opens a socket joined to
 * its multicast group, then runs a loop on its own thread that receives a datagram, decides
 * whether it concerns this host, and replies. Names turns the announcement into DNS records for
 * both the unsolicited announcements and the answers. The only state shared between threads after
 * Start is the stop flag, which the destructor sets before joining.
 */
#include "cmd/printersim/announce.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

#include "app/dns/dns.hpp"

namespace printersim {
namespace {

// The receive deadline is this far ahead, so the loops look at stop_ about five times a second and
// a destructor does not wait long in join.
constexpr std::chrono::milliseconds kPoll{200};
const char* const kMDNSGroup = "224.0.0.251";
const char* const kSSDPGroup = "239.255.255.250";
const char* const kServer = "Linux/1.0 UPnP/1.1 LumenVat/1.0";

// Dereferences the parse result unchecked, so pass only valid address constants such as the two
// groups above.
in_addr Group(const char* text) { return *udp::ParseAddress(text); }

// The address to announce to a datagram's sender: the configured one, or the address of the
// interface the datagram came in on.
in_addr AnnouncedAddress(const Announcement& what, const udp::Datagram& got,
                         const std::vector<udp::Interface>& faces) {
  // A configured address wins, then the local address the datagram reports, then the address of
  // the interface with its index. The first interface is the last resort, and without any
  // interfaces the result is the zero address.
  if (what.address.s_addr != 0) return what.address;
  if (got.local.s_addr != 0) return got.local;
  for (const udp::Interface& face : faces) {
    if (face.index == got.interface_index) return face.address;
  }
  return faces.empty() ? in_addr{} : faces.front().address;
}

// Folds ASCII letters only, whatever the locale, which is enough for header names.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Also drops a trailing carriage return, since the SSDP loop splits lines at the line feed alone.
std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// Holds the service, instance and host names as lists of labels and builds the records that tie
// them together: the service points to the instance, the instance to host and port, and the host
// to an address.
class Names {
 public:
  explicit Names(const Announcement& what)
      : service_{"_lumenvat", "_tcp", "local"},
        instance_{what.instance},
        host_{what.host, "local"} {
    // The instance name is its own label followed by the service name, as in LumenVat
    // Simulator._lumenvat._tcp.local.
    instance_.insert(instance_.end(), service_.begin(), service_.end());
  }

  // The answers and additional records for one question; nothing when it is not about us.
  void Answer(const dns::Question& q, const Announcement& what, in_addr address,
              dns::Message& reply) const {
    uint16_t type = q.type;
    bool any = type == dns::kANY;
    // DNS-SD's question for the service types on the network; the answer names the type, not this
    // instance.
    if (dns::SameName(q.name, kServices) && (any || type == dns::kPTR)) {
      reply.answers.push_back(Ptr(kServices, service_));
    }
    // A browse for the service. The additional records let the browser connect without asking
    // again for port, text and address.
    if (dns::SameName(q.name, service_) && (any || type == dns::kPTR)) {
      reply.answers.push_back(Ptr(service_, instance_));
      reply.additionals.push_back(Srv(what));
      reply.additionals.push_back(Txt(what));
      reply.additionals.push_back(A(address));
    }
    if (dns::SameName(q.name, instance_)) {
      if (any || type == dns::kSRV) reply.answers.push_back(Srv(what));
      if (any || type == dns::kTXT) reply.answers.push_back(Txt(what));
      // An SRV record names only the host, so its address comes along. A TXT question alone needs
      // none.
      if (any || type == dns::kSRV) reply.additionals.push_back(A(address));
    }
    if (dns::SameName(q.name, host_) && (any || type == dns::kA))
      reply.answers.push_back(A(address));
  }

  dns::Message Announce(const Announcement& what, in_addr address) const {
    dns::Message m;
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    m.answers = {Ptr(service_, instance_), Srv(what), Txt(what), A(address)};
    return m;
  }

 private:
  inline static const dns::Name kServices{"_services", "_dns-sd", "_udp", "local"};

  // Several hosts can hold PTR records under the same service name, so unlike the other records
  // this one does not set the top class bit, which would tell listeners to drop the others'
  // records.
  static dns::Record Ptr(const dns::Name& name, const dns::Name& target) {
    dns::Record r;
    r.name = name;
    r.type = dns::kPTR;
    r.ttl = 4500;
    r.target = target;
    return r;
  }
  dns::Record Srv(const Announcement& what) const {
    dns::Record r;
    r.name = instance_;
    r.type = dns::kSRV;
    // In a record the top class bit means cache flush: this host is the sole owner of the name,
    // and older cached copies give way.
    r.klass = dns::kClassIN | dns::kClassTopBit;
    // Records that depend on the host or its address live two minutes; PTR and TXT records live
    // 75.
    r.ttl = 120;
    r.port = what.http_port;
    r.target = host_;
    return r;
  }
  dns::Record Txt(const Announcement& what) const {
    dns::Record r;
    r.name = instance_;
    r.type = dns::kTXT;
    r.klass = dns::kClassIN | dns::kClassTopBit;
    r.ttl = 4500;
    r.text = what.text;
    return r;
  }
  dns::Record A(in_addr address) const {
    dns::Record r;
    r.name = host_;
    r.type = dns::kA;
    r.klass = dns::kClassIN | dns::kClassTopBit;
    r.ttl = 120;
    // s_addr is already in network byte order, so its bytes are copied unchanged.
    std::memcpy(r.address.data(), &address.s_addr, 4);
    return r;
  }

  dns::Name service_, instance_, host_;
};

// Opens a socket on the group's port, shared with other parties on this host, joined on
// every chosen interface.
status::Result<std::pair<udp::Socket, std::vector<udp::Interface>>> OpenGroupSocket(
    const char* group, uint16_t port, const std::vector<std::string>& interfaces) {
  auto faces = udp::ChooseInterfaces(interfaces);
  if (!faces) return std::unexpected(faces.error());
  // Failing here guarantees callers at least one interface, which MDNSResponder::Run relies on
  // when it takes faces_.front().
  if (faces->empty()) return status::Fail("no multicast interface to announce on");
  auto socket = udp::Socket::Open();
  if (!socket) return std::unexpected(socket.error());
  // Sharing must be set before Bind to take effect; otherwise another mDNS or SSDP program on this
  // host would hold the port.
  STATUS_RETURN_IF_ERROR(socket->ShareAddress());
  // Supplies the local address and interface index that AnnouncedAddress and the mDNS reply use.
  STATUS_RETURN_IF_ERROR(socket->ReceivePacketInfo());
  STATUS_RETURN_IF_ERROR(socket->Bind(udp::Endpoint(in_addr{}, port)));
  for (const udp::Interface& face : *faces)
    STATUS_RETURN_IF_ERROR(socket->JoinGroup(Group(group), face));
  return std::pair{std::move(*socket), std::move(*faces)};
}

}  // namespace

status::Result<std::unique_ptr<MDNSResponder>> MDNSResponder::Start(const Announcement& what) {
  // Check the names encode before anything is sent.
  STATUS_RETURN_IF_ERROR(dns::Encode(Names(what).Announce(what, in_addr{})));
  auto opened = OpenGroupSocket(kMDNSGroup, what.mdns_port, what.interfaces);
  if (!opened) return std::unexpected(opened.error());
  std::unique_ptr<MDNSResponder> responder(
      new MDNSResponder(what, std::move(opened->first), std::move(opened->second)));
  // The thread starts once the object is complete. It uses a plain pointer, which stays valid
  // because the destructor joins before the members go.
  responder->thread_ = std::thread([r = responder.get()] { r->Run(); });
  return responder;
}

MDNSResponder::MDNSResponder(Announcement what, udp::Socket socket,
                             std::vector<udp::Interface> faces)
    : what_(std::move(what)), socket_(std::move(socket)), faces_(std::move(faces)) {}

MDNSResponder::~MDNSResponder() {
  // The flag must be set before the join, or Run would never leave its loop.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void MDNSResponder::Run() {
  const Names names(what_);
  const sockaddr_in group = udp::Endpoint(Group(kMDNSGroup), what_.mdns_port);
  // The outgoing interface is a setting of the one socket, so it is chosen again before each send.
  // A message that cannot be encoded or sent is dropped.
  auto multicast = [&](const udp::Interface& face, const dns::Message& m) {
    auto bytes = dns::Encode(m);
    if (bytes && socket_.SetMulticastInterface(face)) (void)socket_.SendTo(*bytes, group);
  };
  // Two unsolicited announcements, a second apart, tell browsers that are already listening.
  auto next_announce = udp::Clock::now();
  int announcements_left = 2;
  while (!stop_) {
    auto now = udp::Clock::now();
    if (announcements_left > 0 && now >= next_announce) {
      for (const udp::Interface& face : faces_) {
        // Without a configured address, each interface announces its own, the one its listeners
        // can reach.
        in_addr address = what_.address.s_addr != 0 ? what_.address : face.address;
        multicast(face, names.Announce(what_, address));
      }
      --announcements_left;
      next_announce = now + std::chrono::seconds(1);
    }
    auto got = socket_.Receive(now + kPoll);
    if (!got || !*got) continue;
    auto query = dns::Decode((*got)->data);
    // Responses travel to the same group and port as queries, so they are filtered out here.
    if (!query || query->IsResponse()) continue;
    in_addr address = AnnouncedAddress(what_, **got, faces_);
    dns::Message reply;
    reply.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    // All questions share one reply. It goes straight to the sender when the query came from
    // another port, or when even one question has the top class bit set, which in a question asks
    // for a unicast answer.
    bool unicast = ntohs((*got)->from.sin_port) != what_.mdns_port;
    for (const dns::Question& q : query->questions) {
      names.Answer(q, what_, address, reply);
      if ((q.klass & dns::kClassTopBit) != 0) unicast = true;
    }
    // Stays silent when no question concerned these names.
    if (reply.answers.empty()) continue;
    if (unicast) {
      // A one-shot resolver on another port expects its own id and questions back.
      reply.id = query->id;
      reply.questions = query->questions;
      // The bit is a request about delivery, not part of the class, so it is cleared in the
      // questions sent back.
      for (dns::Question& q : reply.questions) q.klass &= static_cast<uint16_t>(~dns::kClassTopBit);
      if (auto bytes = dns::Encode(reply)) (void)socket_.SendTo(*bytes, (*got)->from);
      continue;
    }
    // Answer on the interface the query came in on (the first one when that is unknown).
    const udp::Interface* out = &faces_.front();
    for (const udp::Interface& face : faces_) {
      if (face.index == (*got)->interface_index) out = &face;
    }
    multicast(*out, reply);
  }
}

status::Result<std::unique_ptr<SSDPResponder>> SSDPResponder::Start(const Announcement& what) {
  auto opened = OpenGroupSocket(kSSDPGroup, what.ssdp_port, what.interfaces);
  if (!opened) return std::unexpected(opened.error());
  // The interfaces are needed only for joining the group; replies go directly to the searcher, so
  // they are not kept.
  std::unique_ptr<SSDPResponder> responder(new SSDPResponder(what, std::move(opened->first)));
  responder->thread_ = std::thread([r = responder.get()] { r->Run(); });
  return responder;
}

SSDPResponder::SSDPResponder(Announcement what, udp::Socket socket)
    : what_(std::move(what)), socket_(std::move(socket)) {}

SSDPResponder::~SSDPResponder() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void SSDPResponder::Run() {
  const std::string uuid = "uuid:" + what_.uuid;
  while (!stop_) {
    auto got = socket_.Receive(udp::Clock::now() + kPoll);
    if (!got || !*got) continue;
    std::string_view text(reinterpret_cast<const char*>((*got)->data.data()), (*got)->data.size());
    if (!text.starts_with("M-SEARCH ")) continue;
    std::string target, man;
    // Starts at the first line feed, which skips the request line; at is always the line feed
    // before the next header. In "M-SEARCH * HTTP/1.1\r\nST: ssdp:all\r\n" it begins at 20, and
    // the header is the 13 characters from 21 up to the line feed at 34. The loop ends when no
    // text follows.
    for (size_t at = text.find('\n'); at != std::string_view::npos && at + 1 < text.size();) {
      size_t eol = text.find('\n', at + 1);
      std::string_view line =
          text.substr(at + 1, eol == std::string_view::npos ? eol : eol - at - 1);
      at = eol;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = Lower(Trim(line.substr(0, colon)));
      // Only the first colon splits the line, so values such as ssdp:all stay whole. A repeated
      // header overwrites the earlier one.
      if (name == "st") target = Trim(line.substr(colon + 1));
      if (name == "man") man = Trim(line.substr(colon + 1));
    }
    // The quotes are part of the header value.
    if (man != "\"ssdp:discover\"") continue;
    std::string st, usn;
    // A search for everything gets a single reply, as the root device. A search for the uuid gets
    // the uuid as both ST and USN, and other targets get no reply.
    if (target == "ssdp:all" || target == "upnp:rootdevice") {
      st = "upnp:rootdevice";
      usn = uuid + "::upnp:rootdevice";
    } else if (target == uuid) {
      st = usn = uuid;
    } else {
      continue;
    }
    in_addr address = AnnouncedAddress(what_, **got, {});
    std::string reply =
        "HTTP/1.1 200 OK\r\n"
        "CACHE-CONTROL: max-age=1800\r\n"
        "EXT:\r\n"
        "LOCATION: http://" +
        udp::Dotted(address) + ":" + std::to_string(what_.http_port) +
        "/device.xml\r\n"
        "SERVER: " +
        kServer +
        "\r\n"
        "ST: " +
        st +
        "\r\n"
        "USN: " +
        usn +
        "\r\n"
        "\r\n";
    (void)socket_.SendTo(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()),
                         (*got)->from);
  }
}

// The name becomes element text, where these three replacements suffice and quotes may stay. The
// uuid goes in unchanged and matches the one in the SSDP replies, so a client can tie the two
// together.
std::string DeviceXML(const Announcement& what, const std::string& name) {
  std::string safe;
  for (char c : name) {
    switch (c) {
      case '<':
        safe += "&lt;";
        break;
      case '>':
        safe += "&gt;";
        break;
      case '&':
        safe += "&amp;";
        break;
      default:
        safe += c;
    }
  }
  return "<?xml version=\"1.0\"?>\n"
         "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
         "  <specVersion><major>1</major><minor>0</minor></specVersion>\n"
         "  <device>\n"
         "    <deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>\n"
         "    <friendlyName>" +
         safe +
         "</friendlyName>\n"
         "    <manufacturer>LumenVat</manufacturer>\n"
         "    <modelName>LumenVat printer host simulator</modelName>\n"
         "    <UDN>uuid:" +
         what.uuid +
         "</UDN>\n"
         "    <presentationURL>/</presentationURL>\n"
         "  </device>\n"
         "</root>\n";
}

}  // namespace printersim
