/*
 * Runs the built-in machine document, profile list and mask through the program's own decoders and
 * compares the results with fixed values. A document that no longer parses fails here, as does one
 * whose checked values change. The tests share no state.
 */
#include "app/defaults/defaults.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/jsonio/jsonio.hpp"
#include "app/machine/machine.hpp"
#include "app/png/decode.hpp"
#include "app/profile/profile.hpp"

namespace defaults {
namespace {

// The built-in documents must decode into the records the slicer builds jobs from, with the
// values the simulator and the command-line slicer promise.
TEST(Defaults, MachineDecodes) {
  machine::Configuration m;
  ASSERT_TRUE(jsonio::Decode(kMachineJSON, m));
  EXPECT_EQ(m.ProjectorWidth, 3840);
  EXPECT_EQ(m.ProjectorHeight, 2400);
  EXPECT_DOUBLE_EQ(m.XYRes, 35);
  EXPECT_EQ(m.DefaultProfile, 1);
  EXPECT_EQ(m.PreviewGenerate, 0);
}

TEST(Defaults, ProfilesDecode) {
  profile::ProfilesStruct list;
  ASSERT_TRUE(jsonio::Decode(kProfilesJSON, list));
  // An assertion, not an expectation: the loop below indexes three elements and must not run on a
  // shorter list.
  ASSERT_EQ(list.size(), 3u);
  struct Want {
    int64_t id;
    float depth, cure;
    uint8_t adapt;
  };
  const Want want[] = {{1, 50, 8, 0}, {2, 25, 12, 0}, {3, 50, 8, 1}};
  for (size_t i = 0; i < 3; ++i) {
    // Adds the row index to the message of a failed comparison.
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].ProfileID, want[i].id);
    EXPECT_FLOAT_EQ(list[i].Depth, want[i].depth);
    EXPECT_FLOAT_EQ(list[i].CureTime, want[i].cure);
    EXPECT_EQ(list[i].AdaptSlicing, want[i].adapt);
  }
}

TEST(Defaults, MaskIsWhiteOverTheScreen) {
  const std::string& file = DefaultMaskPNG();
  auto mask = png::Decode({reinterpret_cast<const uint8_t*>(file.data()), file.size()});
  // Stops the test with the decoder's message before mask is dereferenced.
  ASSERT_TRUE(mask) << mask.error().message();
  EXPECT_EQ(mask->Width, 3840);
  EXPECT_EQ(mask->Height, 2400);
  EXPECT_TRUE(std::all_of(mask->Pix.begin(), mask->Pix.end(), [](uint8_t b) { return b == 255; }));
}

}  // namespace
}  // namespace defaults
