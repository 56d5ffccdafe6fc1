#include <httplib.h>

#include <cstdio>
#include <sstream>

#include "app/discovery/discovery.hpp"
#include "app/discovery/failure.hpp"

namespace discovery {

status::Result<nlohmann::json> GetJSON(std::string_view url, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  auto fail = [&](const std::string& text) {
    std::printf("LumenVat does NOT respond. %s\n", text.c_str());
    std::fflush(stdout);
    return status::Fail(text);
  };
  const std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) {
    return fail("\"" + std::string(url) + "\" is not an http:// address");
  }
  size_t slash = url.find('/', kScheme.size());
  std::string origin(url.substr(0, slash));
  const std::string address = origin.substr(kScheme.size());
  std::string path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));

  httplib::Client client(origin);
  if (!client.is_valid()) return fail("\"" + std::string(url) + "\" is not an address to ask");
  // The library limits each wait, not the whole exchange; the receiver below enforces the rest.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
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
  if (late || (got && Clock::now() > deadline)) {
    return fail("printer " + address + " did not send its answer within " + Duration(limit));
  }
  if (!got) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - (deadline - limit));
    return fail(RequestFailure(address, got.error(), elapsed, limit));
  }

  // An error page is told as the host's refusal, not as text that is not JSON.
  if (got->status < 200 || got->status >= 300) {
    return status::Fail(StatusFailure(address, path, got->status, body));
  }
  // Reading from a stream takes one value and leaves what follows it alone.
  std::istringstream in(body);
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception&) {
    return status::Fail("printer " + address + " answered " + path + " with text that is not JSON");
  }
  return value;
}

}  // namespace discovery
