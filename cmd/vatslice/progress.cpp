/*
 * Turns layer counts into either a redrawn terminal bar or sparse plain lines, written to one
 * stream. Update stores the latest numbers and drawLocked paints from that stored state, so Line
 * can redraw the bar without being given them again. The public calls that write take mu_ first,
 * while drawLocked expects it to be held already.
 */
#include "cmd/vatslice/progress.hpp"

#include <algorithm>

namespace vatslice {

namespace {
constexpr int kWidth = 30;
}

std::string Progress::Bar(int percent, int64_t layer, int64_t count, const std::string& unit) {
  percent = std::clamp(percent, 0, 100);
  // Integer division rounds down, so 25 % fills 7 of the 30 cells and 99 % fills 29; the bar is
  // full only at 100 %.
  const int filled = percent * kWidth / 100;
  std::string bar =
      "[" + std::string(size_t(filled), '#') + std::string(size_t(kWidth - filled), '.') + "] ";
  char tail[64];
  std::snprintf(tail, sizeof tail, "%3d%%  %s %lld/%lld", percent, unit.c_str(),
                static_cast<long long>(layer), static_cast<long long>(count));
  return bar + tail;
}

void Progress::Update(int64_t layer, int64_t count) {
  std::lock_guard hold(mu_);
  const int64_t raw = count > 0 ? layer * 100 / count : 0;
  const int percent = int(std::clamp<int64_t>(raw, 0, 100));
  layer = std::clamp<int64_t>(layer, 0, std::max<int64_t>(count, 0));
  if (terminal_) {
    if (shown_ && percent == percent_ && layer == layer_ && count == count_) return;
    percent_ = percent;
    layer_ = layer;
    count_ = count;
    drawLocked();
    return;
  }
  percent_ = percent;
  const int step = percent / 10;
  // Layer 57 of 400 is 14 %, which is step 1 and prints as 10 %; later layers stay silent until
  // step 2. Because printedStep_ starts at -1, step 0 prints as well.
  if (count <= 0 || step <= printedStep_) return;
  printedStep_ = step;
  std::fprintf(out_, "%s: %d%% (%s %lld of %lld)\n", activity_.c_str(), step * 10, unit_.c_str(),
               static_cast<long long>(layer), static_cast<long long>(count));
  std::fflush(out_);
}

void Progress::drawLocked() {
  std::fprintf(out_, "\r\033[K%s", Bar(percent_, layer_, count_, unit_).c_str());
  std::fflush(out_);
  shown_ = true;
}

void Progress::Line(const std::string& line) {
  std::lock_guard hold(mu_);
  if (terminal_ && shown_) std::fputs("\r\033[K", out_);
  std::fputs(line.c_str(), out_);
  if (terminal_ && shown_) drawLocked();
  std::fflush(out_);
}

void Progress::Done() {
  std::lock_guard hold(mu_);
  if (terminal_) {
    percent_ = 100;
    layer_ = count_;
    drawLocked();
    std::fputs("\n", out_);
    // The finished bar stays on its own line, so a later Line must neither erase nor redraw it.
    shown_ = false;
  } else if (printedStep_ < 10) {
    printedStep_ = 10;
    std::fprintf(out_, "%s: 100%%\n", activity_.c_str());
  }
  std::fflush(out_);
}

void Progress::Abandon() {
  std::lock_guard hold(mu_);
  if (terminal_ && shown_) std::fputs("\r\033[K", out_);
  shown_ = false;
  std::fflush(out_);
}

}  // namespace vatslice
