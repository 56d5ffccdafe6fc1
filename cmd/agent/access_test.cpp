/*
 * Runs tables of Host and Origin values through the two loopback checks and compares each answer
 * with the expected one.
 */
#include "cmd/agent/access.hpp"

#include <gtest/gtest.h>

#include <string>

namespace agent {
namespace {

TEST(Access, LoopbackHosts) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST:18383", true},
      {"127.0.0.1", true},
      {"127.0.0.1:18383", true},
      {"127.9.8.7:80", true},
      {"[::1]:18383", true},
      {"[::1]", true},
      {"::1", true},
      {"app.localhost:3000", true},
      {"192.168.1.20:18383", false},
      {"evil.example:18383", false},
      {"localhost.evil.com", false},
      {"128.0.0.1", false},
      {"[::2]:80", false},
      {"", false},
      {"[::1", false},
      {"[::1]x", false},
      {"0.0.0.0", false},
  };
  for (const Case& c : cases) {
    // Puts the input into the failure message; all cases share one expectation line.
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback);
  }
}

TEST(Access, LoopbackOrigins) {
  struct Case {
    std::string origin;
    bool loopback;
  };
  const Case cases[] = {
      {"http://localhost:5173", true},
      {"http://127.0.0.1", true},
      {"https://[::1]:8443", true},
      {"null", false},
      {"http://evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1@evil.example", false},
      {"file://", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(IsLoopbackOrigin(c.origin), c.loopback);
  }
}

}  // namespace
}  // namespace agent
