// How the simulated printer host makes itself found: an mDNS responder for the printer
// service and an SSDP responder that answers searches with its device description URL.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "app/status/status.hpp"
#include "app/udp/udp.hpp"

namespace printersim {

struct Announcement {
  std::string instance = "LumenVat Simulator";  // mDNS instance label, at most 63 bytes
  std::string host = "printersim";              // host label; ".local" is added
  std::vector<std::string> text = {"txtvers=1", "LumenVat Simulator"};  // TXT fields
  uint16_t http_port = 0;
  // The address announced; INADDR_ANY = the address of the interface a query came in on.
  in_addr address{};
  // Interfaces to answer on (IPv4 addresses); empty = every multicast interface.
  std::vector<std::string> interfaces;
  uint16_t mdns_port = 5353;
  uint16_t ssdp_port = 1900;
  std::string uuid = "4c756d65-6e56-6174-5369-6d756c61746f";
};

// Answers mDNS queries for "_lumenvat._tcp.local", its instance and its host, and announces
// itself twice on start. Runs on a thread of its own until destroyed.
class MDNSResponder {
 public:
  [[nodiscard]] static status::Result<std::unique_ptr<MDNSResponder>> Start(
      const Announcement& what);
  ~MDNSResponder();

 private:
  MDNSResponder(Announcement what, udp::Socket socket, std::vector<udp::Interface> faces);
  void Run();

  Announcement what_;
  udp::Socket socket_;
  std::vector<udp::Interface> faces_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Answers M-SEARCH requests for "ssdp:all", "upnp:rootdevice" or its own uuid by unicast, with
// SERVER "Linux/1.0 UPnP/1.1 LumenVat/1.0" and LOCATION http://<address>:<port>/device.xml.
class SSDPResponder {
 public:
  [[nodiscard]] static status::Result<std::unique_ptr<SSDPResponder>> Start(
      const Announcement& what);
  ~SSDPResponder();

 private:
  SSDPResponder(Announcement what, udp::Socket socket);
  void Run();

  Announcement what_;
  udp::Socket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The UPnP device description served at /device.xml.
std::string DeviceXML(const Announcement& what, const std::string& name);

}  // namespace printersim
