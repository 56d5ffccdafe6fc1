// The agent's HTTP service: settings, the route table and the checks every request passes.
#pragma once

#include <httplib.h>

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/status/status.hpp"
#include "cmd/agent/state.hpp"

namespace agent {

// A handler writes its reply, or returns an error (after printing it to standard output) that
// the server logs and answers as 500 {"message": the error's text}.
using Handler = std::function<status::Result<>(const httplib::Request&, httplib::Response&)>;

struct Route {
  std::string method;
  std::string path;  // as documented, e.g. "/printer-profiles/:host"
  Handler handler;
};

struct ServerSettings {
  std::string address = "127.0.0.1";  // where to listen; loopback unless the user opts in
  std::string port = "18383";         // used as given; a bad port fails at start-up
  // Whose programs may drive the agent: its own user and these others (LUMENVAT_ALLOWED_USERS).
  uid_t user = ::geteuid();
  std::set<uid_t> otherUsers;
};

class Server {
 public:
  Server(AgentState& state, ServerSettings settings);

  // Serves until the process ends. Returns the error that kept the server from starting or
  // made it stop.
  [[nodiscard]] status::Result<> Run();

 private:
  struct Entry {
    Route route;
    std::regex pattern;
  };

  std::vector<Route> RouteTable();
  void Register(Route route);
  bool PathKnown(const std::string& path) const;
  // Why the request is refused (the message of a 403 reply), or nothing when it may be served.
  std::optional<std::string> Refusal(const httplib::Request& req) const;

  AgentState& state_;
  ServerSettings settings_;
  httplib::Server http_;
  std::vector<Entry> routes_;
};

}  // namespace agent
