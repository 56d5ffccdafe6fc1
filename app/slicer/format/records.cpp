/*
 * Defines how a job's options and the structures inside them are written to JSON and read back.
 * Each table pairs a key with a pointer to a member, and the encoder writes the keys in table
 * order. The table for Options is the outermost; its Boundary, Area and MC entries lead to the
 * other tables, and Area leads on to the one for layers. A member without an entry is not saved.
 */
#include "app/slicer/format/format.hpp"

using jsonio::Declare;
using jsonio::Field;

// An Options without a box has null under its Boundary key, so this table comes into play only
// when a box exists.
std::span<const Field<boundary::Boundaries>> jsonio::Record<boundary::Boundaries>::Fields() {
  using boundary::Boundaries;
  // The table has to be static: the returned span owns nothing and would point at a dead array if
  // this were an ordinary local.
  static constexpr Field<Boundaries> kFields[] = {
      Declare<&Boundaries::Xmin>("Xmin"), Declare<&Boundaries::Xmax>("Xmax"),
      Declare<&Boundaries::Ymin>("Ymin"), Declare<&Boundaries::Ymax>("Ymax"),
      Declare<&Boundaries::Zmin>("Zmin"), Declare<&Boundaries::Zmax>("Zmax"),
  };
  return kFields;
}

std::span<const Field<area::LayerInfo>> jsonio::Record<area::LayerInfo>::Fields() {
  using area::LayerInfo;
  // The quoted keys are the file format and are independent of the member names. Renaming a member
  // needs a change only in its pointer, while changing a key changes what files contain.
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
  // As there is no entry for the directory, an AreaStruct read back from a file gets none from it.
  static constexpr Field<AreaStruct> kFields[] = {
      Declare<&AreaStruct::PlateID>("PlateID"),
      Declare<&AreaStruct::Layers>("Layers"),
      Declare<&AreaStruct::Kill>("Kill"),
  };
  return kFields;
}

// Saves both the request, Gap and Count, and the layout that PackMultiCure worked out from it, in
// pixels. That call may have raised a Gap of 0 to 7 or lowered Count to the copies that fitted,
// and the file then holds the changed values. Empty X and Y lists are written as null.
std::span<const Field<format::MultiCure>> jsonio::Record<format::MultiCure>::Fields() {
  using format::MultiCure;
  static constexpr Field<MultiCure> kFields[] = {
      Declare<&MultiCure::StartX>("StartX"), Declare<&MultiCure::StartY>("StartY"),
      Declare<&MultiCure::Width>("Width"),   Declare<&MultiCure::Height>("Height"),
      Declare<&MultiCure::X>("X"),           Declare<&MultiCure::Y>("Y"),
      Declare<&MultiCure::Gap>("Gap"),       Declare<&MultiCure::Count>("Count"),
  };
  return kFields;
}

