/*
 * Keeps plate records on disk and finds them in the shared list. Each plate has one directory,
 * from which the paths of plate.json and info.json are built, and the two field tables at the end
 * decide what the JSON form holds. Saving and loading take PlatesLock themselves, and the lock is
 * not recursive, so a caller must not already hold it. Select depends on this: it finishes its
 * search and lets go of the lock before it loads the areas.
 */
#include "app/slicer/plate/plate.hpp"

#include <sys/stat.h>

#include <chrono>
#include <mutex>

#include "app/setting/setting.hpp"

namespace plate {

PlatesStruct Plates;
std::shared_mutex PlatesLock;

std::string PlateStruct::Dir() const {
  if (!CustomDir.empty()) return CustomDir;
  return "public/plates/" + std::to_string(PlateID);
}

// Plate 0 returns before the lock is taken. For others the exclusive lock spans both the new time
// and the save, so the file carries the time just set.
void PlateStruct::Update() {
  if (PlateID == 0) return;
  std::unique_lock guard(PlatesLock);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  Updated = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  setting::Save(Dir() + "/plate.json", *this);
}

// A µm is 1/1000 mm and an ml is 1000 mm³, hence the one division by 1000000. Layers of 200 and
// 100 mm² at 50 µm give 50 × 300 / 1000000 = 0.015 ml. An empty list gives 0.
void PlateStruct::UpdateFillAreas(float thickness) {
  float sum = 0;
  for (const area::LayerInfo& info : FillAreas) sum += info.TotalSolidArea;
  TotalSolidArea = thickness * (sum / 1000000);
}

// The total is refreshed in memory only: info.json receives the list of areas, while
// TotalSolidArea belongs to plate.json.
void PlateStruct::SaveInfoJSON(float thickness) {
  UpdateFillAreas(thickness);
  std::shared_lock guard(PlatesLock);
  setting::Save(Dir() + "/info.json", FillAreas);
}

void PlateStruct::LoadFillAreas() {
  std::unique_lock guard(PlatesLock);
  // Loading goes into a copy, so a file that fails halfway through cannot leave FillAreas partly
  // overwritten.
  std::vector<area::LayerInfo> loaded = FillAreas;
  if (setting::Load(Dir() + "/info.json", loaded)) FillAreas = std::move(loaded);
}

std::shared_ptr<PlateStruct> PlatesStruct::Select(int64_t id) const {
  // The inner block ends the shared lock before LoadFillAreas asks for the exclusive one; still
  // holding it there would deadlock. The shared_ptr keeps the plate alive once the lock is gone.
  std::shared_ptr<PlateStruct> found;
  {
    std::shared_lock guard(PlatesLock);
    for (const auto& p : *this) {
      if (p && p->PlateID == id) {
        found = p;
        break;
      }
    }
  }
  if (!found) found = std::make_shared<PlateStruct>();
  found->LoadFillAreas();
  // With no blackout text, Rectangles stays as it was rather than being cleared.
  if (!found->BlackoutData.empty()) {
    (void)jsonio::Decode(found->BlackoutData, found->Rectangles);
  }
  return found;
}

// Anything stat can reach counts, directories included, and a symbolic link is followed to its
// target.
std::pair<int64_t, bool> FileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {0, false};
  return {static_cast<int64_t>(st.st_size), true};
}

}  // namespace plate

using jsonio::Declare;
using jsonio::Field;

std::span<const Field<plate::Rectangle>> jsonio::Record<plate::Rectangle>::Fields() {
  using plate::Rectangle;
  // Static, because the returned span only points at the table.
  static constexpr Field<Rectangle> kFields[] = {
      Declare<&Rectangle::x1>("x1"),
      Declare<&Rectangle::x2>("x2"),
      Declare<&Rectangle::y1>("y1"),
      Declare<&Rectangle::y2>("y2"),
  };
  return kFields;
}

// The order here is the order of the keys in plate.json. FillAreas, Rectangles, CustomDir and
// Status are left out and so never saved. Box stands last and without a key of its own, which puts
// its six keys at the top level, at the end.
std::span<const Field<plate::PlateStruct>> jsonio::Record<plate::PlateStruct>::Fields() {
  using plate::PlateStruct;
  static constexpr Field<PlateStruct> kFields[] = {
      Declare<&PlateStruct::PlateID>("PlateID"),
      Declare<&PlateStruct::ProfileID>("ProfileID"),
      Declare<&PlateStruct::CreatedDate>("CreatedDate"),
      Declare<&PlateStruct::StopLayers>("StopLayers"),
      Declare<&PlateStruct::Path>("Path"),
      Declare<&PlateStruct::LowQualityLayerNumber>("LowQualityLayerNumber"),
      Declare<&PlateStruct::AutoCenter>("AutoCenter"),
      Declare<&PlateStruct::Updated>("Updated"),
      Declare<&PlateStruct::LastPrint>("LastPrint"),
      Declare<&PlateStruct::PrintTime>("PrintTime"),
      Declare<&PlateStruct::PrintEst>("PrintEst"),
      Declare<&PlateStruct::ImageRotate>("ImageRotate"),
      Declare<&PlateStruct::MaskEffect>("MaskEffect"),
      Declare<&PlateStruct::XRes>("XRes"),
      Declare<&PlateStruct::YRes>("YRes"),
      Declare<&PlateStruct::ZRes>("ZRes"),
      Declare<&PlateStruct::MultiCure>("MultiCure"),
      Declare<&PlateStruct::CureTimes>("CureTimes"),
      Declare<&PlateStruct::DynamicThickness>("DynamicThickness"),
      Declare<&PlateStruct::Offset>("Offset"),
      Declare<&PlateStruct::OverHangs>("OverHangs"),
      Declare<&PlateStruct::Risky>("Risky"),
      Declare<&PlateStruct::IsFaulty>("IsFaulty"),
      Declare<&PlateStruct::FaultyLayers>("FaultyLayers"),
      Declare<&PlateStruct::Corrupted>("Corrupted"),
      Declare<&PlateStruct::TotalSolidArea>("TotalSolidArea"),
      Declare<&PlateStruct::BlackoutData>("BlackoutData"),
      Declare<&PlateStruct::LayersCount>("LayersCount"),
      Declare<&PlateStruct::Processed>("Processed"),
      Declare<&PlateStruct::Feedback>("Feedback"),
      Declare<&PlateStruct::PrintID>("PrintID"),
      Declare<&PlateStruct::MC>("MC"),
      Declare<&PlateStruct::Box, Kind::Embedded>(),
  };
  return kFields;
}
