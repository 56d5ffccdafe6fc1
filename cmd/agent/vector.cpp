/*
 * Turns a model file into a JSON reply of layer outlines, one piece at a time. ParseRequest checks
 * the form values, the Slice constructor loads and sorts the triangles, and repeated calls to Next
 * append text until one returns false. For each layer Next cuts the triangles into outlines with a
 * drawer, groups them with polygonToLayerSlice and writes them with LayerJSON. The pieces are
 * valid JSON only when joined in order, and the position between calls lives in Slice::State.
 */
#include "cmd/agent/vector.hpp"

#include <charconv>
#include <cmath>

#include "app/jsonio/writer.hpp"
#include "app/slicer/format/format.hpp"
#include "app/slicer/readers/obj/obj.hpp"
#include "app/slicer/readers/source/source.hpp"
#include "app/slicer/readers/stl/stl.hpp"
#include "app/slicer/renderer/layer/drawer.hpp"
#include "app/slicer/renderer/layer/options.hpp"

namespace agent::vectorexport {

namespace {

// The whole text must be a number: "1.5mm", an empty text or a value beyond float range gives 0.
// from_chars takes no leading plus sign, so it is dropped first. Texts such as "-inf" do parse,
// which is why ParseRequest tests for finite values.
float parseFloat(const std::string& text) {
  std::string_view s(text);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  float v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

void number(jsonio::Writer& w, float v) {
  // A model with non-finite coordinates has nothing JSON can say there.
  if (!w.Float32(v)) (void)w.Float32(0);
}

void points(jsonio::Writer& w, const std::vector<Point>& list) {
  if (list.empty()) return w.Null();
  w.BeginArray();
  for (const Point& p : list) {
    w.Element();
    w.BeginObject();
    w.Key("X");
    number(w, p.X);
    w.Key("Y");
    number(w, p.Y);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

// Counts the edges crossed by a ray going right from the point; an odd count means inside. For the
// square 0 to 10 and the point (5, 5), the edge at x = 10 toggles and the one at x = 0 does not.
// Comparing both ends with the same > counts a shared corner once and skips level edges, so the
// division never has a zero divisor.
bool InPolygon(const std::vector<Point>& outline, float x, float y) {
  bool inside = false;
  if (outline.empty()) return false;
  // Starting j at the last point adds the closing edge. The empty test must come first, or size()
  // - 1 would wrap round.
  size_t j = outline.size() - 1;
  for (size_t i = 0; i < outline.size(); ++i) {
    const Point& a = outline[i];
    const Point& b = outline[j];
    if ((a.Y > y) != (b.Y > y) && x < (b.X - a.X) * (y - a.Y) / (b.Y - a.Y) + a.X) {
      inside = !inside;
    }
    j = i;
  }
  return inside;
}

std::vector<Expolygon> polygonToLayerSlice(const std::vector<poly::Polygon>& outlines) {
  auto copy = [](const std::vector<poly::Point>& from) {
    std::vector<Point> to;
    to.reserve(from.size());
    for (const poly::Point& p : from) to.push_back({p.X, p.Y});
    return to;
  };
  std::vector<Expolygon> out;
  // Contours are all collected before the holes are placed, so a hole listed ahead of its contour
  // still finds it.
  for (const poly::Polygon& p : outlines) {
    if (p.Filled) out.push_back({copy(p.Points), {}});
  }
  for (const poly::Polygon& p : outlines) {
    if (p.Filled || p.Points.empty()) continue;
    const poly::Point first = p.Points.front();
    for (Expolygon& e : out) {
      if (InPolygon(e.Contour, first.X, first.Y)) e.Holes.push_back({copy(p.Points)});
    }
  }
  return out;
}

std::string LayerJSON(const std::vector<Expolygon>& expolygons) {
  jsonio::Writer w(jsonio::Style::Compact);
  w.BeginObject();
  w.Key("Expolygons");
  if (expolygons.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Expolygon& e : expolygons) {
      w.Element();
      w.BeginObject();
      w.Key("Contour");
      points(w, e.Contour);
      w.Key("Holes");
      if (e.Holes.empty()) {
        w.Null();
      } else {
        w.BeginArray();
        for (const Hole& h : e.Holes) {
          w.Element();
          w.BeginObject();
          w.Key("Hole");
          points(w, h.Hole);
          w.EndObject();
        }
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

status::Result<Request> ParseRequest(const std::function<std::string(const std::string&)>& form) {
  Request r;
  r.stl = form("stl");
  r.name = form("name");
  r.minZ = parseFloat(form("minZ"));
  r.maxZ = parseFloat(form("maxZ"));
  r.layerHeight = parseFloat(form("layer_height"));
  // Written as a negation so that NaN is refused too, along with the 0 that parseFloat gives for
  // unreadable text.
  if (!(r.layerHeight > 0)) {
    return status::Fail("layer_height must be a number of millimetres above 0");
  }
  // A NaN height makes the range comparison below false, so it would slip through without this
  // test.
  if (!std::isfinite(r.minZ) || !std::isfinite(r.maxZ) || !std::isfinite(r.layerHeight)) {
    return status::Fail("minZ, maxZ and layer_height must be finite numbers of millimetres");
  }
  // Both ends are cut, so a range of n steps makes n + 1 layers: 0 to 1 by 0.1 makes 11. Hence >=
  // and not >. A maxZ below minZ passes and gives a reply without layers.
  if (r.maxZ >= r.minZ && (r.maxZ - r.minZ) / r.layerHeight >= double(kMaxLayers)) {
    return status::Fail("minZ to maxZ in steps of layer_height makes more than " +
                        std::to_string(kMaxLayers) + " layers; use a larger layer_height");
  }
  return r;
}

struct Slice::State {
  Request request;
  slice::Tris tris;
  format::Options options;
  layer::Settings settings;
  double z = 0;
  int64_t layer = 0;
  // The triangle range of the previous layer, handed back to SameHeight as the starting point for
  // the next.
  uint32_t first = 0, last = 0;
  enum class Step { Open, Layers, Close, Done } step = Step::Open;

  // z has not passed maxZ. The heights arrive as 32-bit values and are summed in 64 bits, so
  // 0.05 + 99 × 0.1 lands a hair above 9.95: a ten-thousandth of a layer counts as reached,
  // which gives the layer a person asking for 0.05 to 9.95 expects.
  bool Within() const { return z <= request.maxZ + request.layerHeight * 1e-4; }
};

Slice::Slice(Request request) : s_(std::make_unique<State>()) {
  s_->request = std::move(request);
  auto loaded = source::Extension(s_->request.stl) == ".obj" ? obj::Load(s_->request.stl)
                                                             : stl::Load(s_->request.stl);
  // A failed load leaves tris empty, which callers learn from HasTriangles.
  if (loaded) s_->tris = std::move(*loaded);
  s_->tris.SortByZ();
  // Pixel size 1 and no offsets: the drawer turns model (x, y) into (x, -y).
  s_->options.File = s_->request.stl;
  s_->options.XPixelSize = s_->options.YPixelSize = 1;
  s_->settings = layer::FromOptions(s_->options);
  s_->z = s_->request.minZ;
}

// Defined here because unique_ptr needs the complete State to delete it.
Slice::~Slice() = default;

bool Slice::HasTriangles() const { return s_->tris.Len() > 0; }

bool Slice::Next(std::string& out) {
  State& s = *s_;
  switch (s.step) {
    case State::Step::Open:
      out += "{\"Layers\":";
      if (s.Within()) {
        out += '[';
        s.step = State::Step::Layers;
      } else {
        out += "null";
        s.step = State::Step::Close;
      }
      return true;
    case State::Step::Layers: {
      const float z = float(s.z);
      std::tie(s.first, s.last) = s.tris.SameHeight(z, s.first, s.last);
      // The count goes up before use, so the first layer is 1; the comma test below relies on
      // that.
      layer::LayerDrawer drawer(s.settings, ++s.layer);
      s.tris.SliceLayer(
          [&drawer](const point::Points& p, bool filled) { drawer.SegmentDraw(p, filled); },
          s.layer, z, s.first, s.last);
      if (s.layer > 1) out += ',';
      out += LayerJSON(polygonToLayerSlice(drawer.Areas.Polygon));
      s.z += s.request.layerHeight;
      // Tested right after the step, so the closing bracket goes out with the last layer.
      if (!s.Within()) {
        out += ']';
        s.step = State::Step::Close;
      }
      return true;
    }
    case State::Step::Close: {
      // The name comes from the request, so the writer quotes and escapes it.
      jsonio::Writer w(jsonio::Style::Compact);
      w.String(s.request.name);
      out += ",\"Name\":" + w.Take() + "}\n";
      s.step = State::Step::Done;
      return true;
    }
    case State::Step::Done:
      return false;
  }
  return false;
}

}  // namespace agent::vectorexport
