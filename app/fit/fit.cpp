/*
 * Measures how far a placed model reaches past the screen and the build height, and puts the
 * result into words. Check works in pixels and converts each overshoot to millimetres; Sides lists
 * the screen edges crossed, and Describe wraps that list in a full sentence with the height added.
 */
#include "app/fit/fit.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace fit {

namespace {

std::string mm(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f mm", v);
  return text;
}

}  // namespace

Outside Check(const boundary::Boundaries& box, boundary::Offsets at, uint8_t rotate, double height,
              const Printer& p) {
  Outside out;
  // Written as a negated "greater or equal" so that a NaN bound also counts as an unfilled box and
  // returns all zeros.
  if (!(box.Xmax >= box.Xmin && box.Ymax >= box.Ymin)) return out;
  // In pixels first, as the drawer places it, so that every rotation code is measured alike.
  const auto placed = box.OnScreen(at, p.PixelX, p.PixelY, rotate);
  // With 0.035 mm pixels, X0 = -1223 gives 1223 * 0.035 = 42.8 mm; a positive X0 is clamped to 0.
  out.Left = std::max(0.0, -double(placed.X0)) * p.PixelX;
  out.Right = std::max(0.0, double(placed.X1) - double(p.Width)) * p.PixelX;
  out.Back = std::max(0.0, -double(placed.Y0)) * p.PixelY;
  out.Front = std::max(0.0, double(placed.Y1) - double(p.Height)) * p.PixelY;
  if (p.BuildHeight > 0) out.Top = std::max(0.0, height - p.BuildHeight);
  // Less than a pixel is the pixel grid, not a model that sticks out.
  for (double* v : {&out.Left, &out.Right}) *v = *v < p.PixelX ? 0 : *v;
  // Top has no such tolerance: a height above the limit by less than a pixel still counts.
  for (double* v : {&out.Back, &out.Front}) *v = *v < p.PixelY ? 0 : *v;
  return out;
}

std::string Sides(const Outside& o) {
  std::vector<std::string> parts;
  const std::pair<double, const char*> sides[] = {
      {o.Left, "left"}, {o.Right, "right"}, {o.Back, "back"}, {o.Front, "front"}};
  for (const auto& [by, name] : sides) {
    if (by > 0) parts.push_back(mm(by) + " past the " + name + " edge");
  }
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Three parts read "a, b and c": the last separator is " and ", earlier ones are commas.
    text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
  }
  return text;
}

std::string Describe(const Outside& o, const Printer& p) {
  if (o.Fits()) return "";
  const std::string sides = Sides(o);
  std::string text = "the model does not fit the printer: it reaches " + sides;
  if (!sides.empty()) {
    char screen[96];
    std::snprintf(screen, sizeof screen, " of the %.1f x %.1f mm screen",
                  double(p.Width) * p.PixelX, double(p.Height) * p.PixelY);
    text += screen;
  }
  if (o.Top > 0) {
    // With no edge crossed, the height follows "it reaches " directly, so the joining words are
    // left out.
    text += (sides.empty() ? "" : ", and ") + mm(o.Top) + " above the " + mm(p.BuildHeight) +
            " build height";
  }
  return text + "; what lies outside is cut off: move or scale the model to fit";
}

}  // namespace fit
