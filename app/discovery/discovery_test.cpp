// Discovery against real responders (printersim and canned ones) inside a network namespace
// the test creates, so no datagram reaches a real network.
#include "app/discovery/discovery.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "app/discovery/netns.hpp"
#include "app/dns/dns.hpp"
#include "app/udp/udp.hpp"
#include "tests/support/printersim_launch.hpp"

namespace discovery {
namespace {

// Runs body isolated; skips the test when this machine cannot make a network namespace.
#define RUN_ISOLATED(out, body)                                            \
  auto outcome_##out = netns::RunIsolated(body);                           \
  if (outcome_##out.skipped)                                               \
    GTEST_SKIP() << "no network namespace here: " << outcome_##out.output; \
  ASSERT_EQ(outcome_##out.exit_code, 0) << outcome_##out.output;           \
  const std::string out = outcome_##out.output

// Flattens a result into text, because the isolated body hands its findings back as a string. Each
// test then compares the list and the error in one go.
std::string Describe(const Found& found) {
  std::string text = "list:";
  for (const std::string& address : found.list) text += " " + address;
  text += found.outcome ? "\nerror: none\n" : "\nerror: " + found.outcome.error().message() + "\n";
  return text;
}

// Limits the wait for answers to one second and leaves the other settings at their defaults.
SSDPSettings QuickSSDP() {
  SSDPSettings settings;
  settings.wait = std::chrono::milliseconds(1000);
  return settings;
}

std::string TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "printersimXXXXXX").string();
  // mkdtemp replaces the X characters in pattern and returns a pointer into it, which is copied
  // into the returned string.
  return mkdtemp(pattern.data());
}

// printersim started inside the child with a data directory of its own, removed afterwards.
// Any failure to start ends the child with a message.
class Sim {
 public:
  explicit Sim(std::vector<std::string> args) : dir_(TempDir()) {
    // The data directory goes in front of the test's own arguments. dir_ is already set, as the
    // initialiser list runs before this body.
    args.insert(args.begin(), {"--data", dir_});
    auto process = printersim::Process::Start(PRINTERSIM_PATH, args);
    if (!process) {
      std::fprintf(stderr, "%s\n", process.error().message().c_str());
      // Leaves at once, without destructors or exit handlers. The nonzero code then fails the
      // ASSERT_EQ in RUN_ISOLATED, which shows the output.
      _exit(3);
    }
    process_.emplace(std::move(*process));
  }
  ~Sim() {
    // The process object is destroyed before the directory it was given is removed.
    process_.reset();
    std::filesystem::remove_all(dir_);
  }
  uint16_t port() const { return process_->port(); }

