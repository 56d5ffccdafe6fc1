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

}  // namespace

Settings FromOptions(const format::Options& o) {
  return {.PWidth = o.PWidth,
          .PHeight = o.PHeight,
          .FillColor = {o.FillColor.R, o.FillColor.G, o.FillColor.B, o.FillColor.A},
          .Mask = o.Mask.empty() ? nullptr : &o.Mask,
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
  if (s.Dimming != 0 && int(s.Wall) != 0 && int(n) > dimSkip(s)) return true;
  if (s.ElephantType != 0 && int(s.ElephantWall) != 0 && int(n) <= int(s.ElephantLayers))
    return true;
  return Distorts(s, n);
}

bool Distorts(const Settings& s, int64_t n) { return s.BarrelFactor != 0 && !MidExposure(s, n); }

std::optional<png::Box> Apply(const Settings& s, int64_t n, img::Pixels& pixels,
                              std::optional<png::Box> content, std::array<uint8_t, 3> background,
                              bool maskApplied) {
  const int w = int(s.PWidth), h = int(s.PHeight);
  if (Masked(s) && !maskApplied) {
    // The mask scales colours, so a black background stays black and only the box needs it.
    if (content && background == std::array<uint8_t, 3>{0, 0, 0}) {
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
  dimming::Dimming(w, h, int(n), int(s.Wall), dimSkip(s), s.Dimming, s.DimAmount, f[0], f[1], f[2],
                   f[3], pixels, content ? &*content : nullptr);
  if (s.ElephantType != 0 && background[0] != 0) content.reset();
  elephant::Dimming(w, h, int(n), int(s.ElephantWall), int(s.ElephantLayers), s.ElephantType,
                    s.ElephantAmount, f[0], f[1], f[2], f[3], pixels,
                    content ? &*content : nullptr);
  if (!MidExposure(s, n)) {
    // ApplyFix hands the same buffer back when there is no correction to make. Around the box
    // R, G, B are 0 when the background is black; the copy is then opaque black around `black`.
    const bool onBlack = background == std::array<uint8_t, 3>{0, 0, 0};
    std::optional<png::Box> coloured, black;
    if (content && onBlack) coloured = content;
    const uint8_t* before = pixels.data();
    pixels = distortion::ApplyFix(std::move(pixels), coloured, &black);
    if (pixels.data() != before) {
      content.reset();
      if (black && onBlack) content = black;
    }
  }
  return content;
}

}  // namespace corrections
