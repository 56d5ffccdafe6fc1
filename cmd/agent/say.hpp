// The lines handlers print to standard output when they cannot go on. They are flushed at once:
// the agent's standard output is usually a pipe to the process that started it.
#pragma once

#include <cstdio>
#include <string_view>

#include "app/status/status.hpp"

namespace agent {

// `head` followed directly by `text`, without a line feed ("Error zip folder: " + error).
inline void Say(std::string_view head, std::string_view text = "") {
  std::fwrite(head.data(), 1, head.size(), stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// `head` and `text` joined by one space, then a line feed ("Search/discovery error: " + " " + …).
inline void SayLine(std::string_view head, std::string_view text) {
  Say(head, " ");
  Say(text, "\n");
}

// Says `head` and the error's message, then answers the error: a handler's way out.
inline std::unexpected<status::Error> Refuse(std::string_view head, const status::Error& error) {
  Say(head, error.message());
  return std::unexpected(error);
}

}  // namespace agent
