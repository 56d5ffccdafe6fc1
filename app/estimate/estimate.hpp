// Print time and resin estimates of a sliced plate.
//
// A layer's time is the sum of its waits, its exposure and the moves of the build plate: after
// the wait before exposure (WaitBeforePrint), the exposure (CureTime) and the wait after it
// (WaitAfterPrint), the plate lifts WaitHeight mm at ZStepWait mm/min, waits TopWait s at the
// top and comes back down WaitHeight − t mm at the same speed, t being the next layer's
// thickness. Bottom layers (the first SupportLayerNumber) use the Support… values and
// SlowSectionStepWait instead, each falling back to the normal layer's value when 0. A speed of
// 0 counts as kDefaultSpeed; a lift lower than the layer moves the layer's thickness.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/profile/profile.hpp"
#include "app/slicer/plate/plate.hpp"

namespace estimate {

constexpr double kDefaultSpeed = 60;  // mm/min, when the profile gives none

// How one kind of layer is printed; times in s, heights in mm, speeds in mm/min.
struct Motion {
  double WaitBefore = 0, Exposure = 0, WaitAfter = 0, TopWait = 0;
  double Lift = 0, LiftSpeed = kDefaultSpeed, RetractSpeed = kDefaultSpeed;
};

Motion Bottom(const profile::Struct& f);
Motion Normal(const profile::Struct& f);

// Seconds for one layer of `thickness` mm printed with `m`.
double LayerSeconds(const Motion& m, double thickness);

// Seconds for the whole print: layer n (from 1) is `thicknesses[n − 1]` mm thick.
double PrintSeconds(const profile::Struct& f, const std::vector<double>& thicknesses);

// The thickness of each of `count` layers in mm: from the tops in `dynamic` (mm, one a layer)
// when it has an entry for every layer, else `nominal` µm each.
std::vector<double> Thicknesses(const std::vector<float>& dynamic, double nominal, int64_t count);

// The resin the plate's layers hold, ml: each layer's lit area (info.json's TotalSolidArea, mm²)
// times its own thickness; the plate's TotalSolidArea when the areas are unknown.
double ResinMl(const plate::PlateStruct& p, const std::vector<double>& thicknesses);

// "1 h 02 min 05 s", "12 min 30 s", "45 s" (rounded to the second).
std::string Duration(double seconds);

}  // namespace estimate
