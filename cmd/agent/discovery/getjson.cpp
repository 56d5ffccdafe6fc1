/*
 * Fetches a URL with GET and parses its body as JSON, treating an answer that ends after the
 * deadline as failed. URL, transport and time failures are printed to standard output and
 * returned; a body that does not parse only returns the parser's message.
 */
#include <httplib.h>

#include <cstdio>
#include <sstream>

#include "cmd/agent/discovery/discovery.hpp"

namespace discovery {

status::Result<nlohmann::json> GetJSON(std::string_view url, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  auto fail = [&](const std::string& why) {
    std::string text = "Get \"" + std::string(url) + "\": " + why;
    std::printf("LumenVat does NOT respond. %s\n", text.c_str());
    std::fflush(stdout);
    return status::Fail(text);
  };
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return fail("no scheme in the URL");
  // The search starts after the three characters of the separator, so it finds the slash that
  // begins the path. With none, the origin is the whole URL and the path "/".
  size_t slash = url.find('/', scheme + 3);
  std::string origin(url.substr(0, slash));
  std::string path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));

  httplib::Client client(origin);
  if (!client.is_valid()) return fail("unsupported URL");
  // The library limits each wait, not the whole exchange; the receiver below enforces the rest.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  // Whole seconds and the microseconds left over: 1500 ms is passed as 1 and 500000.
  client.set_connection_timeout(micros / 1000000, micros % 1000000);
  client.set_read_timeout(micros / 1000000, micros % 1000000);
  client.set_write_timeout(micros / 1000000, micros % 1000000);
  std::string body;
  bool late = false;
  auto got = client.Get(path, [&](const char* data, size_t size) {
    if (Clock::now() > deadline) {
      late = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  // Tested before the library's own error, because a receiver that returns false makes the request
  // fail as cancelled, which would hide the reason. The second clock check catches an answer whose
  // end came late with no further data.
  if (late || (got && Clock::now() > deadline))
    return fail("time limit exceeded while reading the body");
  if (!got) return fail(httplib::to_string(got.error()));

  // Reading from a stream takes one value and leaves what follows it alone.
  std::istringstream in(body);
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    return status::Fail(e.what());
  }
  return value;
}

}  // namespace discovery
