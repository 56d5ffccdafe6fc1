// Overhang guard: finds layers with an island in mid-air, a square area solid in the layer while
// the layer below is completely empty there. Compares each pair of consecutive final layer images.
//
// The guard keeps a summary of each layer's final image (which sectors are all empty, which all
// solid) and compares a pair as soon as both layers have arrived, so no render task ever waits
// here: a task waiting for its upper neighbour while that neighbour waits in the anti-aliasing step
// for a third task could not otherwise finish when only two tasks may run at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "app/png/png.hpp"

namespace guard {

// What the check needs of one layer: for each sector of the aligned grid of `size` × `size`
// pixels (remainders at the right and bottom not examined), whether all its pixels are empty
// (red 0) and whether all are solid (red not 0). A sector reaching beyond the layer's buffer is
// neither, so it never counts.
struct Sectors {
  static constexpr uint8_t kEmpty = 1, kSolid = 2;
  int64_t Cols = 0, Rows = 0;
  std::vector<uint8_t> Flags;  // Cols × Rows, row by row
};

// The sectors of a width × height layer: `pixels` RGBA, or with `colours` one byte a pixel
// standing for the colour the table gives it, whose red is then scaled by the red of `mask`
// (RGBA, as the layer's writer scales it) where the mask reaches. With `content`, every pixel
// outside that box is taken to have red `outsideRed` and only the box is read.
Sectors Summarize(std::span<const uint8_t> pixels, int width, int height, int size,
                  std::optional<png::Box> content = std::nullopt, uint8_t outsideRed = 0,
                  const png::Palette* colours = nullptr, std::span<const uint8_t> mask = {});

// overhangCheck on two summaries of the same grid.
bool overhangCheck(const Sectors& lower, const Sectors& upper);

class Guard {
 public:
  // One guard per job: `totalLayer` layers of `w` × `h` RGBA pixels; `xres` is the pixel pitch in
  // µm, giving sectors of about 0.8 mm (`Res`, at least 2 pixels). `channel`/`value` are kept for
  // the record only. `firstLayer` is the lowest layer rendered; `killed` reports the kill flag.
  Guard(int w, int h, int totalLayer, int channel, uint8_t value, double xres,
        std::function<bool()> killed, int firstLayer = 1);

  // Called by layer `layerID`'s render task with its final pixels (empty when no image was made),
  // read as Summarize reads them. The guard keeps the layer's summary until both neighbours have
  // been compared with it. Never blocks; does nothing once the job is killed or for a
  // layer outside 1 … totalLayer. Never throws: a failing check is logged ("Guard", Warning,
  // "Validation failed").
  void Validate(int layerID, std::span<const uint8_t> pixels,
                std::optional<png::Box> content = std::nullopt, uint8_t outsideRed = 0,
                const png::Palette* colours = nullptr, std::span<const uint8_t> mask = {});

  // The overhang layers found so far, in the order found. Complete once every task has ended.
  std::vector<int> Faulty() const;

  const int ColorKey;
  const uint8_t ColorVal;
  const uint8_t defColor;
  int CurLayer = 0;
  const int W, H;
  const int totalLayer;
  const int Res;

 private:
  void compare(size_t lower);  // layers lower + 1 and lower + 2, both stored; under lock_
  void release(size_t i);      // drops layer i + 1's summary once both its comparisons are done

  std::function<bool()> killed_;
  const int first_;
  mutable std::mutex lock_;  // everything below
  std::vector<Sectors> p_;
  std::vector<char> stored_, comparedBelow_, comparedAbove_;
  std::vector<int> faulty_;
};

// True when some sector of `size` × `size` pixels of the aligned grid (remainders at the right and
// bottom not examined) is empty (red 0) in every pixel of `lower` and solid (red not 0) in every
// pixel of `upper`. Sectors reaching beyond either buffer do not count.
bool overhangCheck(std::span<const uint8_t> lower, std::span<const uint8_t> upper, int width,
                   int height, int size);

// Sector side in pixels for a pixel pitch of `xres` µm.
int SectorSize(double xres);

}  // namespace guard
