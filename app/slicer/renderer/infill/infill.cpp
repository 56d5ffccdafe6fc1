#include "app/slicer/renderer/infill/infill.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/mlog/mlog.hpp"
#include "app/slicer/renderer/balance/balance.hpp"
#include "app/slicer/renderer/blackout/blackout.hpp"
#include "app/slicer/renderer/img/img.hpp"
#include "app/slicer/renderer/infill/layer.hpp"
#include "app/slicer/renderer/infill/handoff.hpp"
#include "app/slicer/renderer/infill/hollow.hpp"

namespace infill {

namespace {

std::string layerPath(const Settings& s, int64_t n) {
  return s.Dir + "/" + std::to_string(n) + ".png";
}

// WaitFor's limit (about 100 s), but a kill ends the wait: a killed renderer writes no more
// layers, and the job must not hang here for minutes. Once the renderer has ended, a missing file
// will not come either. Checks are 20 ms apart: the step follows the renderer closely.
bool waitFor(const std::string& path, const Infill& job, const std::atomic<bool>* stop = nullptr) {
  for (int i = 1; !job.Kill && !(stop && *stop); ++i) {
    const bool rendered = job.Rendered;  // read before the check: a file written before it counts
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return true;
    if (rendered) {
      mlog::Add("Infill", mlog::Error, "Layer not rendered", path);
      return false;
    }
    if (i >= 5000) {
      mlog::Add("Image", mlog::Error, "Break wait limit");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The layer with its content box when its file decodes to the screen size; nothing otherwise.
// The caller has waited for the file.
std::optional<Layer> readLayer(const Settings& s, int64_t n) {
  auto layer = ReadLayerBox(layerPath(s, n), s.PWidth, s.PHeight,
                            {s.BlankColor.R, s.BlankColor.G, s.BlankColor.B});
  if (!layer) {
    mlog::Add("Infill", mlog::Error, "Error reading layer", n, layer.error());
    return std::nullopt;
  }
  return std::move(*layer);
}

bool masked(const Settings& s) { return corrections::Masked(s.Corrections); }

// Whether saveLayer changes layer n beyond writing it again.
bool corrects(const Settings& s, int64_t n) { return corrections::Changes(s.Corrections, n); }

// Writes layer n as it stands, scaled by the mask when `withMask` (the background must be
// black); false (logged) when it cannot.
bool writeBox(const Settings& s, int64_t n, const Layer& layer, bool withMask = false) {
  // Only the box can differ from the background: the encoder writes the rest from the colour.
  const Box& b = layer.Content;
  png::View view({layer.Pix.data(), layer.Pix.size()}, s.PWidth, s.PHeight);
  view.Content = png::Box{b.X0, b.Y0, b.X1, b.Y1};
  view.Background = layer.Background;
  view.ContentOnly = true;
  if (withMask) view.Mask = *s.Corrections.Mask;
  auto saved = img::SaveToPngFile(layerPath(s, n), view);
  if (!saved) mlog::Add("Infill", mlog::Error, "Error saving layer", n, saved.error());
  return bool(saved);
}

// Writes one layer with the corrections the renderer leaves to this step.
void saveLayer(const Settings& s, int64_t n, const Layer& layer) {
  const auto& bg = layer.Background;
  // The mask scales colours: on a black background only the box can change.
  if (!corrections::ChangesWhole(s.Corrections, n) &&
      (!masked(s) || (bg[0] == 0 && bg[1] == 0 && bg[2] == 0))) {
    writeBox(s, n, layer, masked(s) && !layer.Masked);
    return;
  }
  img::Pixels pixels = layer.Full();
  corrections::Apply(s.Corrections, n, pixels, std::nullopt, {bg[0], bg[1], bg[2]}, layer.Masked);
  auto saved = img::SaveToPngFile(layerPath(s, n),
                                  png::View({pixels.data(), pixels.size()}, s.PWidth, s.PHeight));
  if (!saved) mlog::Add("Infill", mlog::Error, "Error saving layer", n, saved.error());
}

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
        if (!job_.Kill && waitFor(layerPath(s_, n), job_, &stop_)) {
          if (auto read = readLayer(s_, n)) l = std::make_unique<Layer>(std::move(*read));
        }
      } catch (const std::exception& e) {
        mlog::Add("Infill", mlog::Error, "Error reading layer", n, e.what());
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
        mlog::Add("Infill", mlog::Error, "Error saving layer", t.n, e.what());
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

}  // namespace

Gate EngineGate(std::shared_ptr<balance::Group> group) {
  return {[group] { group->Add(); }, [group] { group->Remove(); }};
}

bool MaskOnHandoff(const Settings& s) {
  const bool black = s.BlankColor.R == 0 && s.BlankColor.G == 0 && s.BlankColor.B == 0;
  const uint64_t screen =
      uint64_t(std::max<int64_t>(s.PWidth, 0)) * uint64_t(std::max<int64_t>(s.PHeight, 0)) * 4;
  const uint64_t kept = uint64_t(std::clamp<int64_t>(s.HatchingTopCap, 0, 1 << 20)) * screen;
  return masked(s) && black && kept <= s.KeepBytes;
}

Settings FromOptions(const format::Options& o, const std::string& dir) {
  return {.Dir = dir,
          .PWidth = o.PWidth,
          .PHeight = o.PHeight,
          .LayerCount = o.LayerCount,
          .Hatching = o.Hatching,
          .HatchingOuterWall = o.HatchingOuterWall,
          .HatchingWall = o.HatchingWall,
          .HatchingGap = o.HatchingGap,
          .HatchingTopCap = o.HatchingTopCap,
          .HatchingBottomCap = o.HatchingBottomCap,
          .FillColor = o.FillColor,
          .BlankColor = o.BlankColor,
          .Corrections = corrections::FromOptions(o)};
}

void updateCounter(std::span<uint8_t> counter, std::span<const uint8_t> layer, int64_t cap) {
  const uint8_t c = uint8_t(cap);
  const size_t n = std::min(counter.size(), layer.size() / 4);
  for (size_t i = 0; i < n; ++i) {
    if (layer[i * 4] != 0) {
      if (counter[i] != c) ++counter[i];
    } else {
      counter[i] = 0;
    }
  }
}

void hatchingLayer(std::span<const uint8_t> below, std::span<const uint8_t> above, int64_t topCap,
                   int64_t bottomCap, std::span<uint8_t> layer, std::span<const uint8_t> pattern,
                   int width, int height, int wall) {
  const size_t pixels = size_t(std::max(width, 0)) * size_t(std::max(height, 0));
  if (pattern.empty() || pixels == 0 || layer.size() != pixels * 4 ||
      pattern.size() != pixels * 4 || below.size() < pixels || above.size() < pixels)
    return;
  const Box all{0, 0, width, height};
  hatchBox(layer.data(), size_t(width) * 4, {layer.data(), size_t(width) * 4, 4}, all, width,
           height, wall, Hollowable(below, above, width, all, uint8_t(bottomCap), uint8_t(topCap)),
           pattern);
}

img::Pixels hexagonGenerate(int width, int height, format::RGBA fill, format::RGBA blank, int wall,
                            int space) {
  blackout::Image im = blackout::NewColor(width, height, {fill.R, fill.G, fill.B, fill.A},
                                          {blank.R, blank.G, blank.B, blank.A});
  if (space < 1) return std::move(im.Dest);
  const double a = space, s = 1.15 * a, w = wall;
  const int step = int(s) + int(0.5 * s);
  for (int x0 = 0; x0 <= width; x0 += step) {
    for (int y0 = 0; y0 < height; y0 += space) {
      const double x = x0, y = y0;
      im.Line(w, x + 0.25 * s, y, x + 0.75 * s, y);
      im.Line(w, x + 0.75 * s, y, x + s, y + 0.5 * a);
      im.Line(w, x + s, y + 0.5 * a, x + 1.5 * s, y + 0.5 * a);
      im.Line(w, x + s, y + 0.5 * a, x + 0.75 * s, y + a);
      im.Line(w, x + 0.75 * s, y + a, x + 0.25 * s, y + a);
      im.Line(w, x + 0.25 * s, y + a, x, y + 0.5 * a);
      im.Line(w, x, y + 0.5 * a, x + 0.25 * s, y);
    }
  }
  return std::move(im.Dest);
}

void Infill::Process(const Settings& s, const Gate& gate, Handoff* handoff) {
  try {
    process(s, gate, handoff);
  } catch (const std::exception& e) {
    mlog::Add("Infill", mlog::Error, "Hatching failed", e.what());
  }
  if (!handoff) return;
  // Layers handed over but not taken have no file: written with their corrections, not hollowed,
  // unless the job is killed.
  for (auto& [n, layer] : handoff->Close()) {
    if (Kill) break;
    try {
      saveLayer(s, n, layer);
    } catch (const std::exception& e) {
      mlog::Add("Infill", mlog::Error, "Error saving layer", n, e.what());
    }
  }
}

void Infill::process(const Settings& s, const Gate& gate, Handoff* handoff) {
  if (s.Hatching == 0) return;
  if (s.PWidth < 1 || s.PHeight < 1 || s.PWidth * s.PHeight > (int64_t(1) << 28)) {
    mlog::Add("Infill", mlog::Error, "Screen size out of range", s.PWidth, s.PHeight);
    return;
  }
  const int w = int(s.PWidth), h = int(s.PHeight);
  int64_t gap = s.HatchingGap;
  if (gap < 20) {
    mlog::Add("Infill", mlog::Warning, "Increase gap to 20 as minimum");
    gap = 20;
  }
  gap = std::min<int64_t>(gap, std::max(w, h));

  mlog::Add("Infill", mlog::Warning, "Generating infill structure");
  img::Pixels pattern;
  if (s.Hatching == 1) {
    pattern = hexagonGenerate(w, h, s.FillColor, s.BlankColor,
                              int(std::clamp<int64_t>(s.HatchingWall, 0, INT32_MAX)), int(gap));
  } else if (s.Hatching == 2) {
    pattern = std::move(
        blackout::NewColor(w, h, {s.FillColor.R, s.FillColor.G, s.FillColor.B, s.FillColor.A},
                           {s.BlankColor.R, s.BlankColor.G, s.BlankColor.B, s.BlankColor.A})
            .Dest);
  }
  mlog::Add("Infill", mlog::Warning, "Infill structure generated");

  const int64_t B = std::max<int64_t>(s.HatchingBottomCap, 0),
                T = std::max<int64_t>(s.HatchingTopCap, 0);
  Counter below(w, h, B), above(w, h, T);
  const int64_t last = s.LayerCount;
  const int wall = int(std::clamp<int64_t>(s.HatchingOuterWall, 0, INT32_MAX));
  // Layers handed over masked take the pattern masked (and then every layer comes so).
  const bool patternMasked = handoff && MaskOnHandoff(s);
  if (patternMasked)
    png::ScaleByMask(pattern.data(), s.Corrections.Mask->data(), pattern.data(),
                     std::min(pattern.size(), s.Corrections.Mask->size()) / 4 * 4);
  // Ends its writes on every way out.
  auto savers = std::make_unique<Savers>(s, gate, pattern, patternMasked, wall, handoff != nullptr);

  // Each layer is decoded (or handed over) once: taken as a layer above, it is kept until it is
  // the current one (T layers later), unless that would hold too much memory; then it is read
  // again from its file, which a handed-over layer first gets as rendered.
  std::map<int64_t, Layer> kept;
  std::set<int64_t> spilled;
  size_t keptBytes = 0;
  auto keep = [&](int64_t n, Layer l) {
    // A masked layer cannot be read back as drawn: MaskOnHandoff keeps them within the budget.
    if (keptBytes + l.Pix.size() > s.KeepBytes && !l.Masked) {
      if (handoff && writeBox(s, n, l)) spilled.insert(n);
      return;
    }
    keptBytes += l.Pix.size();
    kept.emplace(n, std::move(l));
  };
  auto take = [&](int64_t n) -> std::optional<Layer> {
    if (auto it = kept.find(n); it != kept.end()) {
      Layer l = std::move(it->second);
      keptBytes -= l.Pix.size();
      kept.erase(it);
      return l;
    }
    if (handoff && !spilled.contains(n)) return handoff->Take(n);
    return readLayer(s, n);
  };

  // Each layer waits for its files before it takes a gate slot, then reads and writes inside it.
  const std::function<bool()> killed = [this] { return Kill.load(); };
  auto ready = [&](int64_t n) {
    if (kept.contains(n) || spilled.contains(n)) return true;
    if (!handoff) return waitFor(layerPath(s, n), *this);
    if (handoff->Wait(n, killed)) return true;
    if (!Kill) mlog::Add("Infill", mlog::Error, "Layer not rendered", n);
    return false;
  };

  // Bottom caps: counted, and written with their corrections like every other layer.
  for (int64_t k = 1; k <= std::min(B, last) && !Kill; ++k) {
    if (!ready(k)) continue;
    savers->Admit();
    auto layer = take(k);
    if (!layer) {
      savers->Release();
      continue;
    }
    below.Update(*layer);
    if (!handoff && !corrects(s, k)) {
      savers->Release();
      continue;
    }
    savers->Start(k, std::move(*layer));
  }
  // Layers above the current one, in order: handed over, or read ahead from their files. With no
  // top cap the above counter stays 0 whatever the layers hold: nothing to read ahead.
  std::optional<ReadAhead> reader;
  if (!handoff) reader.emplace(s, *this, B + 2, T > 0 ? last : 0);
  auto ahead = [&](int64_t n) -> std::optional<Layer> {
    if (reader) return reader->Get(n);
    if (n > last || !ready(n)) return std::nullopt;
    return take(n);
  };
  for (int64_t k = B + 2; k <= std::min(B + T, last) && !Kill; ++k) {
    if (auto layer = ahead(k)) {
      above.Update(*layer);
      keep(k, std::move(*layer));
    }
  }

  for (int64_t i = B + 1; i <= last - T && !Kill; ++i) {
    const bool haveCurrent = ready(i);
    if (Kill) break;
    savers->Admit();
    std::optional<Layer> current;
    if (haveCurrent) current = take(i);
    if (current) {
      mlog::Add("Infill", mlog::Notice, "Hatching layer", i);
      below.Update(*current);
    }
    if (T > 0) {
      if (auto layer = ahead(i + T)) {
        above.Update(*layer);
        keep(i + T, std::move(*layer));
      }
    }
    if (!current) {
      savers->Release();
      continue;
    }
    // The wall-distance test and the write run on a saver thread; only the counters' verdict
    // for this layer has to be taken here, in order.
    std::vector<uint8_t> hollowable;
    if (!pattern.empty())
      hollowable =
          Hollowable(below.Plane(), above.Plane(), w, current->Content, uint8_t(B), uint8_t(T));
    savers->Start(i, std::move(*current), std::move(hollowable));
  }

  // Top caps: already read for the counters above, not hollowed, but corrected.
  for (int64_t k = std::max(B + 1, last - T + 1); k <= last && !Kill; ++k) {
    if (!ready(k)) continue;
    savers->Admit();
    auto layer = (handoff || corrects(s, k)) ? take(k) : std::nullopt;
    kept.erase(k);
    if (!layer) {
      savers->Release();
      continue;
    }
    savers->Start(k, std::move(*layer));
  }
  savers->Finish();
}

}  // namespace infill
