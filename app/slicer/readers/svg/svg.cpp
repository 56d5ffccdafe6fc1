/*
 * Turns a drawing of stacked groups into rendered layers without a mesh. SliceRender streams the
 * document twice: the first pass counts groups and measures the polygons, the offsets follow from
 * that extent, and the second pass converts points to pixels and fills one drawer at a time. A
 * drawer is opened by begin and given up by end, which also advances the layer number, so the two
 * must alternate. Info just counts groups, and Parse leaves an empty triangle table.
 */
#include "app/slicer/readers/svg/svg.hpp"

#include <charconv>
#include <cstring>

#include "app/mlog/mlog.hpp"
#include "app/slicer/renderer/engine.hpp"

namespace svg {

namespace {

// The whole text has to be a number: "5x" fails, though v may then already hold 5, so callers must
// look at the result. The plus sign is removed because std::from_chars does not accept one.
bool parseNumber(std::string_view s, double& v) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

PolygonStruct decode(const char** attributes) {
  PolygonStruct p;
  for (const char** a = attributes; a[0] && a[1]; a += 2) {
    std::string_view name(a[0]);
    if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) {
      name.remove_prefix(colon + 1);
    }
    if (name == "points") p.Points = a[1];
    if (name == "style") p.Fill = a[1];
  }
  return p;
}

// Widens X and Y only: the stack's heights come from its layers, not from the drawing.
void widen(boundary::Boundaries& box, float x, float y) {
  if (x < box.Xmin) box.Xmin = x;
  if (x > box.Xmax) box.Xmax = x;
  if (y < box.Ymin) box.Ymin = y;
  if (y > box.Ymax) box.Ymax = y;
}

}  // namespace

void forEachPair(std::string_view points, const std::function<void(double, double)>& visit) {
  size_t start = 0;
  // After the last piece start becomes size + 1 and the loop ends; a text that ends in a space
  // gives one more, empty piece, which is dropped for want of a comma.
  while (start <= points.size()) {
    size_t end = points.find(' ', start);
    if (end == std::string_view::npos) end = points.size();
    const std::string_view piece = points.substr(start, end - start);
    const size_t comma = piece.find(',');
    if (comma != std::string_view::npos) {
      std::string_view ys = piece.substr(comma + 1);
      ys = ys.substr(0, ys.find(','));
      double x = 0, y = 0;
      if (parseNumber(piece.substr(0, comma), x) && parseNumber(ys, y)) visit(x, y);
    }
    start = end + 1;
  }
}

void SVG::Info() {
  format::Options& o = Engine().Options();
  o.Boundary = std::make_shared<boundary::Boundaries>(boundary::NewBoundaries());
  int64_t layers = 0;
  auto read = Stream(o.File, [&](std::string_view name, const char**) {
    if (name == "g") ++layers;
    return true;
  });
  if (!read) {
    mlog::Add("SVG", mlog::Error, "SVG Problem", read.error());
    return;
  }
  o.LayerCount = layers;
}

slice::Tris& SVG::Parse(float, float) {
  Engine().Tris() = slice::Tris();
  return Engine().Tris();
}

std::pair<bool, int64_t> SVG::SliceRender(const std::string&) {
  format::Options& o = Engine().Options();
  renderer::Engine& engine = Engine();
  o.Running = true;
  // Each return below goes through here, so Running is cleared on failure too.
  auto finish = [&o](bool ok, int64_t layers = 0) {
    o.Running = false;
    mlog::Add("SVG", mlog::Notice, "SVG Converted");
    return std::pair<bool, int64_t>{ok, layers};
  };
  // The bounds pass below counts the layers as the information pass would.
  o.Boundary = std::make_shared<boundary::Boundaries>(boundary::NewBoundaries());
  if (o.IsKilled()) return finish(false);

  // The drawing's extent places it on the screen.
  o.XOffset = o.YOffset = 0;
  boundary::Boundaries box = boundary::NewBoundaries();
  int64_t layers = 0;
  auto bounds = Stream(o.File, [&](std::string_view name, const char** attributes) {
    if (name == "g") ++layers;
    if (name == "polygon") {
      forEachPair(decode(attributes).Points,
                  [&](double x, double y) { widen(box, float(x), float(y)); });
    }
    return true;
  });
  if (!bounds) {
    mlog::Add("SVG", mlog::Error, "SVG File Problem", bounds.error());
    return finish(false);
  }
  o.LayerCount = layers;
  const boundary::Offsets off = box.OffsetCalc(o.AutoCenter, o.XPixelSize, o.YPixelSize,
                                               int(o.PHeight), int(o.PWidth), o.ImageRotate);
  o.XOffset = off.XOffset;
  o.YOffset = off.YOffset;
  if (o.IsKilled()) return finish(false);

  // Layer 1 is open before the first element arrives. With three groups, the second and the third
  // each close a layer, the end() after the stream closes the last one, and n - 1 = 4 - 1 = 3 is
  // returned.
  int64_t n = 1;
  bool firstGroup = true, killed = false;
  std::unique_ptr<layer::LayerDrawer> drawer;
  auto begin = [&] {
    drawer = engine.NewLayer(n);
    mlog::Add("SVG", mlog::Notice, n < o.StartLayer ? "Skipping Layer" : "Extracting Layer", n);
  };
  auto end = [&] {
    if (n < o.StartLayer) {
      engine.Skip(n);
    } else {
      engine.Submit(std::move(drawer), false);
    }
    ++n;
  };
  begin();
  auto rendered = Stream(o.File, [&](std::string_view name, const char** attributes) {
    if (o.IsKilled()) {
      // Stream reports a stop asked for here as success, so this flag is what tells a killed job
      // from a finished one.
      killed = true;
      return false;
    }
    if (name == "g") {
      if (firstGroup) {
        firstGroup = false;
      } else {
        end();
        begin();
      }
    } else if (name == "polygon" && n >= o.StartLayer) {
      const PolygonStruct p = decode(attributes);
      size_t added = 0;
      forEachPair(p.Points, [&](double x, double y) {
        // Millimetres become pixels: with pixels of 0.1 mm and an offset of 200, x = -5 lands at
        // -5 / 0.1 + 200 = 150.
        drawer->AddPoint(float(x / o.XPixelSize + o.XOffset), float(y / o.YPixelSize + o.YOffset));
        ++added;
      });
      if (added > 0) drawer->CloseArea(p.Fill == "fill: white");
    }
    return true;
  });
  if (!rendered) {
    mlog::Add("SVG", mlog::Error, "SVG File Problem", rendered.error());
    return finish(false);
  }
  if (killed) return finish(false);
  end();
  return finish(true, n - 1);
}

}  // namespace svg
