#include "app/slicer/renderer/infill/infill.hpp"

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "app/mlog/mlog.hpp"
#include "app/png/mask.hpp"
#include "app/slicer/renderer/blackout/blackout.hpp"
#include "app/slicer/renderer/infill/hollow.hpp"
#include "app/slicer/renderer/infill/workers.hpp"
#include "app/syserror/syserror.hpp"

namespace infill {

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

namespace {

// The pattern the step hollows with: a honeycomb (Hatching 1), all blank (2) or none.
img::Pixels patternOf(const Settings& s, int w, int h) {
  int64_t gap = s.HatchingGap;
  if (gap < 20) {
    mlog::Add("Infill", mlog::Warning, "Increase gap to 20 as minimum");
    gap = 20;
  }
  gap = std::min<int64_t>(gap, std::max(w, h));
  mlog::Add("Infill", mlog::Warning, "Generating infill structure");
  img::Pixels pattern;
  const format::RGBA& f = s.FillColor;
  const format::RGBA& b = s.BlankColor;
  if (s.Hatching == 1) {
    pattern = hexagonGenerate(w, h, f, b, int(std::clamp<int64_t>(s.HatchingWall, 0, INT32_MAX)),
                              int(gap));
  } else if (s.Hatching == 2) {
    pattern = std::move(blackout::NewColor(w, h, {f.R, f.G, f.B, f.A}, {b.R, b.G, b.B, b.A}).Dest);
  }
  mlog::Add("Infill", mlog::Warning, "Infill structure generated");
  return pattern;
}

// One run of the step, in its phases: the bottom caps (counted and corrected), the layers above
// the first hollowed one (counted ahead), the hollowed layers, the top caps (corrected). It owns
// the hand-off state: each layer is decoded (or handed over) once; taken as a layer above, it is
// kept until it is the current one (T layers later), unless that would hold too much memory;
// then it is read again from its file, which a handed-over layer first gets as rendered.
class Step {
 public:
  Step(const Infill& job, const Settings& s, const Gate& gate, Handoff* handoff)
      : job_(job),
        s_(s),
        handoff_(handoff),
        w_(int(s.PWidth)),
        h_(int(s.PHeight)),
        B_(std::max<int64_t>(s.HatchingBottomCap, 0)),
        T_(std::max<int64_t>(s.HatchingTopCap, 0)),
        last_(s.LayerCount),
        below_(w_, h_, B_),
        above_(w_, h_, T_),
        pattern_(patternOf(s, w_, h_)),
        // Layers handed over masked take the pattern masked (and then every layer comes so).
        patternMasked_(handoff && MaskOnHandoff(s)) {
    if (patternMasked_) {
      const std::vector<uint8_t>& mask = *s.Corrections.Mask;
      png::ScaleByMask(pattern_.data(), mask.data(), pattern_.data(),
                       std::min(pattern_.size(), mask.size()) / 4 * 4);
    }
    savers_ = std::make_unique<Savers>(s, gate, pattern_, patternMasked_,
                                       int(std::clamp<int64_t>(s.HatchingOuterWall, 0, INT32_MAX)),
                                       handoff != nullptr);
  }

  void Run() {
    bottomCaps();
    countAhead();
    hollowed();
    topCaps();
    savers_->Finish();
  }

 private:
  bool killed() const { return job_.Killed(); }

  // Bottom caps: counted, and written with their corrections like every other layer.
  void bottomCaps() {
    for (int64_t k = 1; k <= std::min(B_, last_) && !killed(); ++k) {
      if (!ready(k)) continue;
      auto layer = admitted([&] { return take(k); });
      if (!layer) continue;
      below_.Update(*layer);
      if (!handoff_ && !corrects(s_, k)) {
        savers_->Release();
        continue;
      }
      savers_->Start(k, std::move(*layer));
    }
  }

  // Layers above the first hollowed one, in order: handed over, or read ahead from their files.
  // With no top cap the above counter stays 0 whatever the layers hold: nothing to read ahead.
  void countAhead() {
    if (!handoff_) reader_.emplace(s_, job_, B_ + 2, T_ > 0 ? last_ : 0);
    for (int64_t k = B_ + 2; k <= std::min(B_ + T_, last_) && !killed(); ++k) keepAbove(k);
  }