 private:
  std::string dir_;
  // Optional because the process is started in the constructor body, once the arguments are
  // complete.
  std::optional<printersim::Process> process_;
};

// The lines SearchMDNS writes to standard error while it runs (the simulators' own output,
// copied there too, is left out).
std::string CaptureStderr(const std::function<void()>& run) {
  const std::string dir = TempDir();
  const std::string path = dir + "/stderr";
  // Flushes what is already buffered to the real standard error, so it does not end up in the
  // file.
  std::fflush(stderr);
  // Descriptor 2 itself is redirected, not just the stream, so writes from any code in this
  // process are caught. The duplicate allows it to be restored.
  int saved = dup(2);
  FILE* file = std::fopen(path.c_str(), "w+");
  dup2(fileno(file), 2);
  run();
  // Must happen before descriptor 2 is restored, or text still buffered would miss the file.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::fclose(file);
  std::ifstream in(path);
  std::string text, line;
  while (std::getline(in, line)) {
    // Lines from SearchMDNS start with an IPv4 address and so with a digit; a line starting
    // otherwise is dropped.
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') text += line + "\n";
  }
  std::filesystem::remove_all(dir);
  return text;
}

TEST(Discovery, FindsTheSimulatorAndItsEndpoints) {
  RUN_ISOLATED(out, [] {
    Sim sim({"--bind", "0.0.0.0"});
    Found found = SearchLumenVat({}, QuickSSDP());
    std::string text = Describe(found);
    // The endpoint is tried only when there is exactly one address. If the request gets no answer,
    // status 0 is printed and the comparison fails.
    if (found.list.size() == 1) {
      httplib::Client client("http://" + found.list[0]);
      auto machine = client.Get("/json/db/machine.json");
      text += "machine: " + std::to_string(machine ? machine->status : 0) + "\n";
    }
    return text + "port: " + std::to_string(sim.port()) + "\n";
  });
  // The port is known only after the run, so the body prints it last. The text after "port: " is
  // the number and a newline, which pop_back removes.
  std::string port = out.substr(out.rfind("port: ") + 6);
  port.pop_back();
  EXPECT_EQ(out, "list: 127.0.0.1:" + port + "\nerror: none\nmachine: 200\nport: " + port + "\n");
}

TEST(Discovery, ListsAPrinterFoundByBothSearchesOnce) {
  RUN_ISOLATED(out, [] {
    // The advertised address differs from the loopback one, which shows that both searches report
    // what the responder announces.
    Sim sim({"--bind", "0.0.0.0", "--advertise", "192.168.1.20"});
    std::string text;
    // Only this call is captured. The combined search below prints its line to the real standard
    // error, so "stderr: " holds one line.
    std::string line = CaptureStderr([&] { text += "mdns " + Describe(SearchMDNS()); });
    text += "ssdp " + Describe(SearchSSDP({}, QuickSSDP()));
    text += "both " + Describe(SearchLumenVat({}, QuickSSDP()));
    return text + "stderr: " + line + "port: " + std::to_string(sim.port()) + "\n";
  });
  std::string port = out.substr(out.rfind("port: ") + 6);
  port.pop_back();
  const std::string address = "192.168.1.20:" + port;
  // The third list would hold the address twice if SearchSSDP did not check it against what mDNS
  // had found.
  EXPECT_EQ(out, "mdns list: " + address + "\nerror: none\n" +      //
                     "ssdp list: " + address + "\nerror: none\n" +  //
                     "both list: " + address + "\nerror: none\n" +  //
                     "stderr: 192.168.1.20 " + port + " LumenVat Simulator\n" + "port: " + port +
                     "\n");
}

// Both simulators answer the browse, but only "My LumenVat" contains the product name. SSDP is
// switched off in both, as only the mDNS filter is tested.
TEST(Discovery, IgnoresInstancesWithoutTheProductName) {
  RUN_ISOLATED(out, [] {
    Sim other({"--bind", "127.0.0.1", "--name", "Resin Printer", "--no-ssdp"});
    Sim ours({"--bind", "127.0.0.1", "--name", "My LumenVat", "--no-ssdp"});
    return Describe(SearchMDNS()) + "ours: " + std::to_string(ours.port()) + "\n";
  });
  std::string port = out.substr(out.rfind("ours: ") + 6);
  port.pop_back();
  EXPECT_EQ(out, "list: 127.0.0.1:" + port + "\nerror: none\nours: " + port + "\n");
}

// Answers every M-SEARCH with the given responses, until destroyed.
class CannedSSDP {
 public:
  explicit CannedSSDP(std::vector<std::string> responses) : responses_(std::move(responses)) {
    auto socket = udp::Socket::Open();
    auto lo = udp::ChooseInterfaces({"127.0.0.1"});
    if (!socket || !lo || !socket->ShareAddress() ||
        !socket->Bind(udp::Endpoint(in_addr{}, 1900)) ||
        !socket->JoinGroup(*udp::ParseAddress("239.255.255.250"), lo->front())) {
      std::fprintf(stderr, "cannot open the canned SSDP responder\n");
      _exit(3);
    }
    // The thread owns the socket, moved into the lambda; mutable lets the lambda use it through
    // non-const calls.
    thread_ = std::thread([this, s = std::move(*socket)]() mutable {
      while (!stop_) {
        // The 100 ms deadline bounds how long the destructor waits for the loop to notice stop_.
        auto got = s.Receive(udp::Clock::now() + std::chrono::milliseconds(100));
        // Only the length is checked: a datagram of eight bytes or more gets all the responses,
        // sent back to its sender.
        if (!got || !*got || (*got)->data.size() < 8) continue;
        for (const std::string& r : responses_) {
          (void)s.SendTo(std::span(reinterpret_cast<const uint8_t*>(r.data()), r.size()),
                         (*got)->from);
        }
      }
    });
  }
  ~CannedSSDP() {
    // The flag is set before the join, since the loop ends only when it sees it. The join also
    // keeps responses_ alive for as long as the thread reads it.
    stop_ = true;
    thread_.join();
  }

