/*
 * Turns machine, profile and plate settings into the options record of one slice job. Resolutions
 * are settled first, because the pixel sizes follow from them and the offsets follow from pixel
 * sizes, screen size and rotation. Options covers a printer host's job and SetModel then names its
 * model, reading the extent at the thickness already stored. VectorOptions builds a separate kind
 * of job from the built-in machine alone.
 */
#include <cmath>
#include <memory>

#include "app/defaults/defaults.hpp"
#include "app/jsonio/jsonio.hpp"
#include "app/mlog/mlog.hpp"
#include "app/slicer/driver.hpp"
#include "app/slicer/readers/source/source.hpp"

namespace slicer {

std::tuple<double, double, double> calcRes(const machine::Configuration& m,
                                           const profile::Struct& f, const plate::PlateStruct& p) {
  // The percentage divides the resolution: 25 gives a scale of 1.25, so 50 µm becomes 40 µm. Plate
  // overrides are taken as they are, without this scaling.
  const double scale = f.XYResPerc / 100 + 1;
  double x = p.XRes > 0 ? p.XRes : (f.XYRes > 0 ? f.XYRes : m.XYRes) / scale;
  // Y does not fall back to the profile's XYRes. With a profile XYRes of 35, no profile YRes and a
  // machine YRes of 60, X is 35 and Y is 60.
  double y = p.YRes > 0 ? p.YRes : (f.YRes > 0 ? f.YRes : (m.YRes > 0 ? m.YRes : m.XYRes)) / scale;
  double z = p.ZRes > 0 ? p.ZRes : double(f.Depth) / (double(f.ZResPerc) / 100 + 1);
  if (z == 0) {
    mlog::Add("Slicer", mlog::Error, "No Z resolution set, will use 100");
    z = 100;
  }
  if (x == 0) {
    mlog::Add("Slicer", mlog::Error, "No X/Y resolution set, will use 100");
    x = y = 100;
  }
  mlog::Add("Slicer", mlog::Warning, "Slicer using following resolutions X:", x, "Y:", y, "Z:", z);
  return {x, y, z};
}

format::Options Options(const machine::Configuration& m, const profile::Struct& f,
                        const plate::PlateStruct& p, std::vector<uint8_t> mask) {
  auto [xres, yres, thickness] = calcRes(m, f, p);
  format::Options o;
  o.XRes = xres;
  o.YRes = yres;
  o.Thickness = thickness;
  o.FillColor = f.FillRGB();
  if (f.IgnoreMask == 0) o.Mask = std::move(mask);
  o.BlankColor = f.BlankRGB();
  o.PreviewColor = "";  // the resin table's display colour; the agent has no resin table

  o.PWidth = m.ProjectorWidth;
  o.PHeight = m.ProjectorHeight;
  o.ImageMirror = m.ImageMirror;
  o.PreviewHeight = m.PreviewHeight;
  o.PreviewWidth = m.PreviewWidth;
  o.BarrelFactor = m.BarrelFactor;
  o.BarrelX = m.BarrelX;
  o.BarrelY = m.BarrelY;
  // The machine's setting is inverted: 0 there means the preview is generated.
  o.PreviewGenerate = m.PreviewGenerate == 0;

  // Printer hosts keep the profile's AntiAlias with 0 meaning on, and profiles go to and from
  // them unchanged; the job's option reads the plain way (true = on), so it is turned here once.
  o.AntiAlias = f.AntiAlias == 0;
  o.Dimming = f.PixelDiming;
  o.Wall = f.DimWall;
  // Single precision and truncation, as the hosts compute it: 50 % gives 127.
  const float dim = 255.0f - 2.55f * f.DimAmount;
  // Converting NaN or an out-of-range float to uint8_t is undefined, so the value is bounded
  // first. An amount of 120 gives -51 and is stored as 0; an amount of -10 gives 280.5 and is
  // stored as 255.
  o.DimAmount = std::isfinite(dim) && dim > 0 ? uint8_t(std::min(dim, 255.0f)) : 0;
  o.ElephantMidExposure = f.ElephantMidExposure;
  o.ElephantType = f.ElephantType;
  o.ElephantAmount = f.ElephantAmount;
  o.ElephantWall = f.ElephantWall;
  o.ElephantLayers = f.ElephantLayers;
  o.DimSkip = f.DimSkip;
  o.IgnoreMask = f.IgnoreMask != 0;
  // This is the profile's depth before any Z percentage. With a depth of 50 and 100 %, Thickness
  // is 25 while this stays 50.
  o.SupportDepth = f.Depth;
  o.Hatching = f.HatchingType;
  o.HatchingGap = f.HatchingGap;
  o.HatchingWall = f.HatchingWall;
  o.HatchingOuterWall = f.HatchingOuterWall;
  o.HatchingTopCap = f.HatchingTopCap;
  o.HatchingBottomCap = f.HatchingBottomCap;
  o.AdaptSlicing = f.AdaptSlicing;
  o.AdaptSlicingMin = f.AdaptSlicingMin;
  o.AdaptSlicingMax = f.AdaptSlicingMax;
  o.Offset = f.Offset;
  o.SupportOffset = f.SupportOffset;
  o.SupportLayerNumber = f.SupportLayerNumber;
  o.AntiAlias3D = f.AntiAlias3D;
  o.MC.Gap = f.MultiCureGap;

  o.AutoCenter = p.AutoCenter;
  // The plate's Offset is a height; the profile's field of the same name went into o.Offset above.
  o.ZOffset = p.Offset;
  // The job gets its own copy of the box, so changing it later leaves the plate record alone.
  o.Boundary = std::make_shared<boundary::Boundaries>(p.Box);
  o.PlateID = p.PlateID;
  o.LayerCount = p.LayersCount;
  o.DynamicThickness = p.DynamicThickness;
  o.MC.Count = static_cast<int64_t>(p.CureTimes.size());
  // The plate stores its rotation one higher, so that 0 can mean no override: 1 selects code 0, 3
  // selects code 2, and 0 leaves the choice to the profile.
  o.ImageRotate = p.ImageRotate > 0 ? uint8_t(p.ImageRotate - 1) : f.ImageRotate;

  o.XPixelSize = o.XRes * 0.001;
  o.YPixelSize = o.YRes * 0.001;
  // Reads the box, pixel sizes, screen size and rotation from o, so all of them must be set before
  // this call.
  const boundary::Offsets at = o.Boundary->OffsetCalc3D(
      p.AutoCenter, o.XPixelSize, o.YPixelSize, int(o.PHeight), int(o.PWidth), o.ImageRotate);
  o.XOffset = at.XOffset;
  o.YOffset = at.YOffset;
  return o;
}

Extent SetModel(format::Options& o, const std::string& file, const std::string& type) {
  o.File = file;
  o.Type = type;
  o.FileSize = format::FileSize(file) / 1048576;
  // o.Thickness must already hold the job's layer thickness, since the layer count is read for it.
  auto [layers, box] = source::Info(file, "." + type, o.Thickness);
  return {layers, box};
}

format::Options VectorOptions(const std::string& file, float thickness) {
  format::Options o;
  o.File = file;
  o.Thickness = thickness;
  o.Type = source::Extension(file) == ".obj" ? "obj" : "stl";
  o.FileSize = format::FileSize(file) / 1048576;
  o.AutoCenter = 1;
  o.ExportType = 1;
  o.PreviewGenerate = true;
  machine::Configuration machine;
  // If decoding fails, resolutions and screen size stay zero, and so do the offsets: mode 1 never
  // divides by the pixel size.
  if (jsonio::Decode(defaults::kMachineJSON, machine)) {
    o.XRes = machine.XYRes;
    o.YRes = machine.YRes > 0 ? machine.YRes : machine.XYRes;
    o.PWidth = machine.ProjectorWidth;
    o.PHeight = machine.ProjectorHeight;
  }
  o.XPixelSize = o.XRes * 0.001;
  o.YPixelSize = o.YRes * 0.001;
  // An empty box is enough here, because mode 1 places the origin without reading the bounds.
  const boundary::Offsets offsets = boundary::Boundaries{}.OffsetCalc3D(
      o.AutoCenter, o.XPixelSize, o.YPixelSize, int(o.PHeight), int(o.PWidth), 0);
  o.XOffset = offsets.XOffset;
  o.YOffset = offsets.YOffset;
  return o;
}

}  // namespace slicer
