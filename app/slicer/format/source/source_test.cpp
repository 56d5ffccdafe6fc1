/*
 * Checks that extensions come out lower-cased with their dot, and that a dot in a directory name
 * does not count.
 */
#include "app/slicer/format/source/source.hpp"

#include <gtest/gtest.h>

namespace source {
namespace {

TEST(Source, Extension) {
  struct Case {
    const char* name;
    const char* ext;
  };
  for (const Case& c : {Case{"model.STL", ".stl"}, Case{"models.old/part", ""}, Case{".stl", ".stl"},
                        Case{"a.b.Obj", ".obj"}, Case{"noext", ""}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Extension(c.name), c.ext);
  }
  // Here Info answers a zero count and a null box.
  auto [count, box] = Info("/nonexistent", "models.old/part", 50);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(box, nullptr);
}

}  // namespace
}  // namespace source
