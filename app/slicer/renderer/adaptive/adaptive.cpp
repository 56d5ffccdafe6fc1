/*
 * Turns a triangle table into a list of layer heights. The height range is sampled in fine steps,
 * and each sample is rated from the triangles cut there and at the sample before. Several passes
 * then set the use flags in one shared sample vector, so a later pass works around the boundaries
 * of the earlier ones. The order is steepest changes first, then accumulated change, then overlong
 * gaps, then whatever budget remains. The flagged samples finally become heights above the support
 * layers.
 */
#include "app/slicer/renderer/adaptive/adaptive.hpp"

#include <algorithm>
#include <cmath>

#include "app/mlog/mlog.hpp"
#include "app/setting/setting.hpp"

std::span<const jsonio::Field<adaptive::DynThck>> jsonio::Record<adaptive::DynThck>::Fields() {
  // Static storage keeps the returned span valid after the call.
  static constexpr Field<adaptive::DynThck> kFields[] = {
      Declare<&adaptive::DynThck::DynamicThickness>("DynamicThickness")};
  return kFields;
}

namespace adaptive {

namespace {

// Truncation toward zero; NaN and values beyond the int range (a division by zero) give 0 or
// the range's end instead of undefined behaviour.
int trunc(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<int>(v);
}

// Positions outside the samples count as used, so gaps are also kept from both ends.
bool used(const std::vector<adpLayer>& s, int i) { return i < 0 || i >= int(s.size()) || s[i].use; }

// tagForPrint with the direction of a retry fixed (+1 or -1; 0 for the first try), so a retry
// never walks back towards the side it left.
bool tag(std::vector<adpLayer>& s, int id, int min, int max, int dir) {
  if (id < 0 || id >= int(s.size()) || s[id].use) return false;
  int l = 0, r = 0;
  bool lEnd = false, rEnd = false;
  // Counts the free samples on each side up to the nearest boundary, looking at most max - 1 away.
  for (int i = 1; i < max; ++i) {
    if (!lEnd) used(s, id - i) ? void(lEnd = true) : void(++l);
    if (!rEnd) used(s, id + i) ? void(rEnd = true) : void(++r);
    if (l >= min && r >= min) {
      s[id].use = true;
      return true;
    }
  }
  // Shift only if both gaps could fit. With 0, 10 and 19 used, min 2 and max 8, id 11 has 0 free
  // on the left and 7 on the right, so it moves to 12 and then settles on 13.
  if (l + r >= 2 * min) {
    if (l < min && dir >= 0) return tag(s, id + 1, min, max, 1);
    if (r < min && dir <= 0) return tag(s, id - 1, min, max, -1);
  }
  return false;
}

}  // namespace

float CompareTrisDetails(const slice::Tris& t, float steps, float step,
                         const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  size_t ia = 0, ib = 0;
  double sum = 0;
  int64_t m = 0;
  // A merge of two lists that must be in ascending order; it finds the triangles cut at both
  // samples.
  while (ia < a.size() && ib < b.size()) {
    if (a[ia] == b[ib]) {
      const auto v = t.Tri(a[ia]);
      // Stays negative for a triangle without a usable rising edge, which keeps it out of m.
      double s = -1;
      if (v[0].Z != v[2].Z) {
        // Sideways run per height step: 10 across over 2 up with a step of 0.02 gives 10 / 100 =
        // 0.1. Vertical walls give 0.
        s = std::fabs(std::hypot(double(v[2].X) - v[0].X, double(v[2].Y) - v[0].Y) /
                      ((double(v[2].Z) - v[0].Z) / step));
      } else if (v[1].Z != v[2].Z) {
        s = std::fabs(std::hypot(double(v[2].X) - v[1].X, double(v[2].Y) - v[1].Y) /
                      ((double(v[2].Z) - v[1].Z) / step));
      }
      if (s >= 0) {
        sum += std::min(s, 5.0);
        ++m;
      }
      ++ia;
      ++ib;
    } else if (a[ia] < b[ib]) {
      ++ia;
    } else {
      ++ib;
    }
  }
  const int64_t T = int64_t(std::max(ia, ib));
  // An empty list on either side ends here, as for the first sample, which has no predecessor.
  if (T == 0) return 0;
  const float perStep = float(t.Len()) / steps;
  // Entries not counted in m weigh 5, the cap of a single slope. With T = 4, m = 2 and upright
  // shared faces, the first term is 90 * 10 / 4 = 225. The second adds a little for samples that
  // cut more triangles than the average step holds.
  return float(90 * (sum + 5 * double(std::max<int64_t>(T - m, 0))) / double(T)) +
         (float(T) / perStep) / 10;
}

std::vector<adpLayer> calculateRates(const slice::Tris& t, float step, float zMin, float zMax,
                                     float support) {
  std::vector<adpLayer> samples;
  const float steps = (zMax - zMin) / step;
  std::vector<uint32_t> prev, cur;
  uint32_t start = 0, end = 0;
  const uint32_t n = t.Len();
  float h = zMin + support;
  for (int i = 0; h <= zMax; ++i) {
    cur.clear();
    if (n > 0) {
      std::tie(start, end) = t.SameHeight(h, start, end);
      for (uint32_t id = start; id <= end && id < n; ++id) {
        // Half-open test: a triangle starting exactly at h is cut, one ending there is not. Ids
        // are added in ascending order, as the merge in CompareTrisDetails requires.
        if (t.GetVertex(id, 0).Z <= h && (t.GetVertex(id, 1).Z > h || t.GetVertex(id, 2).Z > h)) {
          cur.push_back(id);
        }
      }
    }
    // The id equals the index in the vector; chooseAdaptiveLayers relies on this after sorting its
    // copy.
    samples.push_back({i, CompareTrisDetails(t, steps, step, prev, cur), false});
    std::swap(prev, cur);
    const float next = h + step;
    if (!(next > h)) break;  // a step lost in rounding would never end
    h = next;
  }
  return samples;
}

bool tagForPrint(std::vector<adpLayer>& samples, int id, int min, int max) {
  return tag(samples, id, min, max, 0);
}

std::pair<int, float> chooseAdaptiveLayers(std::vector<adpLayer>& samples, int stepsBudget,
                                           int budgetPerStep, int minStepGap, int maxStepGap) {
  std::vector<adpLayer> sorted = samples;
  // Stable, so samples of equal rate keep their order from the bottom up.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const adpLayer& a, const adpLayer& b) { return a.rate > b.rate; });
  int budget = budgetPerStep, size = 0, placed = 0;
  float lastRate = 0;
  for (const adpLayer& s : sorted) {
    lastRate = s.rate;
    if (budget < 1) {
      // Each time the allowance runs out, the spacing below a sample widens by one and the next
      // allowance shrinks: 12 is followed by 6, 4 and 3.
      budget = budgetPerStep / (size + 2);
      ++size;
    }
    // Ask the original, since the flags in the sorted copy do not follow new placements.
    if (samples[s.id].use) continue;
    if (tagForPrint(samples, s.id, minStepGap, maxStepGap)) {
      ++placed;
      --budget;
    }
    bool near = false;
    // With id 50, size 2 and a minimum gap of 1, samples 49 to 47 must be free before a companion
    // is tried at 46.
    for (int k = s.id - 1; k >= s.id - size - minStepGap && k > 0; --k) near |= samples[k].use;
    if (!near &&
        tagForPrint(samples, s.id - size - minStepGap - 1, minStepGap + size, maxStepGap)) {
      ++placed;
      --budget;
    }
    if (placed > stepsBudget) break;
  }
  return {placed, lastRate};
}

int chooseCumulativeLayers(std::vector<adpLayer>& samples, int minStepGap, int maxStepGap,
                           float rateLimit) {
  float sum = 0;
  int count = 0, placed = 0;
  for (int i = 0; i < int(samples.size()); ++i) {
    if (samples[i].use) {
      sum = 0;
      count = 0;
      continue;
    }
    sum += samples[i].rate;
    ++count;
    // Slow change adds up until it earns a boundary in the middle of its run. With a limit of 10
    // and rates of 6 from sample 1, the sum reaches 24 at sample 4 and the boundary is tried at 2.
    if (sum > 2 * rateLimit) {
      if (tagForPrint(samples, i - count / 2, minStepGap, maxStepGap)) ++placed;
      sum = 0;
      count = 0;
    }
  }
  return placed;
}

int chooseBasicLayers(std::vector<adpLayer>& samples, int minStepGap, int maxStepGap) {
  int g = 0, placed = 0;
  for (int i = 0; i < int(samples.size()); ++i) {
    ++g;
    if (samples[i].use) {
      if (g > maxStepGap && tagForPrint(samples, i - g / 2, minStepGap, maxStepGap)) ++placed;
      g = 0;
    }
    // With a maximum of 4 and a boundary at 0, g reaches 8 at sample 8; the boundary is tried at 4
    // and g restarts at 4, the distance from there. A maximum of 0 would otherwise trigger on each
    // sample.
    if (g >= 2 * maxStepGap && maxStepGap > 0) {
      if (tagForPrint(samples, i - g / 2, minStepGap, maxStepGap)) ++placed;
      g = maxStepGap;
    }
  }
  return placed;
}

std::vector<float> layerHeights(const std::vector<adpLayer>& samples, float step,
                                int64_t supportLayers, float supportDepth) {
  std::vector<float> heights;
  for (int64_t k = 1; k <= supportLayers; ++k) heights.push_back(float(k) * supportDepth / 1000);
  const float support = float(supportLayers) * supportDepth / 1000;
  for (const adpLayer& s : samples) {
    // A sample stands for the top of its step, so sample 0 lies one step above the supports.
    if (s.use) heights.push_back(float(s.id + 1) * step + support);
  }
  return heights;
}

void AdaptiveSlicing(const slice::Tris& t, format::Options& o, const std::string& module) {
  // Cleared first, so the early returns below leave an empty list.
  o.DynamicThickness.clear();
  if (o.AdaptSlicing == 0) return;
  mlog::Add(module, mlog::Notice, "Adaptive slicing started");
  // The negated comparisons also catch NaN.
  if (!(o.AdaptSlicingMin > 0) || !std::isfinite(o.AdaptSlicingMin)) o.AdaptSlicingMin = 20;
  if (!(o.AdaptSlicingMax >= o.AdaptSlicingMin) || !std::isfinite(o.AdaptSlicingMax)) {
    o.AdaptSlicingMax = 2 * o.AdaptSlicingMin;
  }
  if (!o.Boundary) {
    mlog::Add(module, mlog::Error, "Adaptive slicing needs the model's bounding box");
    return;
  }
  const float f = o.AdaptSlicingMin, e = o.AdaptSlicingMax;
  const float zMin = o.SliceFromZero ? 0.f : o.Boundary->Zmin;
  const float zMax = o.Boundary->Zmax;
  const float step = f / 2000;
  const float support = float(o.SupportLayerNumber) * o.SupportDepth / 1000;
  std::vector<adpLayer> samples = calculateRates(t, step, zMin, zMax, support);
  if (samples.empty()) return;
  // Fixing both ends first gives the later passes closed gaps to divide.
  samples.front().use = true;
  samples.back().use = true;

  const float H = zMax - zMin;
  // For H = 2 mm with heights of 20 and 40 µm, B = 2 / 0.024 = 83 and D = 0.3 * (83 - 50) = 9. The
  // step is 0.01 mm, so P = 9 and M = 4.
  const int B = trunc(H / ((f + e) / 2500));
  const int D = trunc(0.3f * float(B - trunc(H / (e / 1000))));
  // With equal smallest and largest heights the range of heights spans no step: the whole
  // dynamic budget then goes to one step instead of dividing by zero.
  const int P = e == f ? D : trunc(float(D) / ((e - f) / 2000 / step));
  const int M = trunc(e / 1000 / step);

  // The rate at which this pass stopped becomes the threshold for the cumulative pass.
  const auto [placedFirst, lastRate] = chooseAdaptiveLayers(samples, D, P, 1, M);
  const int placedCumulative = chooseCumulativeLayers(samples, 1, M, lastRate);
  const int placedBasic = chooseBasicLayers(samples, 1, M);
  const int placedSecond =
      chooseAdaptiveLayers(samples, B - placedFirst - placedCumulative - placedBasic, P, 1, M)
          .first;
  o.DynamicThickness = layerHeights(samples, step, o.SupportLayerNumber, o.SupportDepth);
  mlog::Add(module, mlog::Notice, "Adaptive slicing statistics:", placedFirst + placedSecond, "+",
            placedCumulative, "+", placedBasic, B, "/", o.DynamicThickness.size());
  if (!o.AdaptExport.empty()) {
    setting::Save(o.AdaptExport + "/dynamicthickness.json", DynThck{o.DynamicThickness});
  }
}

}  // namespace adaptive
