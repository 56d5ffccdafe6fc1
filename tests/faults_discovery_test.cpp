// The agent's printer listing when discovery meets hostile answers, inside a network namespace
// the test creates: printersim announces itself while other responders answer every mDNS query
// and SSDP search with floods of malformed messages (name compression loops, truncated records,
// counts far beyond the bytes, oversized and broken SSDP answers). The listing ends on time
// with printersim alone. Bursts larger than a socket's usual receive buffer, sent while the
// agent cannot read, do not push the printer's answers out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/discovery/netns.hpp"
#include "app/dns/dns.hpp"
#include "app/udp/udp.hpp"
#include "tests/support/agent_process.hpp"
#include "tests/support/artifacts.hpp"
#include "tests/support/printersim_launch.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using Bytes = std::vector<uint8_t>;

// A DNS response head: id 0, response and authoritative flags, then the four counts.
Bytes Head(uint16_t questions, uint16_t answers, uint16_t authorities, uint16_t additional) {
  Bytes b = {0, 0, 0x84, 0};
  for (uint16_t n : {questions, answers, authorities, additional}) {
    b.push_back(uint8_t(n >> 8));
    b.push_back(uint8_t(n));
  }
  return b;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kService = {9,   '_', 'l', 'u', 'm', 'e', 'n', 'v', 'a', 't', 4,
                        '_', 't', 'c', 'p', 5,   'l', 'o', 'c', 'a', 'l', 0};

// The malformed mDNS answers, each claiming to be about the printer service.
std::vector<Bytes> HostileDNS() {
  std::vector<Bytes> out;
  // An answer whose name is a pointer to itself, and two pointers to each other.
  out.push_back(Concat(Head(0, 1, 0, 0), {0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 120, 0, 2, 0xC0, 12}));
  out.push_back(Concat(Head(0, 1, 0, 0), {0xC0, 14, 0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 120, 0, 0}));
  // A PTR answer whose target points forward past the end.
  out.push_back(
      Concat(Concat(Head(0, 1, 0, 0), kService), {0, 12, 0, 1, 0, 0, 0, 120, 0, 2, 0xC0, 0xFF}));
  // A record cut in the middle of its name, and one cut in its data.
  out.push_back(Concat(Head(0, 1, 0, 0), Bytes(kService.begin(), kService.begin() + 7)));
  out.push_back(Concat(Concat(Head(0, 1, 0, 0), kService), {0, 33, 0, 1, 0, 0, 0, 120, 0, 40, 0}));
  // Counts far beyond the bytes that follow.
  out.push_back(Concat(Concat(Head(0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF), kService), {0, 12, 0, 1}));
  // A label longer than the message, and a name of 200 one-byte labels (over 255 bytes).
  out.push_back(Concat(Head(0, 1, 0, 0), {63, 'a', 'b'}));
  Bytes deep = Head(0, 1, 0, 0);
  for (int i = 0; i < 200; ++i) deep.insert(deep.end(), {1, 'x'});
  deep.insert(deep.end(), {0, 0, 12, 0, 1, 0, 0, 0, 120, 0, 0});
  out.push_back(deep);
  return out;
}

std::vector<std::string> HostileSSDP() {
  return {
      "HTTP/1.1 200 OK\r\nSERVER: LumenVat\r\n",                                     // cut short
      "HTTP/1.1 200 OK\r\nSERVER LumenVat\r\nLOCATION http://10.9.9.9:80/\r\n\r\n",  // no colons
      "HTTP/1.1 404 Not Found\r\nSERVER: LumenVat\r\nLOCATION: http://10.9.9.8:80/\r\n\r\n",
      "HTTP/1.1 200 OK\r\nSERVER: LumenVat\r\nLOCATION: http://\r\n\r\n",  // no host
      "HTTP/1.1 200 OK\r\nSERVER: LumenVat\r\nLOCATION: " + std::string(8000, 'a') + "\r\n\r\n",
      std::string(8900, '\0'),
      "\r\n\r\n\r\n",
  };
}

// A socket that hears the queries sent to `group`:`port` on loopback and answers through it.
udp::Socket Responder(in_addr group, uint16_t port) {
  auto socket = udp::Socket::Open();
  auto lo = udp::ChooseInterfaces({"127.0.0.1"});
  if (!socket || !lo || !socket->ShareAddress() || !socket->Bind(udp::Endpoint(in_addr{}, port)) ||
      !socket->JoinGroup(group, lo->front()) || !socket->SetMulticastInterface(lo->front())) {
    std::fprintf(stderr, "cannot open a responder on %s:%u\n", udp::Dotted(group).c_str(), port);
    _exit(3);
  }
  return std::move(*socket);
}

// Whether a datagram heard on `port` is a query or a search, never an answer of a responder.
bool IsQuery(uint16_t port, const Bytes& in) {
  return port == 5353 ? in.size() >= 12 && (in[2] & 0x80) == 0
                      : std::string(in.begin(), in.end()).starts_with("M-SEARCH");
}

// From the first query it hears on `group`:`port` on, sends `answers` over and over, a round
// every 2 ms (4000 datagrams a second for mDNS), to the group (mDNS) or to the asker (SSDP),
// until destroyed: a flood that lasts the whole search, as fast as a receiver can drain it.
class Flood {
 public:
  Flood(const std::string& group, uint16_t port, std::vector<Bytes> answers, bool to_group)
      : answers_(std::move(answers)) {
    const in_addr g = *udp::ParseAddress(group);
    udp::Socket socket = Responder(g, port);
    thread_ = std::thread([this, s = std::move(socket), g, port, to_group]() mutable {
      std::optional<sockaddr_in> to;
      while (!stop_) {
        auto got = s.Receive(udp::Clock::now() + std::chrono::milliseconds(2));
        if (got && *got) {
          // Only queries and searches start it: never our own answers or another responder's.
          const Bytes& in = (*got)->data;
          if (IsQuery(port, in) && !to) to = to_group ? udp::Endpoint(g, port) : (*got)->from;
        }
        if (!to) continue;
        for (const Bytes& a : answers_) sent_ += s.SendTo(a, *to).has_value();
      }
    });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  int sent() const { return sent_; }

 private:
  std::vector<Bytes> answers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

TEST(DiscoveryFaults, HostileAnswersLeaveTheGoodPrinterOnly) {
  auto outcome = discovery::netns::RunIsolated([]() -> std::string {
    const std::string data = testsupport::MakeTempDir("simdata");
    auto sim = printersim::Process::Start(PRINTERSIM_PATH, {"--bind", "127.0.0.1", "--data", data});
    if (!sim) return "printersim: " + sim.error().message();
    std::vector<Bytes> ssdp;
    for (const std::string& s : HostileSSDP()) ssdp.emplace_back(s.begin(), s.end());
    Flood mdns("224.0.0.251", 5353, HostileDNS(), true);
    Flood search("239.255.255.250", 1900, ssdp, false);

    std::string text;
    {
      testsupport::AgentProcess agent(AGENT_PATH, {});
      if (!agent.ready()) return "the agent did not start";
      auto client = agent.Client();
      client.set_read_timeout(60);
      const auto start = Clock::now();
      auto res = client.Get("/printer-details");
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (!res) return "no answer: " + httplib::to_string(res.error());
      text = "status " + std::to_string(res->status) + "\n" + res->body + "\n" +
             (took < std::chrono::seconds(8) ? "on time"
                                             : "late: " + std::to_string(took.count()) + " ms") +
             "\nhostile answers: " +
             (mdns.sent() > 1000 && search.sent() > 1000 ? "sent" : "missing") + "\nport " +
             std::to_string(sim->port()) + "\n";
    }
    sim->Stop();
    fs::remove_all(data);
    return text;
  });
  if (outcome.skipped) GTEST_SKIP() << "no network namespace here: " << outcome.output;
  ASSERT_EQ(outcome.exit_code, 0) << outcome.output;
  const std::string& out = outcome.output;
  ASSERT_TRUE(out.starts_with("status 200\n")) << out;
  const std::string port = out.substr(out.rfind("port ") + 5, out.size() - out.rfind("port ") - 6);
  const std::string body = out.substr(11, out.find('\n', 11) - 11);
  auto listing = nlohmann::json::parse(body, nullptr, false);
  ASSERT_TRUE(listing.is_object()) << out;
  ASSERT_EQ(listing["printers_array"].size(), 1u) << out;
  EXPECT_EQ(listing["printers_array"][0]["ip"], "127.0.0.1");
  EXPECT_EQ(listing["printers_array"][0]["port"], port);
  EXPECT_EQ(listing["printers_array"][0]["name"], "LumenVat Simulator");
  EXPECT_THAT(out, ::testing::HasSubstr("\non time\nhostile answers: sent\n"));
}

// The printer's own answers, made here: an mDNS response with the instance's PTR, SRV, TXT and
// A records, and an SSDP response, both naming the printer host at 127.0.0.1:`port`.
Bytes GoodDNS(uint16_t port) {
  const dns::Name service = {"_lumenvat", "_tcp", "local"};
  const dns::Name instance = {"LumenVat Burst", "_lumenvat", "_tcp", "local"};
  const dns::Name host = {"lumenvat-burst", "local"};
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  auto record = [](const dns::Name& name, uint16_t type, uint32_t ttl) {
    dns::Record r;
    r.name = name;
    r.type = type;
    r.ttl = ttl;
    return r;
  };
  dns::Record ptr = record(service, dns::kPTR, 4500), srv = record(instance, dns::kSRV, 120),
              txt = record(instance, dns::kTXT, 4500), a = record(host, dns::kA, 120);
  ptr.target = instance;
  srv.target = host;
  srv.port = port;
  txt.text = {"a", "b"};
  a.address = {127, 0, 0, 1};
  m.answers = {ptr, srv, txt, a};
  return *dns::Encode(m);
}

Bytes GoodSSDP(uint16_t port) {
  const std::string s = "HTTP/1.1 200 OK\r\nSERVER: LumenVat/1.0\r\nLOCATION: http://127.0.0.1:" +
                        std::to_string(port) + "/device.xml\r\nST: upnp:rootdevice\r\n\r\n";
  return Bytes(s.begin(), s.end());
}

// Whether the process is stopped (state T in /proc/<pid>/stat).
bool Stopped(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return false;
  char text[256] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  const std::string_view stat(text, n);
  const size_t paren = stat.rfind(')');
  return paren != std::string_view::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

// On the first query it hears on `group`:`port`, holds the asking process `asker` stopped while
// it sends `count` datagrams as long as `good` that no parser takes for an answer (a few MB of
// receive buffer) and then `good`, as a busy network does while the asker is descheduled: the
// good answer is only read if the asker's buffer holds the whole burst.
class Burst {
 public:
  Burst(const std::string& group, uint16_t port, pid_t asker, Bytes junk, int count, Bytes good,
        bool to_group) {
    const in_addr g = *udp::ParseAddress(group);
    udp::Socket socket = Responder(g, port);
    junk.resize(good.size(), 0xFF);  // as large as the good answer, so it cannot slip in after
    thread_ = std::thread([=, this, s = std::move(socket)]() mutable {
      while (!stop_) {
        auto got = s.Receive(udp::Clock::now() + std::chrono::milliseconds(20));
        if (!got || !*got) continue;
        const Bytes& in = (*got)->data;
        if (!IsQuery(port, in)) continue;
        const sockaddr_in to = to_group ? udp::Endpoint(g, port) : (*got)->from;
        kill(asker, SIGSTOP);
        for (int wait = 0; wait < 200 && !Stopped(asker); ++wait) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int i = 0; i < count; ++i) sent_ += s.SendTo(junk, to).has_value();
        good_sent_ = s.SendTo(good, to).has_value();
        kill(asker, SIGCONT);
        return;
      }
    });
  }
  ~Burst() {
    stop_ = true;
    thread_.join();
  }
  int sent() const { return sent_; }
  bool good_sent() const { return good_sent_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::atomic<bool> good_sent_{false};
  std::thread thread_;
};

// A burst larger than a socket's usual receive buffer arrives while the agent cannot read: the
// mDNS and the SSDP answer of the printer come after it and are still found.
TEST(DiscoveryFaults, BurstsLargerThanTheUsualReceiveBufferKeepTheGoodAnswers) {
  for (const bool mdns : {true, false}) {
    SCOPED_TRACE(mdns ? "mDNS" : "SSDP");
    auto outcome = discovery::netns::RunIsolated([mdns]() -> std::string {
      const std::string data = testsupport::MakeTempDir("simdata");
      auto sim = printersim::Process::Start(
          PRINTERSIM_PATH, {"--bind", "127.0.0.1", "--data", data, "--no-mdns", "--no-ssdp"});
      if (!sim) return "printersim: " + sim.error().message();
      std::string text;
      {
        testsupport::AgentProcess agent(AGENT_PATH, {});
        if (!agent.ready()) return "the agent did not start";
        const Bytes junk =
            mdns ? Head(0xFFFF, 0xFFFF, 0, 0) : Bytes{'H', 'T', 'T', 'P', '/', '9', ' ', '5'};
        std::optional<Burst> burst;
        if (mdns) {
          burst.emplace("224.0.0.251", 5353, agent.pid(), junk, 2500, GoodDNS(sim->port()), true);
        } else {
          burst.emplace("239.255.255.250", 1900, agent.pid(), junk, 2500, GoodSSDP(sim->port()),
                        false);
        }
        auto client = agent.Client();
        client.set_read_timeout(60);
        auto res = client.Get("/printer-details");
        if (!res) return "no answer: " + httplib::to_string(res.error());
        text = "status " + std::to_string(res->status) + "\n" + res->body + "\nburst " +
               std::to_string(burst->sent()) + (burst->good_sent() ? " good" : " no good") + "\n";
      }
      sim->Stop();
      fs::remove_all(data);
      return text;
    });
    if (outcome.skipped) GTEST_SKIP() << "no network namespace here: " << outcome.output;
    ASSERT_EQ(outcome.exit_code, 0) << outcome.output;
    const std::string& out = outcome.output;
    EXPECT_THAT(out, ::testing::HasSubstr("\nburst 2500 good\n"));
    ASSERT_TRUE(out.starts_with("status 200\n")) << out;
    auto listing = nlohmann::json::parse(out.substr(11, out.find('\n', 11) - 11), nullptr, false);
    ASSERT_TRUE(listing.is_object()) << out;
    ASSERT_EQ(listing["printers_array"].size(), 1u) << out;
    EXPECT_EQ(listing["printers_array"][0]["ip"], "127.0.0.1");
    EXPECT_EQ(listing["printers_array"][0]["name"], "LumenVat Simulator");
  }
}

}  // namespace