// A new member of Options is not saved until it gets an entry here. The run state is included:
// Running, KillKey and PauseKey are written like settings, so a job saved while paused reads back
// with PauseKey at 1. The lock and the open file members have no entry.
std::span<const Field<format::Options>> jsonio::Record<format::Options>::Fields() {
  using format::Options;
  // The order is part of what the tests check: the text must begin with File and end with
  // ExportPath, and Running, KillKey and PauseKey must follow one another. The key "Mask" is also
  // searched for by name in load.cpp, which replaces its value by null before decoding, so the two
  // have to change together.
  static constexpr Field<Options> kFields[] = {
      Declare<&Options::File>("File"),
      Declare<&Options::Type>("Type"),
      Declare<&Options::URL>("URL"),
      Declare<&Options::OutputPath>("OutputPath"),
      Declare<&Options::XRes>("XRes"),
      Declare<&Options::YRes>("YRes"),
      Declare<&Options::PWidth>("PWidth"),
      Declare<&Options::PHeight>("PHeight"),
      Declare<&Options::ScaleFactor>("ScaleFactor"),
      Declare<&Options::AntiAlias>("AntiAlias"),
      Declare<&Options::AntiAlias3D>("AntiAlias3D"),
      Declare<&Options::AutoCenter>("AutoCenter"),
      Declare<&Options::ImageRotate>("ImageRotate"),
      Declare<&Options::ImageMirror>("ImageMirror"),
      Declare<&Options::FillColor>("FillColor"),
      Declare<&Options::BlankColor>("BlankColor"),
      Declare<&Options::StartLayer>("StartLayer"),
      Declare<&Options::SplitProcessing>("SplitProcessing"),
      Declare<&Options::FileSize>("FileSize"),
      Declare<&Options::SupportDepth>("SupportDepth"),
      Declare<&Options::SupportLayerNumber>("SupportLayerNumber"),
      Declare<&Options::Thickness>("Thickness"),
      Declare<&Options::XOffset>("XOffset"),
      Declare<&Options::YOffset>("YOffset"),
      Declare<&Options::ZOffset>("ZOffset"),
      Declare<&Options::XPixelSize>("XPixelSize"),
      Declare<&Options::YPixelSize>("YPixelSize"),
      Declare<&Options::Offset>("Offset"),
      Declare<&Options::SupportOffset>("SupportOffset"),
      Declare<&Options::SliceFromZero>("SliceFromZero"),
      Declare<&Options::BarrelFactor>("BarrelFactor"),
      Declare<&Options::BarrelX>("BarrelX"),
      Declare<&Options::BarrelY>("BarrelY"),
      Declare<&Options::PlateID>("PlateID"),
      Declare<&Options::LayerCount>("LayerCount"),
      Declare<&Options::Mask>("Mask"),
      Declare<&Options::IgnoreMask>("IgnoreMask"),
      Declare<&Options::AdaptSlicing>("AdaptSlicing"),
      Declare<&Options::AdaptSlicingMin>("AdaptSlicingMin"),
      Declare<&Options::AdaptSlicingMax>("AdaptSlicingMax"),
      Declare<&Options::AdaptExport>("AdaptExport"),
      Declare<&Options::Dimming>("Dimming"),
      Declare<&Options::Wall>("Wall"),
      Declare<&Options::DimAmount>("DimAmount"),
      Declare<&Options::DimSkip>("DimSkip"),
      Declare<&Options::ElephantMidExposure>("ElephantMidExposure"),
      Declare<&Options::ElephantType>("ElephantType"),
      Declare<&Options::ElephantAmount>("ElephantAmount"),
      Declare<&Options::ElephantWall>("ElephantWall"),
      Declare<&Options::ElephantLayers>("ElephantLayers"),
      Declare<&Options::Hatching>("Hatching"),
      Declare<&Options::HatchingGap>("HatchingGap"),
      Declare<&Options::HatchingWall>("HatchingWall"),
      Declare<&Options::HatchingOuterWall>("HatchingOuterWall"),
      Declare<&Options::HatchingTopCap>("HatchingTopCap"),
      Declare<&Options::HatchingBottomCap>("HatchingBottomCap"),
      Declare<&Options::PreviewGenerate>("PreviewGenerate"),
      Declare<&Options::PreviewHeight>("PreviewHeight"),
      Declare<&Options::PreviewWidth>("PreviewWidth"),
      Declare<&Options::PreviewColor>("PreviewColor"),
      Declare<&Options::Running>("Running"),
      Declare<&Options::KillKey>("KillKey"),
      Declare<&Options::PauseKey>("PauseKey"),
      Declare<&Options::Debug>("Debug"),
      Declare<&Options::ExportType>("ExportType"),
      Declare<&Options::IsFaulty>("IsFaulty"),
      Declare<&Options::FaultyLayers>("FaultyLayers"),
      Declare<&Options::OverhangLayers>("OverhangLayers"),
      Declare<&Options::LayerStatus>("LayerStatus"),
      Declare<&Options::Boundary>("Boundary"),
      Declare<&Options::Area>("Area"),
      Declare<&Options::MC>("MC"),
      Declare<&Options::DynamicThickness>("DynamicThickness"),
      Declare<&Options::ExportPath>("ExportPath"),
  };
  // The span takes its length from the array, so adding an entry needs no count to be adjusted.
  return kFields;
}
