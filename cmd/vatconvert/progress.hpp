// Conversion progress on standard error: a bar redrawn in place on a terminal, a line per 10 %
// otherwise (logs, pipes, tests).
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>

namespace vatconvert {

class Progress {
 public:
  Progress(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}
  // Layer `done` of `count` written. Safe from any thread.
  void Update(int64_t done, int64_t count);
  // Ends the bar at 100 %; Abandon removes it (on failure).
  void Done();
  void Abandon();

 private:
  std::mutex mu_;
  std::FILE* out_;
  bool terminal_;
  bool shown_ = false;
  int step_ = -1;
};

}  // namespace vatconvert
