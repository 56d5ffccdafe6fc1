// Failed requests to printer hosts told in this program's own words, for the lines the agent
// prints and logs ("printer 127.0.0.1:1 refused the connection").
#pragma once

#include <httplib.h>

#include <chrono>
#include <string>

namespace discovery {

// What went wrong with a request to the host at `address` ("host:port"). `elapsed` against
// `limit` tells a host that did not answer in time from one that broke the connection. A
// connection failure is looked at once more (a short connect) to tell a refusal from a host
// that cannot be reached.
std::string RequestFailure(const std::string& address, httplib::Error error,
                           std::chrono::milliseconds elapsed, std::chrono::milliseconds limit);

// "10 s", "800 ms": a time limit as the user reads it.
std::string Duration(std::chrono::milliseconds limit);

}  // namespace discovery
