// Discovery answers from any machine on the network: mDNS messages and SSDP responses.
#include <string_view>

#include "app/discovery/ssdp.hpp"
#include "app/dns/dns.hpp"
#include "fuzz/fuzz.hpp"

namespace fuzz {

int Dns(const uint8_t* data, size_t size) {
  (void)dns::Decode({data, size});
  return 0;
}

int Ssdp(const uint8_t* data, size_t size) {
  (void)discovery::ParseSSDPResponse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

}  // namespace fuzz
