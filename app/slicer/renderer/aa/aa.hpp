// Inter-layer anti-aliasing: empty pixels next to a layer's solid edge, under the part of the
// layer above that reaches further out, get a short grey gradient, which smooths the staircase of
// gently sloping surfaces. Neighbouring render tasks hand their buffers over through `Handover`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "app/png/png.hpp"
#include "app/slicer/renderer/aa/handover.hpp"

namespace aa {

// How far from a layer's solid pixels a gradient can reach: its values fall by a third a pixel
// from at most 255 and stop below 50, four pixels in all.
inline constexpr int kReach = 4;

class AntiAlias {
 public:
  // One state per job for `totalLayer` layers of W × H RGBA pixels. A pixel is solid when its
  // channel `colorKey` (0 R, 1 G, 2 B) equals `colorVal`; gradients start at `defColor`.
  // `firstLayer` is the lowest layer the job renders; `killed` reports the job's kill flag.
  AntiAlias(int w, int h, int totalLayer, int colorKey, uint8_t colorVal, uint8_t defColor,
            std::function<bool()> killed, int firstLayer = 1);

  // Called by layer `layerID`'s render task right after its polygons are drawn. Returns when the
  // pixels hold their anti-aliased values and the layer below has finished reading them; returns
  // at once, changing nothing, once the job is killed or for a layer outside 1 … totalLayer.
  // `solid`, when given, is a box outside which no pixel of `pixels` is solid: the comparison
  // with the layer below then works around that box only.
  void Apply(int layerID, std::span<uint8_t> pixels, std::optional<png::Box> solid = std::nullopt);

  // Raises the non-solid pixels of `lower` next to its solid edges under solid pixels of `upper`
  // to the gradient values (R, G and B; alpha unchanged). A buffer of W × H × 4 bytes is RGBA, one
  // of W × H bytes a coverage plane (255 the fill colour, which is then the only solid value, and
  // the gradient raises the coverage itself: right for a white fill on a background whose
  // compared channel is 0); pairs of either kind are compared. Other buffers are left alone.
  // `upperSolid`, when given, is a box outside which no pixel of `upper` is solid; every gradient
  // lies under solid pixels of `upper` or next to them, so only that box, widened by two pixels, is
  // read and changed (the result is the same).
  void Compare(std::span<uint8_t> lower, std::span<const uint8_t> upper,
               std::optional<png::Box> upperSolid = std::nullopt) const;

  const int ColorKey;
  const uint8_t ColorVal;
  const uint8_t defColor;
  int CurLayer = 0;
  const int W, H;
  const int totalLayer;

 private:
  struct Layer {
    uint8_t* pix;
    int bpp;  // 4 RGBA, 1 coverage
  };
  // 4 for an RGBA buffer of the screen, 1 for a coverage plane, 0 for any other size.
  int bytesPerPixel(size_t bufferSize) const;
  void solidity(const uint8_t* lower, const uint8_t* upper, uint8_t* st, size_t n) const;
  // Compare on the window of the screen starting at (x0, y0), ww × wh pixels, whose border rows
  // and columns are left out of the scans as the screen's are. `upper` is only read.
  void compareWindow(Layer lower, Layer upper, size_t x0, size_t y0, size_t ww, size_t wh) const;

  Handover handover_;
};

}  // namespace aa
