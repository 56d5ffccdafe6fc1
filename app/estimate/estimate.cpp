/*
 * Estimates print time and resin from a profile and the layers' thicknesses. Normal and Bottom
 * turn the profile into Motion values, LayerSeconds prices one layer with them, and PrintSeconds
 * adds up the layers. Thicknesses supplies the list that PrintSeconds and ResinMl take, and
 * Duration formats a time for display.
 */
#include "app/estimate/estimate.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace estimate {

namespace {

// Zero and negative values both count as not set.
double orElse(double value, double fallback) { return value > 0 ? value : fallback; }

}  // namespace

Motion Normal(const profile::Struct& f) {
  Motion m;
  m.WaitBefore = std::max(0.0, double(f.WaitBeforePrint));
  m.Exposure = std::max(0.0, double(f.CureTime));
  m.WaitAfter = std::max(0.0, double(f.WaitAfterPrint));
  m.TopWait = std::max(0.0, double(f.TopWait));
  m.Lift = std::max(0.0, double(f.WaitHeight));
  // The result is above zero whatever the profile holds, which the divisions in LayerSeconds
  // depend on.
  m.LiftSpeed = m.RetractSpeed = orElse(double(f.ZStepWait), kDefaultSpeed);
  return m;
}

Motion Bottom(const profile::Struct& f) {
  const Motion n = Normal(f);
  Motion m;
  m.WaitBefore = orElse(double(f.SupportWaitBeforePrint), n.WaitBefore);
  m.Exposure = orElse(double(f.SupportCureTime), n.Exposure);
  m.WaitAfter = orElse(double(f.SupportWaitAfterPrint), n.WaitAfter);
  m.TopWait = orElse(double(f.SupportTopWait), n.TopWait);
  m.Lift = orElse(double(f.SupportWaitHeight), n.Lift);
  m.LiftSpeed = m.RetractSpeed = orElse(double(f.SlowSectionStepWait), n.LiftSpeed);
  return m;
}

double LayerSeconds(const Motion& m, double thickness) {
  const double t = std::max(0.0, thickness);
  // With Lift 5, thickness 0.05 and both speeds 60 mm/min, the way up takes 5 s and the way down
  // 4.95 s. A Lift below the thickness is raised to it, so the way down becomes 0 instead of
  // negative.
  const double lift = std::max(m.Lift, t);
  return m.WaitBefore + m.Exposure + m.WaitAfter + lift / m.LiftSpeed * 60 + m.TopWait +
         (lift - t) / m.RetractSpeed * 60;
}

double PrintSeconds(const profile::Struct& f, const std::vector<double>& thicknesses) {
  const Motion bottom = Bottom(f), normal = Normal(f);
  double total = 0;
  for (size_t i = 0; i < thicknesses.size(); ++i) {
    // Indices start at 0, so a SupportLayerNumber of 5 makes 0 to 4 bottom layers.
    const bool isBottom = int64_t(i) < f.SupportLayerNumber;
    total += LayerSeconds(isBottom ? bottom : normal, thicknesses[i]);
  }
  return total;
}

std::vector<double> Thicknesses(const std::vector<float>& dynamic, double nominal, int64_t count) {
  std::vector<double> out(size_t(std::max<int64_t>(count, 0)), nominal / 1000);
  if (dynamic.size() != out.size()) return out;
  double below = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    // The entries are heights from the bottom, so each layer is the difference to the one below:
    // 0.05, 0.10, 0.20 become 0.05, 0.05, 0.10.
    out[i] = double(dynamic[i]) - below;
    below = double(dynamic[i]);
  }
  return out;
}

double ResinMl(const plate::PlateStruct& p, const std::vector<double>& thicknesses) {
  if (p.FillAreas.empty() || p.FillAreas.size() != thicknesses.size()) {
    return double(p.TotalSolidArea);
  }
  double mm3 = 0;
  for (size_t i = 0; i < thicknesses.size(); ++i) {
    mm3 += double(p.FillAreas[i].TotalSolidArea) * thicknesses[i];
  }
  // 1000 mm³ are 1 ml: 200 layers of 1000 mm² at 0.05 mm make 10000 mm³, or 10 ml.
  return mm3 / 1000;
}

std::string Duration(double seconds) {
  // Rounding before the split keeps the parts consistent: 59.6 becomes 60 and prints "1 min 00 s",
  // not "60 s".
  const int64_t s = std::llround(std::max(0.0, seconds));
  char text[64];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lld h %02lld min %02lld s", (long long)(s / 3600),
                  (long long)(s / 60 % 60), (long long)(s % 60));
  } else if (s >= 60) {
    std::snprintf(text, sizeof text, "%lld min %02lld s", (long long)(s / 60), (long long)(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld s", (long long)s);
  }
  return text;
}

}  // namespace estimate
