/*
 * Builds a multicast search request, sends it through one UDP socket on each chosen interface, and
 * turns the datagrams that come back into a list of header values. SearchSSDPResponses drives the
 * rest: it resolves the addresses, opens and binds the socket before sending, and then collects
 * answers in two phases, first until the deadline and then a bounded read of what is still queued.
 * Each datagram goes through ParseSSDPResponse, and those it rejects are dropped without ending
 * the search. Setup and receive errors are returned to the caller through status::Result.
 */
#include "app/discovery/ssdp.hpp"

#include <algorithm>

#include "app/udp/udp.hpp"

namespace discovery {
namespace {

// Room for about 3000 answers of a thousand bytes that arrive while the search is busy.
constexpr int kReceiveBuffer = 4 << 20;
// At most this many answers still queued at the end are read, so a flood cannot hold the search.
constexpr int kDrainLimit = 4096;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::string SSDPRequest(const SSDPSettings& settings) {
  // Rounds up to whole seconds, so 3000 ms gives 3 and 300 ms gives (300 + 999) / 1000 = 1. A wait
  // of 0 ms would give 0, which the max raises to 1.
  long mx = std::max<long>(1, static_cast<long>((settings.wait.count() + 999) / 1000));
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: " +
         settings.group + ":" + std::to_string(settings.port) +
         "\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: " +
         std::to_string(mx) +
         "\r\n"
         "ST: " +
         settings.target +
         "\r\n"
         "\r\n";
}

std::optional<SSDPResponse> ParseSSDPResponse(std::string_view datagram) {
  size_t end = datagram.find('\n');
  // Without a line feed, end is npos and the whole datagram is taken as the status line. Trim also
  // removes the '\r' left before the '\n', so both line endings work.
  std::string_view status_line = Trim(datagram.substr(0, end));
  if (!status_line.starts_with("HTTP/1.")) return std::nullopt;
  size_t space = status_line.find(' ');
  if (space == std::string_view::npos || Trim(status_line.substr(space)).substr(0, 3) != "200") {
    return std::nullopt;
  }
  std::string_view rest =
      end == std::string_view::npos ? std::string_view() : datagram.substr(end + 1);
  SSDPResponse response;
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (line.empty()) break;  // end of the header
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = Trim(line.substr(0, colon));
    std::string value(Trim(line.substr(colon + 1)));
    // A header that occurs twice keeps its last value, and one that is absent leaves its field
    // empty.
    if (EqualsNoCase(name, "SERVER")) {
      response.server = std::move(value);
    } else if (EqualsNoCase(name, "LOCATION")) {
      response.location = std::move(value);
    } else if (EqualsNoCase(name, "ST")) {
      response.target = std::move(value);
    } else if (EqualsNoCase(name, "USN")) {
      response.usn = std::move(value);
    }
  }
  return response;
}

status::Result<std::vector<SSDPResponse>> SearchSSDPResponses(const SSDPSettings& settings) {
  // The deadline is fixed before any setup, so time spent on opening and sending counts against
  // the wait.
  const auto deadline = udp::Clock::now() + settings.wait;
  auto local = udp::ParseEndpoint(settings.local_address);
  if (!local) return std::unexpected(local.error());
  auto group = udp::ParseAddress(settings.group);
  if (!group) return std::unexpected(group.error());
  auto faces = udp::ChooseInterfaces(settings.interfaces);
  if (!faces) return std::unexpected(faces.error());
  if (faces->empty()) return status::Fail("no multicast interface to search on");

  auto socket = udp::Socket::Open();
  if (!socket) return std::unexpected(socket.error());
  STATUS_RETURN_IF_ERROR(socket->Bind(*local));
  (void)socket->RaiseReceiveBuffer(kReceiveBuffer);

  const std::string request = SSDPRequest(settings);
  const std::span bytes(reinterpret_cast<const uint8_t*>(request.data()), request.size());
  status::Error last_error;
  bool sent = false;
  // One interface that accepts the request is enough to go on. Failures on others are dropped, and
  // the last one is reported when no send succeeded.
  for (const udp::Interface& face : *faces) {
    auto ok = socket->SetMulticastInterface(face);
    // Sends only after the interface was selected; otherwise the request could leave through the
    // one chosen in the previous round.
    if (ok) ok = socket->SendTo(bytes, udp::Endpoint(*group, settings.port));
    if (ok) {
      sent = true;
    } else {
      last_error = ok.error();
    }
  }
  if (!sent) return std::unexpected(last_error);

  std::vector<SSDPResponse> responses;
  auto add = [&](const udp::Datagram& datagram) {
    std::string_view text(reinterpret_cast<const char*>(datagram.data.data()),
                          datagram.data.size());
    if (auto response = ParseSSDPResponse(text)) responses.push_back(std::move(*response));
  };
  for (;;) {
    auto got = socket->Receive(deadline);
    if (!got) return std::unexpected(got.error());
    // An empty result, unlike an error, is the normal end of the timed phase.
    if (!*got) break;
    add(**got);
  }
  // Answers that arrived in time but still wait behind a burst count too, a bounded number.
  for (int n = 0; n < kDrainLimit; ++n) {
    auto got = socket->ReceiveQueued();
    if (!got) return std::unexpected(got.error());
    if (!*got) break;
    add(**got);
  }
  return responses;
}

}  // namespace discovery
