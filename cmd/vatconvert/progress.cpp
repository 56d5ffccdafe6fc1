/*
 * Shows layer counts either as a bar redrawn in place or as one line per 10 % step. The three
 * methods take the same mutex, and `shown_` tells Done and Abandon whether a bar is there to end
 * or erase.
 */
#include "cmd/vatconvert/progress.hpp"

#include <algorithm>
#include <string>

namespace vatconvert {

void Progress::Update(int64_t done, int64_t count) {
  std::lock_guard hold(mu_);
  const int percent = count > 0 ? int(std::clamp<int64_t>(done * 100 / count, 0, 100)) : 0;
  if (terminal_) {
    constexpr int kWidth = 30;
    // Both divisions round down: 50 of 120 layers is 41 %, which fills 12 of 30 cells.
    const int filled = percent * kWidth / 100;
    std::fprintf(out_, "\r\033[K[%s%s] %3d%%  layer %lld/%lld",
                 std::string(size_t(filled), '#').c_str(),
                 std::string(size_t(kWidth - filled), '.').c_str(), percent,
                 static_cast<long long>(done), static_cast<long long>(count));
    shown_ = true;
  } else if (percent / 10 > step_) {
    // From -1, the first call prints 0 %; after 31 %, 37 % prints nothing.
    step_ = percent / 10;
    std::fprintf(out_, "converting: %d%% (layer %lld of %lld)\n", step_ * 10,
                 static_cast<long long>(done), static_cast<long long>(count));
  }
  std::fflush(out_);
}

void Progress::Done() {
  std::lock_guard hold(mu_);
  if (terminal_ && shown_) std::fputs("\n", out_);
  shown_ = false;
  std::fflush(out_);
}

void Progress::Abandon() {
  std::lock_guard hold(mu_);
  if (terminal_ && shown_) std::fputs("\r\033[K", out_);
  shown_ = false;
  std::fflush(out_);
}

}  // namespace vatconvert
