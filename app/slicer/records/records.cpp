/*
 * Binds members of four record types to their JSON names, one static table per type. Each Fields()
 * returns a span over its table, so callers read the entries in place and own nothing.
 */
#include "app/slicer/records/records.hpp"

using jsonio::Declare;
using jsonio::Field;

std::span<const Field<boundary::Boundaries>> jsonio::Record<boundary::Boundaries>::Fields() {
  using boundary::Boundaries;
  // Static storage keeps the returned span valid after the call; an ordinary local array would
  // leave it dangling.
  static constexpr Field<Boundaries> kFields[] = {
      Declare<&Boundaries::Xmin>("Xmin"), Declare<&Boundaries::Xmax>("Xmax"),
      Declare<&Boundaries::Ymin>("Ymin"), Declare<&Boundaries::Ymax>("Ymax"),
      Declare<&Boundaries::Zmin>("Zmin"), Declare<&Boundaries::Zmax>("Zmax"),
  };
  // The span takes its length from the array, six here, so a new entry needs no separate count.
  return kFields;
}

std::span<const Field<area::LayerInfo>> jsonio::Record<area::LayerInfo>::Fields() {
  using area::LayerInfo;
  static constexpr Field<LayerInfo> kFields[] = {
      Declare<&LayerInfo::TotalSolidArea>("TotalSolidArea"),
      Declare<&LayerInfo::LargestArea>("LargestArea"),
      Declare<&LayerInfo::SmallestArea>("SmallestArea"),
      Declare<&LayerInfo::MinX>("MinX"),
      Declare<&LayerInfo::MinY>("MinY"),
      Declare<&LayerInfo::MaxX>("MaxX"),
      Declare<&LayerInfo::MaxY>("MaxY"),
      Declare<&LayerInfo::AreaCount>("AreaCount"),
  };
  return kFields;
}

// The image directory (`path`) is the job's own business and is not saved.
std::span<const Field<area::AreaStruct>> jsonio::Record<area::AreaStruct>::Fields() {
  using area::AreaStruct;
  // The name is a separate string from the member pointer, so renaming a member leaves its JSON
  // name unchanged.
  static constexpr Field<AreaStruct> kFields[] = {
      Declare<&AreaStruct::PlateID>("PlateID"),
      Declare<&AreaStruct::Layers>("Layers"),
      Declare<&AreaStruct::Kill>("Kill"),
  };
  return kFields;
}

std::span<const Field<records::MultiCure>> jsonio::Record<records::MultiCure>::Fields() {
  using records::MultiCure;
  // X and Y are parallel lists: copy i sits at (X[i], Y[i]), so both entries are needed.
  static constexpr Field<MultiCure> kFields[] = {
      Declare<&MultiCure::StartX>("StartX"), Declare<&MultiCure::StartY>("StartY"),
      Declare<&MultiCure::Width>("Width"),   Declare<&MultiCure::Height>("Height"),
      Declare<&MultiCure::X>("X"),           Declare<&MultiCure::Y>("Y"),
      Declare<&MultiCure::Gap>("Gap"),       Declare<&MultiCure::Count>("Count"),
  };
  return kFields;
}
