// Adaptive layer heights: samples the model at half the smallest layer height, rates each sample
// by how much the surface changes there, and places layer boundaries densely where it changes
// fast and sparsely elsewhere, within a layer budget. The result is the job's DynamicThickness.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/slicer/format/format.hpp"
#include "app/slicer/slice/slice.hpp"

namespace adaptive {

// One height step.
struct adpLayer {
  int id = 0;
  float rate = 0;
  bool use = false;  // a layer boundary is placed here
};

// The export record written to "dynamicthickness.json".
struct DynThck {
  std::vector<float> DynamicThickness;
};

// Fills options.DynamicThickness (heights in mm above the base, increasing) from the sorted
// table when AdaptSlicing is on, else empties it. Defaults AdaptSlicingMin to 20 µm (also when
// it is negative or not a number) and AdaptSlicingMax to twice the minimum when below it. Writes
// AdaptExport/dynamicthickness.json when AdaptExport is set. Logs under `module`.
void AdaptiveSlicing(const slice::Tris& t, format::Options& options, const std::string& module);

// The samples at heights zMin + support, + step, … up to zMax, rated against the previous one.
std::vector<adpLayer> calculateRates(const slice::Tris& t, float step, float zMin, float zMax,
                                     float support);
// Rate of a sample from the sorted triangle lists cut at the previous (a) and this (b) sample.
float CompareTrisDetails(const slice::Tris& t, float steps, float step,
                         const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);
bool tagForPrint(std::vector<adpLayer>& samples, int id, int min, int max);
std::pair<int, float> chooseAdaptiveLayers(std::vector<adpLayer>& samples, int stepsBudget,
                                           int budgetPerStep, int minStepGap, int maxStepGap);
int chooseCumulativeLayers(std::vector<adpLayer>& samples, int minStepGap, int maxStepGap,
                           float rateLimit);
int chooseBasicLayers(std::vector<adpLayer>& samples, int minStepGap, int maxStepGap);
std::vector<float> layerHeights(const std::vector<adpLayer>& samples, float step,
                                int64_t supportLayers, float supportDepth);

}  // namespace adaptive

template <>
struct jsonio::Record<adaptive::DynThck> {
  static std::span<const jsonio::Field<adaptive::DynThck>> Fields();
};