  void hollowed() {
    for (int64_t i = B_ + 1; i <= last_ - T_ && !killed(); ++i) {
      const bool haveCurrent = ready(i);
      if (killed()) break;
      savers_->Admit();
      std::optional<Layer> current;
      if (haveCurrent) current = take(i);
      if (current) {
        mlog::Add("Infill", mlog::Notice, "Hatching layer", i);
        below_.Update(*current);
      }
      if (T_ > 0) keepAbove(i + T_);
      if (!current) {
        savers_->Release();
        continue;
      }
      // The wall-distance test and the write run on a saver thread; only the counters' verdict
      // for this layer has to be taken here, in order.
      std::vector<uint8_t> hollowable;
      if (!pattern_.empty())
        hollowable = Hollowable(below_.Plane(), above_.Plane(), w_, current->Content, uint8_t(B_),
                                uint8_t(T_));
      savers_->Start(i, std::move(*current), std::move(hollowable));
    }
  }

  // Top caps: already read for the counters above, not hollowed, but corrected.
  void topCaps() {
    for (int64_t k = std::max(B_ + 1, last_ - T_ + 1); k <= last_ && !killed(); ++k) {
      if (!ready(k)) continue;
      const bool write = handoff_ || corrects(s_, k);
      auto layer = admitted([&] { return write ? take(k) : std::nullopt; });
      kept_.erase(k);
      if (layer) savers_->Start(k, std::move(*layer));
    }
  }

  // Takes a gate slot, then the layer from `get`; gives the slot back when there is none.
  template <typename Get>
  std::optional<Layer> admitted(Get&& get) {
    savers_->Admit();
    std::optional<Layer> layer = get();
    if (!layer) savers_->Release();
    return layer;
  }

  // Layer n's files exist (or it is kept, or handed over); false on a kill or when it never came.
  bool ready(int64_t n) {
    if (kept_.contains(n) || spilled_.contains(n)) return true;
    if (!handoff_) return waitFor(layerPath(s_, n), job_);
    if (handoff_->Wait(n, [this] { return killed(); })) return true;
    if (!killed()) mlog::Add("Infill", mlog::Error, "Layer not rendered", n);
    return false;
  }

  std::optional<Layer> take(int64_t n) {
    if (auto it = kept_.find(n); it != kept_.end()) {
      Layer l = std::move(it->second);
      keptBytes_ -= l.Pix.size();
      kept_.erase(it);
      return l;
    }
    if (handoff_ && !spilled_.contains(n)) return handoff_->Take(n);
    return readLayer(s_, n);
  }

  // Layer n, above the current one, counted and kept for its turn.
  void keepAbove(int64_t n) {
    std::optional<Layer> l;
    if (reader_) {
      l = reader_->Get(n);
    } else if (n <= last_ && ready(n)) {
      l = take(n);
    }
    if (!l) return;
    above_.Update(*l);
    // A masked layer cannot be read back as drawn: MaskOnHandoff keeps them within the budget.
    if (keptBytes_ + l->Pix.size() > s_.KeepBytes && !l->Masked) {
      if (handoff_ && writeBox(s_, n, *l)) spilled_.insert(n);
      return;
    }
    keptBytes_ += l->Pix.size();
    kept_.emplace(n, std::move(*l));
  }

  const Infill& job_;
  const Settings& s_;
  Handoff* const handoff_;
  const int w_, h_;
  const int64_t B_, T_, last_;
  Counter below_, above_;
  img::Pixels pattern_;
  const bool patternMasked_;
  std::map<int64_t, Layer> kept_;
  std::set<int64_t> spilled_;
  size_t keptBytes_ = 0;
  std::optional<ReadAhead> reader_;
  std::unique_ptr<Savers> savers_;  // last: its end waits for the writes it started
};

}  // namespace

void Infill::Process(const Settings& s, const Gate& gate, Handoff* handoff) {
  try {
    if (s.Hatching == 0) {
      // Nothing to hollow.
    } else if (s.PWidth < 1 || s.PHeight < 1 || s.PWidth * s.PHeight > (int64_t(1) << 28)) {
      mlog::Add("Infill", mlog::Error, "Screen size out of range", s.PWidth, s.PHeight);
    } else {
      Step(*this, s, gate, handoff).Run();
    }
  } catch (const std::exception& e) {
    mlog::Add("Infill", mlog::Error, "Hatching failed", syserror::Describe(e));
  }
  if (!handoff) return;
  // Layers handed over but not taken have no file: written with their corrections, not hollowed,
  // unless the job is killed.
  for (auto& [n, layer] : handoff->Close()) {
    if (Killed()) break;
    try {
      saveLayer(s, n, layer);
    } catch (const std::exception& e) {
      mlog::Add("Infill", mlog::Error, "Error saving layer", n, syserror::Describe(e));
    }
  }
}

}  // namespace infill
