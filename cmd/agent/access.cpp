/*
 * Decides from text alone, with no name lookup, whether an address, a Host value or an Origin
 * value names this machine. The origin check drops the scheme and hands the rest to the host
 * check, which drops brackets and port and hands the bare host to the address check. Input that
 * cannot be split counts as not loopback.
 */
#include "cmd/agent/access.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace agent {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Splits "host", "host:port", "[v6]" or "[v6]:port" into the bare host; empty on malformed input.
std::string_view HostPart(std::string_view authority) {
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return {};
    return authority.substr(1, close - 1);
  }
  size_t colon = authority.find(':');
  if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos) {
    return authority;  // a bare IPv6 address without brackets
  }
  // With no colon, the count is npos and the whole text is the host.
  return authority.substr(0, colon);
}

}  // namespace

bool IsLoopbackAddress(std::string_view address) {
  std::string host = Lower(address);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool IsLoopbackHost(std::string_view host) {
  std::string_view bare = HostPart(host);
  return !bare.empty() && IsLoopbackAddress(bare);
}

bool IsLoopbackOrigin(std::string_view origin) {
  size_t scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
  std::string_view authority = origin.substr(scheme_end + 3);
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
  return IsLoopbackHost(authority);
}

}  // namespace agent
