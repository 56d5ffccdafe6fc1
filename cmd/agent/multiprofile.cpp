#include "cmd/agent/multiprofile.hpp"

#include <charconv>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "app/plate/plate.hpp"
#include "app/setting/setting.hpp"
#include "app/slicer/advanced/advanced.hpp"
#include "app/slicer/format/format.hpp"
#include "cmd/agent/archive.hpp"
#include "cmd/agent/host.hpp"
#include "cmd/agent/jobs.hpp"
#include "cmd/agent/say.hpp"

namespace agent {

namespace {

// A decimal integer with an optional sign, or 0 when the whole text is not one.
int64_t IntOrZero(const std::string& text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  int64_t value = 0;
  auto [stop, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || stop != end) return 0;
  return value;
}

// Removes the directories it was given when the request ends, whichever way it ends.
class Directories {
 public:
  Directories() = default;
  Directories(const Directories&) = delete;
  Directories& operator=(const Directories&) = delete;
  ~Directories() {
    for (const std::string& dir : dirs_) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  }
  void Add(const std::string& dir) {
    if (!dir.empty()) dirs_.push_back(dir);
  }

 private:
  std::vector<std::string> dirs_;
};

std::unexpected<status::Error> Fail(std::string_view line, const status::Error& error) {
  Say(line, error.message());
  return std::unexpected(error);
}

}  // namespace

status::Result<> AdvancedSlice(AgentState& state, const FormLookup& form) {
  const int64_t count = IntOrZero(form("count"));
  int64_t defaultProfile = IntOrZero(form("profile"));
  const std::string printer = form("printer");

  // This request's profile list and plates: nobody else reads or replaces them.
  profile::ProfilesStruct profiles;
  if (auto listed = getProfiles(printer)) profiles = std::move(*listed);
  plate::PlatesStruct plates;
  std::vector<int64_t> ids;
  Directories directories;

  for (int64_t i = 1; i <= count; ++i) {
    const std::string profileText = form("profiles_" + std::to_string(i));
    SlicedPlate sliced =
        SliceFile(state, printer, profileText, form("stls_" + std::to_string(i)), "stl", false);
    // A plate that failed half-way goes too, not only those that made it.
    directories.Add(sliced.dir);
    if (!sliced.error) return Fail("Error slicing file: ", sliced.error.error());

    std::shared_ptr<plate::PlateStruct> p = sliced.plate;
    p->PlateID = i + 1;
    p->ProfileID = IntOrZero(profileText);
    if (i == 1 && defaultProfile == 0) defaultProfile = p->ProfileID;
    {
      std::unique_lock guard(plate::PlatesLock);
      plates.push_back(p);
    }
    ids.push_back(p->PlateID);
  }

  format::Options made;  // only for its temporary "slicer…" directory
  if (auto dir = made.SetTemporaryOutput(); !dir) {
    return Fail("Error create temporary folder: ", dir.error());
  }
  directories.Add(made.OutputPath);
  plate::PlateStruct combined;
  combined.CustomDir = made.OutputPath;
  combined.ProfileID = defaultProfile;

  if (auto generated =
          advanced::GenerateAdvancedPlateLocally(combined, ids, defaultProfile, plates, profiles);
      !generated) {
    // Uploading a plate with layers missing would print a broken part.
    return Fail("Error generating advanced plate: ", generated.error());
  }
  combined.Update();
  // Update leaves plate 0 unsaved, yet the host needs the record (its CureTimes steps above
  // all) to expose the combined layers.
  setting::Save(combined.Dir() + "/plate.json", combined);

  auto archive = ZipPlate(combined.Dir());
  if (!archive) return Fail("Error zip folder: ", archive.error());
  auto sent = uploadFile(printer, *archive, form("name"), form("profile"));
  RemoveArchive(*archive);  // its path is answered to nobody
  if (!sent) return Fail("Error uploading file: ", sent.error());
  Say("Plate has been uploaded\n");
  return {};
}

}  // namespace agent
