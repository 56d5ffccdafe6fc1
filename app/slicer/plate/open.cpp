/*
 * Opens a plate directory by loading its three records in turn, ending at the first failure with
 * that file and the loader's error.
 */
#include "app/setting/setting.hpp"
#include "app/slicer/plate/plate.hpp"

namespace plate {

std::expected<Directory, OpenFault> Open(const std::string& dir) {
  Directory d;
  // Not a saved field, so loading plate.json leaves it in place.
  d.plate.CustomDir = dir;
  if (auto r = setting::Load(dir + "/plate.json", d.plate); !r) {
    return std::unexpected(OpenFault{OpenFault::File::Plate, r.error()});
  }
  if (auto r = setting::Load(dir + "/profile.json", d.profile); !r) {
    return std::unexpected(OpenFault{OpenFault::File::Profile, r.error()});
  }
  if (auto r = format::LoadWithoutMask(dir + "/options.json", d.options); !r) {
    return std::unexpected(OpenFault{OpenFault::File::Options, r.error()});
  }
  return d;
}

}  // namespace plate
