// Drawing one layer's polygon list onto its canvas, and the geometric steps before it (rotation,
// mirroring, offsetting), independent of where the settings come from.
#pragma once

#include <cstdint>
#include <random>

#include "app/slicer/renderer/layer/canvas.hpp"
#include "app/slicer/renderer/poly/poly.hpp"

namespace layer {

struct Style {
  Color Fill;             // solid areas
  Color Blank;            // holes and background
  bool AntiAlias = true;  // false: edges also get one-pixel lines in Fill
  bool Debug = false;     // random translucent fills with stroked outlines
};

// Area statistics of one drawing, in px².
struct Stats {
  int64_t AreaCount = 0;
  float TotalSolidArea = 0;
  float SmallestArea = 0;
  float LargestArea = 0;
  int64_t SkipAreas = 0;
};

// Draws `list` in order onto `canvas`: filled polygons in Style.Fill, holes in Style.Blank; a
// hole whose first point lies on a pixel already blank in R, G, B is skipped. With wall > 0 every
// outline is also stroked 2 × wall wide in Blank. Statistics (polygons of area ≥ 0.01) go to
// `stats` when given; a negative total is logged for `layerID` and clamped to 0. `rng` feeds the
// Debug colours.
void renderAreas(Canvas& canvas, const poly::Area& list, int wall, const Style& style, Stats* stats,
                 int64_t layerID, std::mt19937& rng);

// Every point turned by the screen's rotation code: `rotate` quarter turns of (X, Y) → (−Y, X).
void rotateArea(poly::Area& area, uint8_t rotate);

// True when a point lies outside the width × height screen (edges included in the screen).
bool leavesScreen(const poly::Area& area, float width, float height);

// mirror 1 or 3: X := width − X; 2 or 3: Y := height − Y; anything else leaves the points.
void mirrorArea(poly::Area& area, int mirror, float width, float height);

// Every polygon offset by `offset` pixels (grown when filled, shrunk when a hole) with miter
// joins (limit 2) on coordinates scaled by 100000; results keep the source's Filled and Area.
// A polygon that splits into more than two parts stays as it was (logged). The input is unchanged.
poly::Area OffsetPolygons(const poly::Area& area, double offset);

}  // namespace layer
