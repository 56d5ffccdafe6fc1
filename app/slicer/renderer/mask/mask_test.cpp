#include "app/slicer/renderer/mask/mask.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/img/img.hpp"

namespace fs = std::filesystem;

namespace {

TEST(Mask, OffsetScalesColourByTheMask) {
  std::vector<uint8_t> pix = {200, 200, 200, 255, 200, 100, 50, 255, 9, 9, 9, 9};
  const std::vector<uint8_t> m = {255, 0, 128, 0, 255, 255, 255, 255};
  mask::Offset(pix, m);
  // White keeps, black blanks, 128 halves (truncated); alpha and the unmasked pixel untouched.
  EXPECT_EQ(pix, (std::vector<uint8_t>{200, 0, 100, 255, 200, 100, 50, 255, 9, 9, 9, 9}));
  mask::Offset(pix, {});
  EXPECT_EQ(pix[0], 200);
}

// Every pair of colour and mask bytes, in a buffer whose length is not a multiple of the
// vector width, against the plain formula.
TEST(Mask, OffsetMatchesTheFormulaForEveryByte) {
  const size_t pixels = 65536 / 3 + 7;
  std::vector<uint8_t> pix(pixels * 4), m(pixels * 4);
  for (size_t k = 0; k < pixels; ++k) {
    for (size_t c = 0; c < 3; ++c) {
      const size_t j = k * 3 + c;  // the j-th colour byte holds the pair (j / 256, j % 256)
      pix[k * 4 + c] = uint8_t(j / 256);
      m[k * 4 + c] = uint8_t(j);
    }
    pix[k * 4 + 3] = uint8_t(k);
    m[k * 4 + 3] = uint8_t(~k);
  }
  std::vector<uint8_t> want = pix;
  for (size_t i = 0; i < want.size(); ++i)
    if (i % 4 != 3) want[i] = uint8_t(unsigned(m[i]) * want[i] / 255);
  mask::Offset(pix, m);
  EXPECT_EQ(pix, want);
}

TEST(Mask, LoadLightensAndFallsBack) {
  char tmpl[] = "/tmp/mask_testXXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const auto cwd = fs::current_path();
  png::RGBA img{2, 1, {0, 100, 200, 255, 128, 127, 255, 255}};
  ASSERT_TRUE(img::SaveToPngFile(dir / "mask", img));

  struct Case {
    float effect;
    std::vector<uint8_t> want;
  } cases[] = {
      {50, {127, 227, 255, 255, 255, 254, 255, 255}},
      {0, {0, 100, 200, 255, 128, 127, 255, 255}},
      {-10, {0, 75, 175, 230, 103, 102, 230, 230}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.effect);
    EXPECT_EQ(mask::Load(dir, c.effect), c.want);
  }

  // No mask in the directory: the agent's default mask under the working directory, if any.
  fs::create_directories(dir / "other");
  fs::current_path(dir / "other");
  EXPECT_TRUE(mask::Load((dir / "other").string(), 50).empty());
  EXPECT_TRUE(mask::Load("", 50).empty());
  fs::create_directories(dir / "other/public/plates");
  fs::copy_file(dir / "mask.png", dir / "other/public/plates/mask.png");
  EXPECT_EQ(mask::Load("", 0).size(), 8u);
  EXPECT_EQ(mask::Load((dir / "other").string(), 0).size(), 8u);
  std::ofstream(dir / "other/mask.png") << "garbage";
  EXPECT_TRUE(mask::Load((dir / "other").string(), 0).empty());
  fs::current_path(cwd);
  fs::remove_all(dir);
}

// A grey mask scales a coverage plane's box as Offset scales the RGBA image's R, G and B, for
// every product of two bytes, and leaves the rest of the plane alone; a mask whose channels
// differ somewhere has no coverage form.
TEST(Mask, CoveragePlaneIsScaledAsRgba) {
  constexpr int w = 53, h = 7;
  std::vector<uint8_t> mask(size_t(w) * h * 4), plane(size_t(w) * h), rgba(plane.size() * 4);
  for (size_t i = 0; i < plane.size(); ++i) {
    const uint8_t m = uint8_t(i * 97 % 256), v = uint8_t(i * 31 % 256);
    mask[4 * i] = mask[4 * i + 1] = mask[4 * i + 2] = m, mask[4 * i + 3] = 255;
    plane[i] = v;
    rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = v, rgba[4 * i + 3] = 255;
  }
  const std::optional<std::vector<uint8_t>> grey = mask::AsCoverage(mask);
  ASSERT_TRUE(grey);
  mask::OffsetCoverage(plane, *grey, w, 2, 1, 51, 6);
  mask::Offset(rgba, mask, w, 2, 1, 51, 6);
  for (size_t i = 0; i < plane.size(); ++i) ASSERT_EQ(plane[i], rgba[4 * i]) << i;
  // A mask of fewer pixels than the screen (another screen's) reaches as far on both.
  const std::vector<uint8_t> shorter(mask.begin(), mask.begin() + 4 * (w * 3 + 17));
  mask::OffsetCoverage(plane, *mask::AsCoverage(shorter), w, 0, 0, w, h);
  mask::Offset(rgba, shorter, w, 0, 0, w, h);
  for (size_t i = 0; i < plane.size(); ++i) ASSERT_EQ(plane[i], rgba[4 * i]) << i;
  mask::OffsetCoverage(plane, *mask::AsCoverage(shorter));  // without a box, pixel by pixel
  mask::Offset(rgba, shorter);
  for (size_t i = 0; i < plane.size(); ++i) ASSERT_EQ(plane[i], rgba[4 * i]) << i;
  mask[5] = 1;  // one pixel's green differs
  EXPECT_FALSE(mask::AsCoverage(mask));
}

}  // namespace
