#include "cmd/agent/server.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "app/mlog/mlog.hpp"
#include "app/syserror/syserror.hpp"
#include "cmd/agent/access.hpp"
#include "cmd/agent/handlers.hpp"
#include "cmd/agent/peer.hpp"
#include "cmd/agent/reply.hpp"

namespace agent {

namespace {

// Every connection gets a task of its own: progress polls must keep answering however many long
// slices, discoveries and uploads are in flight, which a fixed pool cannot promise.
class TaskPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void shutdown() override {}
};

// "/printer-profiles/:host" becomes the pattern "/printer-profiles/([^/]+)".
std::string PathPattern(const std::string& path) {
  static const std::regex param(":[A-Za-z_]+");
  return std::regex_replace(path, param, "([^/]+)");
}

std::string StatusMessage(int status) {
  switch (status) {
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Internal Server Error";
  }
}

// A request without Content-Length and without chunked transfer has no body (RFC 9112 6.3), but
// the HTTP library would read one until the client closes, which `curl -X POST` never does: the
// request hung until the read limit. Such a request is given "Content-Length: 0" before its
// body is read. The library's request object is not constant; only this hook's view of it is.
void MarkEmptyBody(const httplib::Request& req) {
  if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) return;
  const_cast<httplib::Request&>(req).headers.emplace("Content-Length", "0");
}

}  // namespace

Server::Server(AgentState& state, ServerSettings settings)
    : state_(state), settings_(std::move(settings)) {
  http_.new_task_queue = [] { return new TaskPerConnection; };
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let a second
  // agent share a port that is in use instead of failing to start.
  http_.set_socket_options([](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http_.set_read_timeout(600, 0);
  http_.set_write_timeout(600, 0);

  http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    MarkEmptyBody(req);
    auto refused = Refusal(req);
    if (!refused) return httplib::Server::HandlerResponse::Unhandled;
    WriteMessage(req, res, 403, *refused);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Called for every reply of status 400 and above; replies that handlers wrote keep their body.
  http_.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 404 && PathKnown(req.path)) res.status = 405;
    WriteMessage(req, res, res.status, StatusMessage(res.status));
  });
  http_.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        WriteMessage(req, res, 500, "Internal Server Error");
      });

  for (Route& route : RouteTable()) Register(std::move(route));
}

std::vector<Route> Server::RouteTable() {
  Handlers h(state_);
  return {
      {"GET", "/printer-details", h.printerDetails()},
      {"GET", "/printer-profiles/:host", h.printerProfiles()},
      {"POST", "/advanced-slice", h.advancedSlice()},
      {"GET", "/log", h.logDisplay()},
      {"GET", "/slice", h.sliceJSON()},
      {"GET", "/terminate", h.printerTerminate()},
      {"POST", "/slice", h.slice3D()},
      {"POST", "/slice/preview", h.slicePreview()},
      {"POST", "/slice/send", h.sliceSend()},
      {"POST", "/slice/download", h.sliceDownload()},
      {"POST", "/slice/convert/:format", h.sliceConvertDownload()},
      {"POST", "/slice/vector", h.sliceVector()},
      {"POST", "/slice/save/nslice", h.sliceSaveNSlice()},
  };
}

void Server::Register(Route route) {
  const std::string pattern = PathPattern(route.path);
  Handler handler = route.handler;
  // Every POST route may slice, pack or upload; the GET routes only read.
  const bool work = route.method == "POST";
  auto wrapped = [this, handler, work, name = route.method + " " + route.path](
                     const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<void> working = work ? state_.Working() : nullptr;
    // The status stays 500, but the reply and the log say what was wrong.
    if (auto done = handler(req, res); !done) {
      mlog::Add("Agent", mlog::Error, name, "failed:", done.error());
      WriteMessage(req, res, 500, done.error().message());
    }
  };
  if (route.method == "GET") {
    http_.Get(pattern, wrapped);
  } else {
    http_.Post(pattern, wrapped);
  }
  routes_.push_back({std::move(route), std::regex(pattern)});
}

bool Server::PathKnown(const std::string& path) const {
  for (const Entry& entry : routes_) {
    if (std::regex_match(path, entry.pattern)) return true;
  }
  return false;
}

std::optional<std::string> Server::Refusal(const httplib::Request& req) const {
  if (req.has_header("Origin") && !IsLoopbackOrigin(req.get_header_value("Origin"))) {
    return "Forbidden";
  }
  // A page that rebinds its own name to 127.0.0.1 still sends that name as Host; loopback-only
  // agents therefore accept only loopback names. An agent listening on all interfaces is
  // reached under other names by design.
  const bool loopbackOnly = IsLoopbackAddress(settings_.address);
  if (loopbackOnly && req.has_header("Host") && !IsLoopbackHost(req.get_header_value("Host"))) {
    return "Forbidden";
  }
  // Requests act with the agent's rights on the files they name: only its own user's programs
  // (and those of users opted in) may send them. A client whose socket is not on this machine is
  // on another one, which only an agent opened to other machines serves.
  auto peer = PeerUser(req.remote_addr, req.remote_port, req.local_addr, req.local_port);
  if (!peer) {
    mlog::Add("Agent", mlog::Error, "Cannot tell which user is connecting; refused:", peer.error());
    return "Forbidden: the agent cannot tell which user sent this request";
  }
  if (!*peer) {
    if (!loopbackOnly) return std::nullopt;
    return "Forbidden: the agent cannot tell which user sent this request";
  }
  const uid_t uid = **peer;
  if (uid == settings_.user || settings_.otherUsers.contains(uid)) return std::nullopt;
  return "Forbidden: this agent acts for user " + UserName(settings_.user) + " only, and user " +
         UserName(uid) + " is not allowed to drive it; start an agent of your own";
}

status::Result<> Server::Run() {
  const std::string& text = settings_.port;
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return status::Fail("listen tcp: address " + text + ": invalid port");
  }
  errno = 0;
  if (!http_.bind_to_port(settings_.address, port)) {
    std::string why = errno ? syserror::Explain(errno) : "cannot bind";
    return status::Fail("listen tcp " + settings_.address + ":" + text + ": bind: " + why);
  }
  if (!http_.listen_after_bind()) return status::Fail("server stopped");
  return {};
}

}  // namespace agent
