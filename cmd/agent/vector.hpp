// The vector slice export (POST /slice/vector): a model cut into layers between two heights,
// each layer's outlines grouped into outer contours with their holes, written as JSON piece by
// piece so that memory holds one layer's outlines and the piece being sent, whatever the number
// of layers. Kept apart from the HTTP code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/slicer/renderer/poly/poly.hpp"
#include "app/status/status.hpp"

namespace agent {

namespace vectorexport {

// Reply types; JSON keys are the field names. Y is the model's Y negated.
struct Point {
  float X = 0;
  float Y = 0;
};
struct Hole {
  std::vector<Point> Hole;
};
struct Expolygon {
  std::vector<Point> Contour;
  std::vector<agent::vectorexport::Hole> Holes;
};

// Whether (x, y) lies inside the outline by the even-odd rule (single precision); false for an
// outline without points.
bool InPolygon(const std::vector<Point>& outline, float x, float y);

// One expolygon per filled outline, in list order; each hole outline goes, whole, to every
// contour that holds its first point. Holes held by no contour are left out.
std::vector<Expolygon> polygonToLayerSlice(const std::vector<poly::Polygon>& outlines);

// The JSON text of one layer: {"Expolygons":[…]} or {"Expolygons":null}.
std::string LayerJSON(const std::vector<Expolygon>& expolygons);

// The request's values. minZ, maxZ and layer_height are 32-bit float texts (0 when they do not
// parse). Refused, with a message for the user, when layer_height is not above 0, a height is
// not finite, or the range would need more than kMaxLayers layers.
constexpr int64_t kMaxLayers = 1000000;
struct Request {
  std::string stl, name;
  double minZ = 0, maxZ = 0, layerHeight = 0;
};
[[nodiscard]] status::Result<Request> ParseRequest(
    const std::function<std::string(const std::string&)>& form);

// A vector slice in progress.
class Slice {
 public:
  // Loads the model (OBJ by its ".obj" extension, else STL) and orders it by height. A model
  // that cannot be read has no triangles.
  explicit Slice(Request request);
  ~Slice();
  bool HasTriangles() const;
  // Appends the next piece of the reply text to `out` (the opening, one layer, or the closing
  // with the name and a line feed); false once the reply is complete. Layers are cut from minZ
  // in steps of layer_height while the height does not exceed maxZ (within 1e-4 of a layer).
  bool Next(std::string& out);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vectorexport

}  // namespace agent
