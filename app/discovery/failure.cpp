/*
 * Builds the one-line texts that tell why a printer host gave no usable answer. A request that got
 * a status goes through StatusFailure, which joins the status, what was asked and whatever
 * readable text the body holds. A request that got none goes through RequestFailure, which picks
 * its words by the library's error code and, for a failed connection, opens a second one to learn
 * the cause. Nothing is shared between calls.
 */
#include "app/discovery/failure.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

namespace discovery {

namespace {

// Connects once more within a second: ECONNREFUSED when the host said no, another error (or 0)
// otherwise. The library keeps the reason of its own attempt to itself.
int ConnectError(const std::string& address) {
  std::string host = address, port = "80";
  const size_t colon = address.rfind(':');
  if (colon != std::string::npos && address.find(']') == std::string::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    return EHOSTUNREACH;
  }
  // This value remains when the poll runs out, so a silent host is told apart from one that
  // refused.
  int error = ETIMEDOUT;
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    if (connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
      error = 0;
    } else if (errno != EINPROGRESS) {
      error = errno;
    } else {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 1000) == 1) {
        // A finished attempt polls as ready whether it succeeded or not; SO_ERROR holds the
        // outcome and overwrites error with 0 or the real cause.
        socklen_t size = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      }
    }
    close(fd);
  }
  freeaddrinfo(found);
  return error;
}

// The usual name of the statuses a printer host is likely to answer with.
const char* Reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 507:
      return "Insufficient Storage";
    default:
      return "";
  }
}

}  // namespace

std::string StatusFailure(const std::string& address, const std::string& what, int status,
                          std::string_view body) {
  std::string message;
  // With exceptions off, text that is not JSON gives a discarded value instead of a throw, and the
  // last branch below takes it as plain text.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_object()) {
    // The order matters: "message" wins over "error" when both are strings, and a key that holds
    // another type is passed over.
    for (const char* key : {"message", "error"}) {
      if (json.contains(key) && json[key].is_string()) {
        message = json[key].get<std::string>();
        break;
      }
    }
  } else if (!json.is_discarded() && json.is_string()) {
    message = json.get<std::string>();
  } else if (!body.starts_with("<")) {  // not an HTML page
    message = std::string(body.substr(0, body.find('\n')));
  }
  std::erase_if(message, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  while (!message.empty() && message.back() == ' ') message.pop_back();
  if (message.size() > 200) message = message.substr(0, 200) + "…";
  std::string text = "printer " + address + " answered status " + std::to_string(status);
  // Reason gives an empty text for a status it does not list, so 418 is told as the number alone.
  if (const char* reason = Reason(status); *reason) text += std::string(" (") + reason + ")";
  text += " to " + what;
  return message.empty() ? text : text + ": " + message;
}

std::string Duration(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

std::string RequestFailure(const std::string& address, httplib::Error error,
                           std::chrono::milliseconds elapsed, std::chrono::milliseconds limit) {
  const std::string printer = "printer " + address;
  switch (error) {
    case httplib::Error::Connection:
      if (ConnectError(address) == ECONNREFUSED) return printer + " refused the connection";
      return printer + " could not be reached; check that it is on and that its address is right";
    case httplib::Error::ConnectionTimeout:
      return printer + " did not accept the connection within " + Duration(limit);
    case httplib::Error::Read:
      // This error code covers both a timeout and a broken connection, so having waited 19/20 of
      // the limit counts as a timeout: with 500 ms, from 475 ms on (475 * 20 = 500 * 19).
      if (elapsed * 20 >= limit * 19) return printer + " did not answer within " + Duration(limit);
      return printer + " closed the connection before its answer was complete";
    case httplib::Error::Write:
      if (elapsed * 20 >= limit * 19) return printer + " took nothing for " + Duration(limit);
      return printer + " closed the connection while it was being sent the request";
    default:
      return "the request to " + printer + " failed";
  }
}

}  // namespace discovery
