// Failed requests to printer hosts told in this program's own words, for the lines the agent
// prints and logs ("printer 127.0.0.1:1 refused the connection").
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <string_view>

namespace discovery {

// What went wrong with a request to the host at `address` ("host:port"). `elapsed` against
// `limit` tells a host that did not answer in time from one that broke the connection. A
// connection failure is looked at once more (a short connect) to tell a refusal from a host
// that cannot be reached.
std::string RequestFailure(const std::string& address, httplib::Error error,
                           std::chrono::milliseconds elapsed, std::chrono::milliseconds limit);

// A host that answered `what` (a path, "the plate") with a status other than 2xx: "printer
// 127.0.0.1:8080 answered status 507 (Insufficient Storage) to the plate: disk full", the
// message taken from the body (a JSON "message" or "error" text, or the first line of plain
// text, at most 200 bytes, control characters dropped).
std::string StatusFailure(const std::string& address, const std::string& what, int status,
                          std::string_view body);

// "10 s", "800 ms": a time limit as the user reads it.
std::string Duration(std::chrono::milliseconds limit);

}  // namespace discovery
