// The built-in printer host data: a 3840 x 2400 screen at 35 µm, three resin profiles and an
// all-white exposure mask, in the host's own JSON form. The simulated host serves them when its
// data directory does not override them; the command-line slicer uses them when given no files.
#pragma once

#include <string>
#include <string_view>

namespace defaults {

// The machine configuration document, in the host's own form (every field, in order).
extern const std::string_view kMachineJSON;
// The profile list document: profiles 1 (50 µm, 8 s), 2 (25 µm, 12 s) and 3 (adaptive, 50 µm).
extern const std::string_view kProfilesJSON;

// A PNG of the screen's size, every pixel white (a mask that dims nothing).
const std::string& DefaultMaskPNG();

}  // namespace defaults
