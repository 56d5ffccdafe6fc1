/*
 * Checks the parts of the vector export that need no model file: the inside test, the grouping of
 * holes, the layer JSON and the request limits. Outlines are built by hand from squares, and forms
 * are maps wrapped in a lookup function.
 */
#include "cmd/agent/vector.hpp"

#include <gtest/gtest.h>

#include <map>

namespace agent::vectorexport {
namespace {

// The outline starts at (x0, y0), the corner that decides which contours hold it when it is a
// hole.
poly::Polygon Square(float x0, float y0, float x1, float y1, bool filled) {
  return {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, filled, 0};
}

TEST(Vector, InPolygon) {
  const std::vector<Point> square{{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  EXPECT_TRUE(InPolygon(square, 5, 5));
  EXPECT_FALSE(InPolygon(square, 15, 5));
  // No edge has ends on both sides of y = -1, so nothing toggles.
  EXPECT_FALSE(InPolygon(square, 5, -1));
  EXPECT_FALSE(InPolygon({}, 0, 0));
}

TEST(Vector, HolesGoToEveryContourHoldingThem) {
  // Outer contour, hole, island in the hole, hole in the island; and a second part.
  const std::vector<poly::Polygon> outlines{
      Square(0, 0, 100, 100, true),  Square(10, 10, 90, 90, false),
      Square(20, 20, 80, 80, true),  Square(30, 30, 70, 70, false),
      Square(200, 0, 210, 10, true), Square(500, 500, 510, 510, false),  // held by nothing
  };
  const auto e = polygonToLayerSlice(outlines);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].Contour.size(), 4u);
  // The hole starting at (30, 30) lies in both the 0 to 100 and the 20 to 80 squares, so both get
  // it. The one starting at (10, 10) is outside the island.
  ASSERT_EQ(e[0].Holes.size(), 2u);  // its own hole and the island's
  EXPECT_EQ(e[0].Holes[0].Hole.front().X, 10);
  EXPECT_EQ(e[0].Holes[1].Hole.front().X, 30);
  ASSERT_EQ(e[1].Holes.size(), 1u);
  EXPECT_EQ(e[1].Holes[0].Hole.size(), 4u);
  EXPECT_TRUE(e[2].Holes.empty());
  EXPECT_EQ(LayerJSON({}), "{\"Expolygons\":null}");
  // Pins the number format: negative zero keeps its sign and small values use a short exponent.
  EXPECT_EQ(LayerJSON({{{{0, -0.f}, {12.5f, 1e-7f}}, {}}}),
            "{\"Expolygons\":[{\"Contour\":[{\"X\":0,\"Y\":-0},{\"X\":12.5,\"Y\":1e-7}],"
            "\"Holes\":null}]}");
}

// A reversed range is accepted because it has no layers. The text "x" is read as 0 and fails as a
// layer height, "-inf" parses but is not finite, and 1e30 in steps of 0.1 goes far past
// kMaxLayers.
TEST(Vector, RequestsThatWouldNeverEnd) {
  struct Case {
    std::map<std::string, std::string> form;
    bool ok;
  } cases[] = {
      {{{"minZ", "0"}, {"maxZ", "1"}, {"layer_height", "0.1"}}, true},
      {{{"minZ", "2"}, {"maxZ", "1"}, {"layer_height", "0.1"}}, true},
      {{{"minZ", "0"}, {"maxZ", "1"}, {"layer_height", "0"}}, false},
      {{{"minZ", "0"}, {"maxZ", "1"}, {"layer_height", "-1"}}, false},
      {{{"minZ", "0"}, {"maxZ", "1"}, {"layer_height", "x"}}, false},
      {{{"minZ", "-inf"}, {"maxZ", "1"}, {"layer_height", "0.1"}}, false},
      {{{"minZ", "0"}, {"maxZ", "1e30"}, {"layer_height", "0.1"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form.at("minZ") + " " + c.form.at("maxZ") + " " + c.form.at("layer_height"));
    auto r = ParseRequest([&](const std::string& name) {
      auto it = c.form.find(name);
      // ParseRequest also asks for "stl" and "name", which these forms leave out, so a missing
      // field reads as empty.
      return it == c.form.end() ? std::string() : it->second;
    });
    EXPECT_EQ(bool(r), c.ok);
  }
}

}  // namespace
}  // namespace agent::vectorexport
