// The hollowing step's workers, private to the package: reading layers back (ahead of the loop
// that takes them in order) and writing them with their corrections on a few kept threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/mlog/mlog.hpp"
#include "app/slicer/renderer/infill/hollow.hpp"
#include "app/slicer/renderer/infill/infill.hpp"
#include "app/slicer/renderer/infill/layer.hpp"
#include "app/syserror/syserror.hpp"

namespace infill {

// Layer n's file.
std::string layerPath(const Settings& s, int64_t n);

// Waits until the file at `path` exists: true then. False on a kill or `stop`, once the renderer
// has ended without writing it, or after about 100 s (logged). Checks are 20 ms apart.
bool waitFor(const std::string& path, const Infill& job, const std::atomic<bool>* stop = nullptr);

// The layer with its content box when its file decodes to the screen size; nothing otherwise
// (logged). The caller has waited for the file.
std::optional<Layer> readLayer(const Settings& s, int64_t n);

// There is a mask.
bool masked(const Settings& s);

// Whether saveLayer changes layer n beyond writing it again.
bool corrects(const Settings& s, int64_t n);

// Writes layer n as it stands, scaled by the mask when `withMask` (the background must be
// black); false (logged) when it cannot.
bool writeBox(const Settings& s, int64_t n, const Layer& layer, bool withMask = false);

// Writes one layer with the corrections the renderer leaves to this step (logged on failure).
void saveLayer(const Settings& s, int64_t n, const Layer& layer);

// Reads layers from .. to ahead of the loop that takes them in order, on two threads kept for
// the step (their buffers stay warm), alternating layers, at most a few layers ahead: decoding is
// most of the step's work and needs no counter, so it overlaps with hollowing and writing and,
// once the renderer is done, uses both processors.
class ReadAhead {
 public:
  ReadAhead(const Settings& s, const Infill& job, int64_t from, int64_t to)
      : s_(s), job_(job), to_(to), wanted_(from) {
    for (int64_t k = 0; k < kThreads && from + k <= to; ++k)
      threads_.emplace_back([this, first = from + k] { run(first); });
  }
  ~ReadAhead() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Layer n; later calls ask for later layers. Nothing when it could not be read (or on a kill).
  std::optional<Layer> Get(int64_t n) {
    if (n > to_) return std::nullopt;
    std::unique_lock lock(mu_);
    wanted_ = n;
    ready_.erase(ready_.begin(), ready_.lower_bound(n));  // layers the loop skipped
    cv_.notify_all();
    cv_.wait(lock, [&] { return ready_.contains(n); });
    std::unique_ptr<Layer> l = std::move(ready_[n]);
    ready_.erase(n);
    wanted_ = n + 1;
    cv_.notify_all();
    if (!l) return std::nullopt;
    return std::move(*l);
  }

 private:
  static constexpr int64_t kThreads = 2, kAhead = 3;

  void run(int64_t first) {
    for (int64_t n = first; n <= to_; n += kThreads) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || n < wanted_ + kAhead; });
        if (stop_) return;
      }
      std::unique_ptr<Layer> l;
      try {
        if (!job_.Killed() && waitFor(layerPath(s_, n), job_, &stop_)) {
          if (auto read = readLayer(s_, n)) l = std::make_unique<Layer>(std::move(*read));
        }
      } catch (const std::exception& e) {
        mlog::Add("Infill", mlog::Error, "Error reading layer", n, syserror::Describe(e));
      }
      std::lock_guard lock(mu_);
      if (n >= wanted_) ready_[n] = std::move(l);
      cv_.notify_all();
    }
  }

  const Settings& s_;
  const Infill& job_;
  const int64_t to_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
  int64_t wanted_;
  std::map<int64_t, std::unique_ptr<Layer>> ready_;
  std::vector<std::thread> threads_;
};

// Save tasks of one Process call, each holding a gate slot from Admit to its end; bounded so
// that a gate that admits everything still cannot pile up unwritten layers. They run on a few
// threads kept for the whole step: a thread per layer would start each write with cold memory
// (a page fault per 4 KiB of its buffers).
class Savers {
 public:
  // `pattern` (the whole screen, scaled by the mask when `patternMasked`: for Masked layers)
  // must outlive the object; `wall` is the outer wall. With `writeAll`, layers are written even
  // when unchanged: they have no file yet.
  Savers(const Settings& s, const Gate& gate, std::span<const uint8_t> pattern, bool patternMasked,
         int wall, bool writeAll)
      : s_(s),
        gate_(gate),
        pattern_(pattern),
        patternMasked_(patternMasked),
        wall_(wall),
        writeAll_(writeAll),
        limit_(int(std::max(1u, std::thread::hardware_concurrency())) + 1) {}
  // Left by a fault: admissions never started are given back, started writes end.
  ~Savers() {
    while (held_ > 0) Release();
    Finish();
  }

  void Admit() {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return pending_ < limit_; });
      ++pending_;
      ++held_;
    }
    if (gate_.Add) gate_.Add();
  }
  // Gives back an admission that will not be saved.
  void Release() {
    {
      std::lock_guard lock(mu_);
      --held_;
    }
    done();
  }
  // Writes layer n on a saver thread, hollowed first when `hollowable` is not empty; takes over
  // an admission.
  void Start(int64_t n, Layer layer, std::vector<uint8_t> hollowable = {}) {
    std::lock_guard lock(mu_);
    --held_;
    queue_.push_back({n, std::move(layer), std::move(hollowable)});
    if (threads_.size() < size_t(limit_) && idle_ == 0) threads_.emplace_back([this] { run(); });
    cv_.notify_all();
  }
  // Returns when every started write has ended; the threads end.
  void Finish() {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return pending_ == 0; });
      stop_ = true;
      cv_.notify_all();
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      Task t = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        size_t hatched = 0;
        if (!t.hollowable.empty()) {
          Layer& l = t.layer;
          // A masked layer takes the pattern as masked.
          if (l.Masked != patternMasked_) throw std::logic_error("layer and pattern masked apart");
          hatched = hatchBox(l.Pix.data(), size_t(l.Content.Width()) * 4, l.Reds(), l.Content,
                             int(s_.PWidth), int(s_.PHeight), wall_, t.hollowable, pattern_);
        }
        // Unchanged and uncorrected, the rendered file is already what would be written.
        if (hatched > 0 || writeAll_ || corrects(s_, t.n)) saveLayer(s_, t.n, t.layer);
      } catch (const std::exception& e) {
        mlog::Add("Infill", mlog::Error, "Error saving layer", t.n, syserror::Describe(e));
      }
      t = Task{};  // the buffers go back before the slot does
      done();
      lock.lock();
    }
  }
  void done() {
    if (gate_.Remove) gate_.Remove();
    std::lock_guard lock(mu_);
    --pending_;
    cv_.notify_all();
  }

  struct Task {
    int64_t n = 0;
    Layer layer;
    std::vector<uint8_t> hollowable;
  };

  const Settings& s_;
  const Gate& gate_;
  const std::span<const uint8_t> pattern_;
  const bool patternMasked_;
  const int wall_;
  const bool writeAll_;
  const int limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0, held_ = 0, idle_ = 0;
  bool stop_ = false;
  std::deque<Task> queue_;
  std::vector<std::thread> threads_;
};

}  // namespace infill
