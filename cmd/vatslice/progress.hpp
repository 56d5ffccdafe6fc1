// Slicing progress on standard error: a bar redrawn in place on a terminal, plain percentage
// lines otherwise (logs, pipes, tests). Log lines echoed while the bar shows are printed above it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace vatslice {

class Progress {
 public:
  // `out` is written only through this object while it lives; `terminal` picks the bar.
  // `activity` starts the plain lines ("slicing: 40% (layer 160 of 400)"), `unit` names what
  // is counted ("layer"; "KiB" for an upload).
  Progress(std::FILE* out, bool terminal, std::string activity = "slicing",
           std::string unit = "layer")
      : out_(out), terminal_(terminal), activity_(std::move(activity)), unit_(std::move(unit)) {}

  // Shows layer `layer` of `count` entering rendering. Percent is clamped to 0 … 100; plain
  // output prints one line per 10 % step reached. Safe from any thread.
  void Update(int64_t layer, int64_t count);

  // Prints `line` (ending in a line feed) without breaking the bar. Safe from any thread.
  void Line(const std::string& line);

  // Ends the bar at 100 % (plain output: the "100%" line when it was not printed yet).
  void Done();

  // Removes the bar without completing it (on failure).
  void Abandon();

  // The bar as drawn on a terminal, e.g. "[#####...............]  25%  layer 50/200".
  static std::string Bar(int percent, int64_t layer, int64_t count,
                         const std::string& unit = "layer");

 private:
  void drawLocked();

  std::mutex mu_;
  std::FILE* out_;
  bool terminal_;
  std::string activity_, unit_;
  bool shown_ = false;
  int percent_ = -1;
  int printedStep_ = -1;  // last 10 % step printed in plain mode
  int64_t layer_ = 0, count_ = 0;
};

}  // namespace vatslice
