/*
 * Maps target names to entry functions for callers that walk all targets; several image names
 * share one entry, so each format keeps its own input directory.
 */
#include "fuzz/fuzz.hpp"

namespace fuzz {

std::span<const Target> Targets() {
  // Static, because the returned span refers to this array after the call.
  static constexpr Target kTargets[] = {
      {"stl", Stl},         {"png", Png},           {"jpeg", Image},      {"gif", Image},
      {"bmp", Image},       {"tiff", Image},        {"unzip", Unzip},     {"machine", Machine},
      {"profile", Profile}, {"plate", Plate},       {"options", Options}, {"settings", Settings},
      {"dns", Dns},         {"ssdp", Ssdp},         {"form", Form},       {"obj", Obj},
      {"svg", Svg},         {"slc", Slc},           {"nslice", Nslice},   {"poly", PolyStream},
      {"chitu", Chitu},     {"anycubic", Anycubic}, {"longer", Longer},   {"pngzip", Pngzip},
  };
  return kTargets;
}

}  // namespace fuzz
