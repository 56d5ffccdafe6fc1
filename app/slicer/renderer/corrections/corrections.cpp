#include "app/slicer/renderer/corrections/corrections.hpp"

#include <algorithm>
#include <climits>

#include "app/slicer/renderer/dimming/dimming.hpp"
#include "app/slicer/renderer/distortion/distortion.hpp"
#include "app/slicer/renderer/elephant/elephant.hpp"
#include "app/slicer/renderer/mask/mask.hpp"

namespace corrections {

namespace {

// The dimming steps take their numbers as int; layer numbers and skips beyond it are pinned.
int dimSkip(const Settings& s) { return int(std::min<uint64_t>(s.DimSkip, INT32_MAX)); }

// Interior dimming changes layer n; the elephant foot dims layer n.
bool dims(const Settings& s, int64_t n) {
  return s.Dimming != 0 && int(s.Wall) != 0 && int(n) > dimSkip(s);
}
bool footDims(const Settings& s, int64_t n) {
  return s.ElephantType != 0 && int(s.ElephantWall) != 0 && int(n) <= int(s.ElephantLayers);
}

dimming::Settings dimmingOf(const Settings& s) {
  return {.Width = int(s.PWidth),
          .Height = int(s.PHeight),
          .Wall = int(s.Wall),
          .Skip = dimSkip(s),
          .Type = s.Dimming,
          .Amount = s.DimAmount,
          .Fill = {s.FillColor[0], s.FillColor[1], s.FillColor[2]}};
}

elephant::Settings elephantOf(const Settings& s) {
  return {.Width = int(s.PWidth),
          .Height = int(s.PHeight),
          .Wall = int(s.ElephantWall),
          .Limit = int(s.ElephantLayers),
          .Type = s.ElephantType,
          .Amount = s.ElephantAmount};
}

}  // namespace

Settings FromOptions(const format::Options& o) {
  return {.PWidth = o.PWidth,
          .PHeight = o.PHeight,
          .FillColor = {o.FillColor.R, o.FillColor.G, o.FillColor.B, o.FillColor.A},
          .Mask = o.Mask.empty() ? nullptr : &o.Mask,
          .GreyMask = nullptr,
          .Dimming = o.Dimming,
          .Wall = o.Wall,
          .DimAmount = o.DimAmount,
          .DimSkip = o.DimSkip,
          .ElephantType = o.ElephantType,
          .ElephantAmount = o.ElephantAmount,
          .ElephantWall = o.ElephantWall,
          .ElephantLayers = o.ElephantLayers,
          .ElephantMidExposure = o.ElephantMidExposure != 0,
          .SupportLayerNumber = o.SupportLayerNumber,
          .BarrelFactor = o.BarrelFactor};
}

bool Masked(const Settings& s) { return s.Mask && !s.Mask->empty(); }

bool MidExposure(const Settings& s, int64_t n) {
  return s.ElephantMidExposure && n <= s.SupportLayerNumber;
}

bool ChangesWhole(const Settings& s, int64_t n) {
  return dims(s, n) || footDims(s, n) || Distorts(s, n);
}

bool Distorts(const Settings& s, int64_t n) { return s.BarrelFactor != 0 && !MidExposure(s, n); }

bool OnCoverage(const Settings& s, int64_t n) {
  return !Masked(s) || s.GreyMask || !ChangesWhole(s, n);
}

std::shared_ptr<const std::vector<uint8_t>> GreyMaskOf(const Settings& s) {
  if (!Masked(s)) return nullptr;
  std::optional<std::vector<uint8_t>> grey = mask::AsCoverage(*s.Mask);
  if (!grey) return nullptr;
  return std::make_shared<const std::vector<uint8_t>>(std::move(*grey));
}

bool MaskOnWrite(const Settings& s, int64_t n) {
  return Masked(s) && !s.GreyMask && !ChangesWhole(s, n);
}

std::optional<png::Box> ApplyToCoverage(const Settings& s, int64_t n, img::Pixels& plane,
                                        std::optional<png::Box> content) {
  const bool greyMask = Masked(s) && s.GreyMask;
  if (!greyMask && !ChangesWhole(s, n)) return content;
  const int w = int(s.PWidth);
  if (greyMask) {
    // The mask scales, so bytes at 0 stay 0: only the box needs it.
    if (content) {
      mask::OffsetCoverage(plane, *s.GreyMask, w, int(content->X0), int(content->Y0),
                           int(content->X1), int(content->Y1));
    } else {
      mask::OffsetCoverage(plane, *s.GreyMask);
    }
  }
  // Both dimmings change only solid bytes, and 0 never passes for solid: the box holds.
  const png::Box* only = content ? &*content : nullptr;
  dimming::Dimming(dimmingOf(s), int(n), plane, only, 1);
  elephant::Dimming(elephantOf(s), int(n), plane, only, 1);
  if (Distorts(s, n)) content = distortion::ApplyFixToCoverage(plane, content);
  return content;
}

std::optional<png::Box> Apply(const Settings& s, int64_t n, img::Pixels& pixels,
                              std::optional<png::Box> content, std::array<uint8_t, 4> background,
                              bool maskApplied) {
  const int w = int(s.PWidth);
  const bool onBlack = background[0] == 0 && background[1] == 0 && background[2] == 0;
  if (Masked(s) && !maskApplied) {
    // The mask scales colours, so a black background stays black and only the box needs it.
    if (content && onBlack) {
      mask::Offset(pixels, *s.Mask, w, int(content->X0), int(content->Y0), int(content->X1),
                   int(content->Y1));
    } else {
      mask::Offset(pixels, *s.Mask);
      content.reset();
    }
  }
  const auto& f = s.FillColor;
  // Both dimmings change only solid pixels, so the box holds through them while the background
  // cannot pass for solid: not at 255 in the channel interior dimming compares, red 0 for the
  // elephant foot's scans. They then search the box only.
  if (s.Dimming != 0 && background[size_t(dimming::Channel(f[0], f[1], f[2]))] == 255)
    content.reset();
  dimming::Dimming(dimmingOf(s), int(n), pixels, content ? &*content : nullptr);
  if (s.ElephantType != 0 && background[0] != 0) content.reset();
  elephant::Dimming(elephantOf(s), int(n), pixels, content ? &*content : nullptr);
  if (!MidExposure(s, n)) {
    // ApplyFix hands the same buffer back when there is no correction to make, or when it made
    // the correction in place around an opaque black background (and then answers `black`).
    // Its result is opaque black around `black`: the layer's box only on that background.
    const bool onOpaqueBlack = onBlack && background[3] == 255;
    std::optional<png::Box> black;
    const uint8_t* before = pixels.data();
    pixels =
        distortion::ApplyFix(std::move(pixels), onOpaqueBlack ? content : std::nullopt, &black);
    if (black || pixels.data() != before) content = onOpaqueBlack ? black : std::nullopt;
  }
  return content;
}

}  // namespace corrections
