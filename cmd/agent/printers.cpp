// GET /printer-details and GET /printer-profiles/:host.
#include <cstdio>

#include "app/hostclient/hostclient.hpp"
#include "cmd/agent/handlers.hpp"
#include "cmd/agent/reply.hpp"
#include "cmd/agent/say.hpp"

namespace agent {

// Holds no agent state, so each request runs the discovery again. A failure is printed, then
// returned for the server to log and answer as 500.
Handler Handlers::printerDetails() {
  return [](const httplib::Request& req, httplib::Response& res) -> status::Result<> {
    auto printers = hostclient::printerList();
    if (!printers) {
      SayLine("Search/discovery error: ", printers.error().message());
      return std::unexpected(printers.error());
    }
    return WriteRecord(req, res, hostclient::Printers{std::move(*printers)});
  };
}

Handler Handlers::printerProfiles() {
  return [](const httplib::Request& req, httplib::Response& res) -> status::Result<> {
    const std::string host = req.matches.size() > 1 ? req.matches[1].str() : "";
    auto profiles = hostclient::getProfilesArray(host);
    if (!profiles) {
      SayLine("Issue fetching profiles: ", profiles.error().message());
      return std::unexpected(profiles.error());
    }
    return WriteRecord(req, res, *profiles);
  };
}

}  // namespace agent
