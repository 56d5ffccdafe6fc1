/*
 * Turns a layer's polygon list into canvas pixels and area figures, and holds the geometric steps
 * that prepare the list. Drawing is done in list order with later polygons painted over earlier
 * ones, so a solid has to come before the holes inside it. Rotation and mirroring change the
 * points in place, while offsetting builds a new list through Clipper's integer coordinates.
 * Broken coordinates such as NaN or huge values are caught before the pixel conversion and before
 * the offset.
 */
#include "app/slicer/renderer/layer/render.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <polyclipping/clipper.hpp>

#include "app/mlog/mlog.hpp"
#include "app/slicer/boundary/boundary.hpp"
#include "app/syserror/syserror.hpp"

namespace layer {

namespace {

// Float → pixel index, truncating toward zero; out-of-range and NaN values land far outside.
int64_t truncPix(float v) {
  // Converting an out-of-range float to an integer is undefined behaviour, hence the limit. NaN
  // fails both comparisons, so it is caught here as well and becomes -1e15.
  if (!(v > -1e15f && v < 1e15f)) return v > 0 ? int64_t(1e15) : -int64_t(1e15);
  return int64_t(v);
}

Color randomColor(std::mt19937& rng, uint8_t alpha) {
  // Channels stop at 199, so debug colours stay distinct from a white fill.
  std::uniform_int_distribution<int> d(0, 199);
  return {uint8_t(d(rng)), uint8_t(d(rng)), uint8_t(d(rng)), alpha};
}

}  // namespace

void renderAreas(Canvas& canvas, const poly::Area& list, int wall, const Style& style, Stats* stats,
                 int64_t layerID, std::mt19937& rng) {
  for (const auto& p : list.Polygon) {
    if (!p.Filled && !p.Points.empty()) {
      // Looks at what has been painted so far: a blank pixel here means no solid lies under the
      // hole's first point. Alpha is not compared.
      const Color under = canvas.At(truncPix(p.Points[0].X), truncPix(p.Points[0].Y));
      if (under.R == style.Blank.R && under.G == style.Blank.G && under.B == style.Blank.B) {
        if (stats) ++stats->SkipAreas;
        // A skipped hole also stays out of the totals, since it would subtract area that was never
        // added.
        continue;
      }
    }
    if (stats && p.Area >= 0.01f) {
      if (p.Filled) {
        stats->TotalSolidArea += p.Area;
        ++stats->AreaCount;
        if (p.Area > stats->LargestArea) stats->LargestArea = p.Area;
        // Zero stands for "no area yet", so the first counted polygon sets the value.
        if (stats->SmallestArea == 0 || stats->SmallestArea > p.Area) stats->SmallestArea = p.Area;
      } else {
        stats->TotalSolidArea -= p.Area;
      }
    }
    Color fill = p.Filled ? style.Fill : style.Blank;
    Color stroke = style.Blank;
    // The stroke is centred on the outline, so half of it falls inside: wall 5 gives a 10 px
    // stroke and trims a solid spanning 20..60 to 25..55.
    double width = 2.0 * wall;
    if (style.Debug) {
      width = 2;
      fill = randomColor(rng, 51);
      stroke = randomColor(rng, 255);
    }
    if (!style.AntiAlias) {
      // Starts at the second point, so the edge from the last point back to the first gets no line
      // unless the contour repeats its first point.
      for (size_t i = 1; i < p.Points.size(); ++i) {
        canvas.Line(truncPix(p.Points[i - 1].X), truncPix(p.Points[i - 1].Y),
                    truncPix(p.Points[i].X), truncPix(p.Points[i].Y), style.Fill);
      }
    }
    canvas.FillPath(p.Points, fill, (style.Debug || wall > 0) ? width : 0, stroke);
  }
  if (stats && stats->TotalSolidArea < 0) {
    mlog::Add("Render", mlog::Error, "Total solid area is negative", layerID);
    stats->TotalSolidArea = 0;
  }
}

void rotateArea(poly::Area& area, uint8_t rotate) {
  if (rotate % 4 == 0) return;
  for (auto& p : area.Polygon)
    for (auto& pt : p.Points) {
      // The turn is about (0, 0), not the screen's centre, so one turn takes (3, 4) to (-4, 3),
      // off the screen.
      const boundary::Pixel t = boundary::QuarterTurn(rotate, {pt.X, pt.Y});
      pt = {t.X, t.Y};
    }
}

bool leavesScreen(const poly::Area& area, float width, float height) {
  for (const auto& p : area.Polygon)
    for (const auto& pt : p.Points) {
      // Written so that NaN counts as outside.
      if (!(pt.X >= 0 && pt.X <= width && pt.Y >= 0 && pt.Y <= height)) return true;
    }
  return false;
}

void mirrorArea(poly::Area& area, int mirror, float width, float height) {
  const bool mx = mirror == 1 || mirror == 3, my = mirror == 2 || mirror == 3;
  if (!mx && !my) return;
  for (auto& p : area.Polygon)
    for (auto& pt : p.Points) {
      // Works on edge positions, not pixel indices, so x = 0 maps to `width` and not to width - 1.
      if (mx) pt.X = width - pt.X;
      if (my) pt.Y = height - pt.Y;
    }
}

poly::Area OffsetPolygons(const poly::Area& area, double offset) {
  constexpr float kScale = 100000;
  // Clipper refuses coordinates beyond about 4.6e18; pixel positions stay far below that.
  constexpr double kLimit = 1e12;
  poly::Area out;
  out.Polygon.reserve(area.Polygon.size());
  for (const auto& p : area.Polygon) {
    ClipperLib::Path path;
    path.reserve(p.Points.size());
    bool sane = true;
    for (const auto& pt : p.Points) {
      const double x = double(pt.X * kScale), y = double(pt.Y * kScale);
      // The limit equals 10,000,000 px after scaling. The negated test also rejects NaN.
      if (!(std::fabs(x) < kLimit && std::fabs(y) < kLimit)) sane = false;
      path.emplace_back(ClipperLib::cInt(x), ClipperLib::cInt(y));
    }
    ClipperLib::Paths result;
    if (sane) {
      try {
        ClipperLib::ClipperOffset co(2, 0.25);
        co.AddPath(path, ClipperLib::jtMiter, ClipperLib::etClosedPolygon);
        // Each contour is offset alone, so Clipper treats a hole as an ordinary outline. Flipping
        // the sign makes a hole shrink when solids grow.
        co.Execute(result, (p.Filled ? offset : -offset) * kScale);
      } catch (const std::exception& e) {
        mlog::Add("Render", mlog::Error, "Offset failed", syserror::Describe(e));
        sane = false;
      }
    }
    // An empty result passes this test, so a polygon that is offset away disappears from the list.
    if (!sane || result.size() > 2) {
      if (sane) {
        mlog::Add(
            "Render", mlog::Error,
            "Erode algorithm split polygon into many parts which could cause bad output, revert "
            "back to original polygon but end print could lose details");
      }
      out.Polygon.push_back(p);
      continue;
    }
    for (const auto& r : result) {
      // Area remains that of the source contour, so the statistics do not follow the offset.
      poly::Polygon q{{}, p.Filled, p.Area};
      q.Points.reserve(r.size());
      for (const auto& ip : r) q.Points.push_back({float(ip.X) / kScale, float(ip.Y) / kScale});
      out.Polygon.push_back(std::move(q));
    }
  }
  return out;
}

}  // namespace layer
