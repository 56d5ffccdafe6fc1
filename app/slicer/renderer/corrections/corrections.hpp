// The per-layer corrections of a job, in the one order they apply: the exposure mask, interior
// dimming, elephant-foot dimming, barrel distortion (none on mid-exposure layers). The layer
// drawer applies them to unhatched jobs, the hollowing step to the layers it rewrites.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/img/pixels.hpp"
#include "app/png/png.hpp"
#include "app/slicer/format/format.hpp"

namespace corrections {

// What the corrections read of a job, named as in its options.
struct Settings {
  int64_t PWidth = 0, PHeight = 0;
  std::array<uint8_t, 4> FillColor{255, 255, 255, 255};  // R, G, B, A
  const std::vector<uint8_t>* Mask = nullptr;            // null or empty: none
  // Mask as one byte a pixel, when R = G = B in every pixel of it (GreyMaskOf); set by jobs that
  // draw coverage planes of a white fill on black, the only ones that use it: their planes are
  // then always masked by ApplyToCoverage, never as the rows are written.
  std::shared_ptr<const std::vector<uint8_t>> GreyMask;
  uint8_t Dimming = 0;
  int64_t Wall = 0;
  uint8_t DimAmount = 0;
  uint64_t DimSkip = 0;
  uint8_t ElephantType = 0;
  float ElephantAmount = 0;
  int64_t ElephantWall = 0, ElephantLayers = 0;
  bool ElephantMidExposure = false;
  int64_t SupportLayerNumber = 0;
  double BarrelFactor = 0;  // of the distortion table the job prepared; 0: no correction
};

// The corrections of the job of `o`, whose mask they borrow: `o` must outlive them.
Settings FromOptions(const format::Options& o);

// There is a mask to apply.
bool Masked(const Settings& s);

// Layer n is a mid-exposure layer (elephant-foot mid exposure on a support layer): it gets no
// distortion correction.
bool MidExposure(const Settings& s, int64_t n);

// Barrel distortion corrects layer n (a table is set and it is no mid-exposure layer).
bool Distorts(const Settings& s, int64_t n);

// Whether a correction other than the mask changes layer n; those may change any pixel of the
// screen. The same tests the corrections make before they do anything.
bool ChangesWhole(const Settings& s, int64_t n);

// Whether any correction changes layer n.
inline bool Changes(const Settings& s, int64_t n) { return Masked(s) || ChangesWhole(s, n); }

// Whether layer n, drawn as the coverage plane of a white fill on black (each byte is R, G and B
// at once), can be corrected on that plane by ApplyToCoverage: always, unless a mask whose
// channels differ must be applied before another correction (such a mask alone is applied as
// the rows are written, in colour).
bool OnCoverage(const Settings& s, int64_t n);

// The mask of `s` as one byte a pixel, when every pixel of it has R = G = B; null otherwise.
std::shared_ptr<const std::vector<uint8_t>> GreyMaskOf(const Settings& s);

// Whether the writer of a coverage plane applies the mask: there is one, it is not grey and no
// other correction changes layer n (ApplyToCoverage applies it otherwise).
bool MaskOnWrite(const Settings& s, int64_t n);

// The corrections of layer n on such a plane, PWidth × PHeight bytes, when OnCoverage holds, in
// the order of Apply and to the same bytes; the mask only when !MaskOnWrite. Nothing changes
// when neither the grey mask nor another correction applies. `content`, when given, is a box
// outside which every byte is 0. Returns the box that still holds afterwards (nothing when a
// correction may have changed bytes anywhere).
std::optional<png::Box> ApplyToCoverage(const Settings& s, int64_t n, img::Pixels& plane,
                                        std::optional<png::Box> content);

// Applies the corrections to layer n, a PWidth × PHeight RGBA screen, in order; the mask is left
// out when `maskApplied`. `content`, when given, is a box outside which every pixel is
// `background` (R, G, B, A): the corrections then work on the box where they can. Returns the box
// that still holds afterwards, or nothing when a correction may have changed pixels outside it.
std::optional<png::Box> Apply(const Settings& s, int64_t n, img::Pixels& pixels,
                              std::optional<png::Box> content = std::nullopt,
                              std::array<uint8_t, 4> background = {0, 0, 0, 255},
                              bool maskApplied = false);

}  // namespace corrections
