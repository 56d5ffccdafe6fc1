#include "app/slicer/renderer/layer/options.hpp"

namespace layer {

Settings FromOptions(format::Options& o) {
  Settings s;
  s.OutputPath = o.OutputPath;
  s.PWidth = o.PWidth;
  s.PHeight = o.PHeight;
  s.XPixelSize = o.XPixelSize;
  s.YPixelSize = o.YPixelSize;
  s.XOffset = o.XOffset;
  s.YOffset = o.YOffset;
  s.AntiAlias = o.AntiAlias;
  s.AntiAlias3D = o.AntiAlias3D;
  s.ImageRotate = o.ImageRotate;
  s.ImageMirror = o.ImageMirror;
  s.FillColor = {o.FillColor.R, o.FillColor.G, o.FillColor.B, o.FillColor.A};
  s.BlankColor = {o.BlankColor.R, o.BlankColor.G, o.BlankColor.B, o.BlankColor.A};
  s.SupportLayerNumber = o.SupportLayerNumber;
  s.Offset = o.Offset;
  s.SupportOffset = o.SupportOffset;
  s.ExportType = o.ExportType;
  s.Hatching = o.Hatching;
  s.Corrections = corrections::FromOptions(o);
  s.MC = {o.MC.StartX, o.MC.StartY, o.MC.Width, o.MC.Height, o.MC.X, o.MC.Y, o.MC.Count};
  s.Debug = o.Debug;
  // Inter-layer anti-aliasing compares coverage exactly for a white fill on a background whose
  // blue (the compared channel) is 0: solid is then coverage 255, and raising R, G and B raises
  // the coverage.
  const bool aaFits =
      s.AntiAlias3D == 0 || (s.FillColor == Color{255, 255, 255, 255} && s.BlankColor.B == 0);
  if (CoverageFits(s.FillColor, s.BlankColor) && !s.Debug && s.ExportType == 0 && aaFits &&
      s.MC.Count < 2 && s.Hatching == 0) {
    s.Coverage = CoveragePalette(s.FillColor, s.BlankColor);
    // Under a grey mask, a white fill on black stays coverage whatever corrects it: the mask
    // scales the plane's drawn box, one byte a pixel, instead of every pixel as it is written.
    if (s.FillColor == Color{255, 255, 255, 255} && s.BlankColor == Color{0, 0, 0, 255})
      s.Corrections.GreyMask = corrections::GreyMaskOf(s.Corrections);
  }
  s.Area = o.Area.get();
  s.AddFaulty = [&o](int64_t layerID) { o.AddFaulty(layerID); };
  s.Export = [&o](const std::string& entry, const poly::Area& area) -> status::Result<> {
    if (!o.DFile) return status::Fail("no export storage");
    return o.DFile->AddStruct(entry, area);
  };
  return s;
}

}  // namespace layer
