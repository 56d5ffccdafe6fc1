/*
 * Checks that an area entry lands in its 1-based slot and that image paths are joined correctly.
 */
#include "app/slicer/renderer/area/area.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Area, AddStoresInRangeOnly) {
  area::AreaStruct a;
  a.Layers.resize(3);
  a.path = "/tmp/plate";
  a.Add(2, 7500, 10000, 10000, 1, 1, 2, 3, 4);
  // One past the end and zero must both leave the table unchanged.
  a.Add(4, 1, 1, 1, 1, 1, 1, 1, 1);
  a.Add(0, 1, 1, 1, 1, 1, 1, 1, 1);
  EXPECT_EQ(a.Layers.size(), 3u);
  EXPECT_EQ(a.Layers[0].AreaCount, 0);
  EXPECT_FLOAT_EQ(a.Layers[1].TotalSolidArea, 7500);
  EXPECT_EQ(a.Layers[1].MaxY, 4);
  EXPECT_EQ(a.Layers[2].AreaCount, 0);
  EXPECT_EQ(a.LayerPath(17), "/tmp/plate/17.png");
}

}  // namespace
