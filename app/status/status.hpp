// The error channel of the agent: operations return Result<T> (std::expected) beside their value,
// and no exception crosses a package boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace status {

// An error is its message text; callers print or log it, never parse it.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// Shorthand for `return std::unexpected(Error(text))`.
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}

}  // namespace status

// Evaluates a Result-returning expression and returns its error from the enclosing function.
#define STATUS_RETURN_IF_ERROR(expr)                             \
  do {                                                           \
    if (auto status_result_ = (expr); !status_result_) {         \
      return std::unexpected(std::move(status_result_).error()); \
    }                                                            \
  } while (false)
