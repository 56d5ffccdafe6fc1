// The agent's form values: the request line's query string and a URL-encoded body, both from the
// input (split at its first line feed).
#include <httplib.h>

#include "cmd/agent/reply.hpp"
#include "fuzz/fuzz.hpp"

namespace fuzz {

int Form(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\n');
  httplib::Request req;
  req.target = "/slice?" + std::string(input.substr(0, cut));
  req.body = cut == std::string_view::npos ? "" : std::string(input.substr(cut + 1));
  req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
  for (const char* name :
       {"printer", "profile", "stl", "format", "name", "path", "count", "profiles_1", "stls_1"}) {
    (void)agent::FormValue(req, name);
  }
  (void)agent::WantsPretty(req);
  return 0;
}

}  // namespace fuzz
