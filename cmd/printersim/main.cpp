// printersim: a printer host simulator. Serves a machine configuration, resin profiles and an
// exposure mask as a LumenVat printer host does, stores the plates it is sent, and announces
// itself by mDNS and SSDP so the agent's discovery finds it.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "app/defaults/defaults.hpp"
#include "app/udp/udp.hpp"
#include "cmd/printersim/announce.hpp"
#include "cmd/printersim/server.hpp"
#include "cmd/printersim/store.hpp"
#include "cmd/usage/usage.hpp"

namespace {

namespace fs = std::filesystem;

// Existing files are kept, so edited settings survive a second run. The result is the exit status;
// a failure stops at once and leaves the files already written.
int WriteDefaults(const fs::path& data) {
  std::error_code ec;
  // The error is not looked at here: if the directory is missing, opening the first file fails and
  // is reported below.
  fs::create_directories(data, ec);
  for (auto [name, bytes] : {std::pair{"machine.json", defaults::kMachineJSON},
                             {"profiles.json", defaults::kProfilesJSON},
                             {"mask.png", std::string_view(defaults::DefaultMaskPNG())}}) {
    fs::path path = data / name;
    if (fs::exists(path)) {
      std::printf("kept %s\n", path.c_str());
      continue;
    }
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    // Flushing first brings out errors of buffered writes, and a stream that failed to open is
    // caught here too.
    if (!out.flush()) {
      std::fprintf(stderr, "printersim: cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("wrote %s\n", path.c_str());
  }
  return 0;
}

}  // namespace

// The order matters: options, addresses and the upload store are settled first, then the port is
// bound, then discovery starts with the real port, and only then does the server take requests. A
// bad address exits with 2, a failure while starting up with 1.
int main(int argc, char** argv) {
  CLI::App app{"printersim: a LumenVat printer host simulator for the agent and its tests",
               "printersim"};
  std::string bind = "0.0.0.0";
  int port = 8080;
  std::string data = "printersim-data";
  bool mdns = true, ssdp = true, write_defaults = false;
  // The options below write straight into its fields, so its initial values are the defaults shown
  // in the help.
  printersim::Announcement announce;
  std::vector<std::string> interfaces;
  std::string advertise;
  app.add_option("-p,--port", port,
                 "HTTP port; 0 picks a free one (the first output line names it)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_option("-b,--bind", bind, "IPv4 address to listen on")->capture_default_str();
  app.add_option(
         "-d,--data", data,
         "data directory: machine.json, profiles.json and mask.png here replace the built-in ones; "
         "received plates go to its uploads/")
      ->capture_default_str();
  app.add_flag("--mdns,!--no-mdns", mdns, "announce by mDNS (default on)");
  app.add_flag("--ssdp,!--no-ssdp", ssdp, "answer SSDP searches (default on)");
  app.add_option("--name", announce.instance,
                 "mDNS instance name (the agent lists only names containing LumenVat)")
      ->capture_default_str();
  app.add_option(
      "--interface", interfaces,
      "IPv4 address of an interface to announce on (repeatable); default: the bind address, "
      "or every multicast interface when binding to 0.0.0.0");
  app.add_option("--advertise", advertise,
                 "IPv4 address to announce; default: the receiving interface's");
  app.add_option("--mdns-port", announce.mdns_port, "mDNS port")->capture_default_str();
  app.add_option("--ssdp-port", announce.ssdp_port, "SSDP port")->capture_default_str();
  app.add_flag("--write-defaults", write_defaults,
               "write the built-in files into the data directory and exit");
  if (const std::optional<int> status = usage::Parse(app, argc, argv, "printersim")) return *status;

  if (write_defaults) return WriteDefaults(data);

  auto bind_address = udp::ParseAddress(bind);
  if (!bind_address) {
    std::fprintf(stderr, "printersim: %s\n", bind_address.error().message().c_str());
    return 2;
  }
  // An explicit --advertise wins, then a specific bind address. When binding to all interfaces the
  // address stays zero, and the responders pick one for each query.
  if (!advertise.empty()) {
    auto address = udp::ParseAddress(advertise);
    if (!address) {
      std::fprintf(stderr, "printersim: %s\n", address.error().message().c_str());
      return 2;
    }
    announce.address = *address;
  } else if (bind_address->s_addr != 0) {
    announce.address = *bind_address;
  }
  announce.interfaces = interfaces;
  // With a specific bind address, announcing on other interfaces would point clients at a server
  // that does not listen there.
  if (interfaces.empty() && bind_address->s_addr != 0) announce.interfaces = {bind};

  auto store = printersim::UploadStore::Open(data);
  if (!store) {
    std::fprintf(stderr, "printersim: %s\n", store.error().message().c_str());
    return 1;
  }

  // A reader of our output that goes away must not end the simulator.
  signal(SIGPIPE, SIG_IGN);

  // Signals are taken by one thread, which stops the server; the others never see them.
  sigset_t stop_signals;
  // Blocked before the first thread starts, because new threads inherit the mask. Otherwise a
  // responder thread could receive SIGINT and its default action would end the process without
  // server.stop().
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  httplib::Server server;
  // With port 0 the system picks the port and the call returns it. The other form only reports
  // success, so the requested port stands in, and -1 marks failure.
  int bound =
      port == 0 ? server.bind_to_any_port(bind) : (server.bind_to_port(bind, port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "printersim: cannot listen on %s:%d\n", bind.c_str(), port);
    return 1;
  }
  // Must be set before the announcement is passed on below, since SRV records and the LOCATION
  // header carry this port. The value fits because ports end at 65535.
  announce.http_port = static_cast<uint16_t>(bound);
  printersim::Content content{fs::absolute(data), announce};
  printersim::Route(server, content, *store);

  // These stay empty when their flag is off. On return from main their destructors stop and join
  // the threads.
  std::unique_ptr<printersim::MDNSResponder> mdns_responder;
  std::unique_ptr<printersim::SSDPResponder> ssdp_responder;
  if (mdns) {
    auto started = printersim::MDNSResponder::Start(announce);
    if (!started) {
      std::fprintf(stderr, "printersim: mDNS: %s\n", started.error().message().c_str());
      return 1;
    }
    mdns_responder = std::move(*started);
  }
  if (ssdp) {
    auto started = printersim::SSDPResponder::Start(announce);
    if (!started) {
      std::fprintf(stderr, "printersim: SSDP: %s\n", started.error().message().c_str());
      return 1;
    }
    ssdp_responder = std::move(*started);
  }

  // sigwait takes the blocked signal as an ordinary call, so server.stop() runs in normal thread
  // context and not in a signal handler. Stopping makes listen_after_bind return.
  std::thread stopper([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
  });
  // Not joined, because the thread waits until a signal comes and a join would hang if the server
  // ended without one.
  stopper.detach();

  std::printf("listening on %s:%d\n", bind.c_str(), bound);
  std::printf("data directory %s\n", content.data.c_str());
  // Output to a pipe is buffered, so without the flush a program waiting for the port in the first
  // line would wait on.
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
