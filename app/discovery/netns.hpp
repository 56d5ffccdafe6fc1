// For tests: runs code in a child process inside a network namespace of its own, whose only
// interface is a loopback that is up and multicast-capable, so multicast discovery can be
// exercised without any packet reaching a real network.
#pragma once

#include <functional>
#include <string>

namespace discovery::netns {

struct Outcome {
  bool skipped = false;  // no namespace could be made here (reason in output)
  int exit_code = 0;     // the child's exit status; 0 when body returned normally
  std::string output;    // what body returned, or the reason of a skip or failure
};

// Forks; the child enters a new network namespace (with a new user namespace when not
// privileged), brings loopback up with multicast on, runs body and hands its text back.
// Processes the body starts inherit the namespace. Call while the caller has one thread.
Outcome RunIsolated(const std::function<std::string()>& body);

}  // namespace discovery::netns
