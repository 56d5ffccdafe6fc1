// The slice job driver: builds a job's Options from a printer host's machine configuration,
// profile and plate record, and (with the render engine) runs the job into a plate directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "app/machine/machine.hpp"
#include "app/profile/profile.hpp"
#include "app/slicer/format/format.hpp"
#include "app/slicer/plate/plate.hpp"

namespace slicer {

// Maps the profile's fill colour for a machine; the agent passes one that returns its input.
using ColorCallback = std::function<profile::RGBA(const machine::Configuration&, profile::RGBA)>;

// The options builder: resolutions from calcRes, colours, the mask from maskData(outputPath),
// the machine's screen and corrections, the profile's exposure settings, the plate's placement
// and multi-cure count, pixel sizes in mm and the pixel offsets of the plate's box. Fields not
// named stay zero or empty. Logs what calcRes logs.
format::Options Options(const machine::Configuration& m, const std::string& outputPath,
                        plate::PlateStruct p, profile::Struct f, int64_t startLayer,
                        const ColorCallback& cb);

// (XRes, YRes, Thickness) in µm: the plate's overrides, else the profile's or machine's
// resolutions scaled down by the profile's percentages. A zero thickness becomes 100 and a zero
// XRes makes both 100 (each logged, module "Slicer", Error); the result is logged as a Warning.
std::tuple<double, double, double> calcRes(const machine::Configuration& m,
                                           const profile::Struct& f, const plate::PlateStruct& p);

// The mask pixels for a job: none when ignoreMask is set or effect is exactly 100, else the mask
// loader's pixels for `directory` (its "mask.png", else "public/plates/mask.png") brightened by
// effect %.
std::vector<uint8_t> maskData(const std::string& directory, uint8_t ignoreMask, float effect);

}  // namespace slicer