 private:
  std::vector<std::string> responses_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Builds a search response with the two fields the search uses, SERVER and LOCATION; the empty
// line at the end closes the headers.
std::string Answer(const std::string& server, const std::string& location) {
  return "HTTP/1.1 200 OK\r\nSERVER: " + server + "\r\nLOCATION: " + location +
         "\r\nST: upnp:rootdevice\r\n\r\n";
}

TEST(Discovery, SSDPTakesLumenVatServersInAnyCase) {
  RUN_ISOLATED(out, [] {
    CannedSSDP canned({
        Answer("Linux UPnP/1.0 LUMENVAT/2.0", "http://10.0.0.5:8080/"),
        Answer("Linux UPnP/1.0 Other/1.0", "http://10.0.0.6:80/device.xml"),
        Answer("lumenvat", "nohost"),
        Answer("LumenVat/1.0", "http://10.0.0.5:8080/device.xml"),
        Answer("LumenVat/1.0", "http://10.0.0.9:80/device.xml"),
        "NOTIFY * HTTP/1.1\r\nSERVER: LumenVat\r\nLOCATION: http://10.0.0.7:80/\r\n\r\n",
    });
    return Describe(SearchSSDP({"10.0.0.9:80"}, QuickSSDP()));
  });
  EXPECT_EQ(out, "list: 10.0.0.9:80 10.0.0.5:8080\nerror: none\n");
}

// Silence is a normal result: with no responder both searches run out their time and report
// success with an empty list.
TEST(Discovery, EmptyNetworkFindsNothingWithoutError) {
  RUN_ISOLATED(out, [] { return Describe(SearchLumenVat({}, QuickSSDP())); });
  EXPECT_EQ(out, "list:\nerror: none\n");
}

TEST(Discovery, SSDPFailureKeepsWhatMDNSFound) {
  RUN_ISOLATED(out, [] {
    Sim sim({"--bind", "127.0.0.1", "--no-ssdp"});
    // Another search holds the fixed local port.
    auto holder = udp::Socket::Open();
    // With this port taken the SSDP search cannot bind its socket, so it fails while the mDNS
    // search before it still works.
    if (!holder || !holder->Bind(*udp::ParseEndpoint("0.0.0.0:12218")))
      return std::string("cannot hold port");
    Found found = SearchLumenVat({}, QuickSSDP());
    return std::string(found.list.size() == 1 ? "one found\n" : "wrong list\n") +
           (found.outcome ? "no error" : found.outcome.error().message());
  });
  // Only the start of the message is compared, as the rest gives the reason for the failure.
  EXPECT_TRUE(out.starts_with("one found\nbinding UDP 0.0.0.0:12218")) << out;
}

// A responder that sends bare PTR answers, and SRV, TXT and A only when asked for them.
TEST(Discovery, MDNSAsksForWhatTheFirstAnswerLacks) {
  RUN_ISOLATED(out, [] {
    auto socket = udp::Socket::Open();
    auto lo = udp::ChooseInterfaces({"127.0.0.1"});
    const in_addr group = *udp::ParseAddress("224.0.0.251");
    if (!socket || !lo || !socket->ShareAddress() ||
        !socket->Bind(udp::Endpoint(in_addr{}, 5353)) || !socket->JoinGroup(group, lo->front()) ||
        !socket->SetMulticastInterface(lo->front())) {
      return std::string("cannot open responder");
    }
    std::atomic<bool> stop = false;
    // Written only by the responder thread and read after the join, so it needs no lock.
    std::string asked;
    std::thread responder([&] {
      const dns::Name service = {"_lumenvat", "_tcp", "local"};
      const dns::Name instance = {"Slow LumenVat", "_lumenvat", "_tcp", "local"};
      const dns::Name host = {"slow", "local"};
      while (!stop) {
        auto got = socket->Receive(udp::Clock::now() + std::chrono::milliseconds(100));
        if (!got || !*got) continue;
        auto query = dns::Decode((*got)->data);
        // The replies are sent to the same group this socket has joined, so they can come back
        // here; responses are therefore ignored.
        if (!query || query->IsResponse()) continue;
        dns::Message reply;
        reply.flags = dns::kFlagResponse;
        for (const dns::Question& q : query->questions) {
          // Each question type is noted before the name is checked, so questions that get no
          // answer are recorded too.
          asked += std::to_string(q.type) + " ";
          dns::Record r;
          r.name = q.name;
          r.type = q.type;
          r.ttl = 120;
          if (q.type == dns::kPTR && dns::SameName(q.name, service)) {
            r.target = instance;
          } else if (q.type == dns::kSRV && dns::SameName(q.name, instance)) {
            r.port = 4321;
            r.target = host;
          } else if (q.type == dns::kTXT && dns::SameName(q.name, instance)) {
            r.text = {"a", "second"};
          } else if (q.type == dns::kA && dns::SameName(q.name, host)) {
            r.address = {10, 1, 2, 3};
          } else {
            // Skips the push below, so an unknown question adds no empty record.
            continue;
          }
          reply.answers.push_back(r);
        }
        // A query with nothing to answer gets no reply at all.
        if (reply.answers.empty()) continue;
        if (auto bytes = dns::Encode(reply))
          (void)socket->SendTo(*bytes, udp::Endpoint(group, 5353));
      }
    });
    std::string text;
    std::string line = CaptureStderr([&] { text = Describe(SearchMDNS()); });
    // Stopping and joining come before asked is read on the next lines.
    stop = true;
    responder.join();
    return text + "stderr: " + line + "asked: " + asked + "\n";
  });
  EXPECT_EQ(out,
            "list: 10.1.2.3:4321\nerror: none\nstderr: 10.1.2.3 4321 second\nasked: 12 33 16 1 \n");
}

}  // namespace
}  // namespace discovery
