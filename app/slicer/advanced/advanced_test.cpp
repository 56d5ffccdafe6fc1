#include "app/slicer/advanced/advanced.hpp"

#include <gtest/gtest.h>
#include <spng.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "app/img/img.hpp"

namespace advanced {
namespace {

namespace fs = std::filesystem;
using Pixel = std::array<uint8_t, 3>;

// A 4 x 2 image: every pixel `fill` except those listed.
png::RGBA Image(Pixel fill, std::vector<std::pair<int, Pixel>> marks = {}, int width = 4) {
  png::RGBA image{width, 2, {}};
  for (int i = 0; i < width * 2; ++i) {
    Pixel p = fill;
    for (const auto& [at, value] : marks) {
      if (at == i) p = value;
    }
    image.Pix.insert(image.Pix.end(), {p[0], p[1], p[2], 255});
  }
  return image;
}

// Decoded by libspng, independent of our own decoder.
std::optional<std::vector<Pixel>> Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  spng_ctx* ctx = spng_ctx_new(0);
  size_t size = 0;
  std::vector<uint8_t> rgb;
  bool ok = spng_set_png_buffer(ctx, bytes.data(), bytes.size()) == 0 &&
            spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size) == 0;
  if (ok) {
    rgb.resize(size);
    ok = spng_decode_image(ctx, rgb.data(), size, SPNG_FMT_RGB8, 0) == 0;
  }
  spng_ctx_free(ctx);
  if (!ok) return std::nullopt;
  std::vector<Pixel> pixels;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) pixels.push_back({rgb[i], rgb[i + 1], rgb[i + 2]});
  return pixels;
}

std::vector<Pixel> Pixels(const png::RGBA& image) {
  std::vector<Pixel> pixels;
  for (size_t i = 0; i < image.Pix.size(); i += 4) {
    pixels.push_back({image.Pix[i], image.Pix[i + 1], image.Pix[i + 2]});
  }
  return pixels;
}

std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

const png::RGBA kLeft = Image({0, 0, 0}, {{0, {255, 255, 255}}, {4, {255, 255, 255}}});
const png::RGBA kRight = Image({0, 0, 0}, {{3, {255, 255, 255}}, {7, {255, 255, 255}}});
const png::RGBA kBoth =
    Image({0, 0, 0},
          {{0, {255, 255, 255}}, {4, {255, 255, 255}}, {3, {255, 255, 255}}, {7, {255, 255, 255}}});

// Source plates in directories of a fresh temporary directory, and the combined plate's directory.
class Advanced : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "advancedXXXXXX").string();
    root_ = mkdtemp(pattern.data());
    combined_.CustomDir = root_ / "combined";
    fs::create_directory(combined_.CustomDir);
    profiles_ = {Profile(1, 8), Profile(2, 12), Profile(3, 8), Profile(4, 0)};
  }
  void TearDown() override { fs::remove_all(root_); }

  static profile::Struct Profile(int64_t id, float cure) {
    profile::Struct f;
    f.ProfileID = id;
    f.CureTime = cure;
    return f;
  }
  // Plate `id` with profile `profileID` and `layers` layers, every layer the image `layer`.
  void AddPlate(plate::PlatesStruct& list, int64_t id, int64_t profileID, int64_t layers,
                const png::RGBA& layer, const std::string& dirName = "") {
    auto p = std::make_shared<plate::PlateStruct>();
    p->PlateID = id;
    p->ProfileID = profileID;
    p->LayersCount = layers;
    p->CustomDir = root_ / (dirName.empty() ? "plate" + std::to_string(id) : dirName);
    fs::create_directories(p->CustomDir);
    for (int64_t n = 1; n <= layers; ++n) {
      ASSERT_TRUE(img::SaveToPngFile(p->CustomDir + "/" + std::to_string(n), layer));
    }
    list.push_back(p);
  }
  fs::path Out(const std::string& name) const { return fs::path(combined_.CustomDir) / name; }

  fs::path root_;
  plate::PlateStruct combined_;
  plate::PlatesStruct plates_;
  profile::ProfilesStruct profiles_;
};

TEST_F(Advanced, EightAndTwelveSecondsMakeTwoImagesPerLayer) {
  AddPlate(plates_, 2, 1, 3, kLeft);   // 8 s
  AddPlate(plates_, 3, 2, 3, kRight);  // 12 s
  ASSERT_TRUE(GenerateAdvancedPlateLocally(combined_, {2, 3}, 7, plates_, profiles_));
  EXPECT_EQ(combined_.LayersCount, 3);
  EXPECT_EQ(combined_.Path, "Advanced Plate 3");
  EXPECT_EQ(combined_.ProfileID, 7);
  EXPECT_EQ(combined_.CureTimes, (std::vector<double>{8, 4}));
  EXPECT_TRUE(combined_.Processed);
  EXPECT_EQ(Files(combined_.CustomDir),
            (std::vector<std::string>{"1-1.png", "1.png", "2-1.png", "2.png", "3-1.png", "3.png"}));
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Read(Out(std::to_string(n) + "-1.png")), Pixels(kRight));  // the 12 s plate only
    EXPECT_EQ(Read(Out(std::to_string(n) + ".png")), Pixels(kBoth));     // both
  }
}

TEST_F(Advanced, EqualCureTimesMakeOneGroup) {
  AddPlate(plates_, 2, 1, 2, kLeft);
  AddPlate(plates_, 3, 3, 2, kRight);
  ASSERT_TRUE(GenerateAdvancedPlateLocally(combined_, {2, 3}, 1, plates_, profiles_));
  EXPECT_EQ(combined_.CureTimes, (std::vector<double>{8}));
  EXPECT_EQ(Files(combined_.CustomDir), (std::vector<std::string>{"1.png", "2.png"}));
  EXPECT_EQ(Read(Out("2.png")), Pixels(kBoth));
}

TEST_F(Advanced, ShorterPlateLeavesItsGroupEmptyAbove) {
  AddPlate(plates_, 2, 2, 10, kRight);  // 12 s, 10 layers
  AddPlate(plates_, 3, 1, 20, kLeft);   // 8 s, 20 layers
  ASSERT_TRUE(GenerateAdvancedPlateLocally(combined_, {2, 3}, 2, plates_, profiles_));
  EXPECT_EQ(combined_.LayersCount, 20);
  EXPECT_EQ(combined_.Path, "Advanced Plate 20");
  EXPECT_TRUE(combined_.Processed);
  EXPECT_EQ(Files(combined_.CustomDir).size(), 30u);
  EXPECT_EQ(Read(Out("10-1.png")), Pixels(kRight));
  EXPECT_EQ(Read(Out("10.png")), Pixels(kBoth));
  EXPECT_FALSE(fs::exists(Out("11-1.png")));
  EXPECT_EQ(Read(Out("11.png")), Pixels(kLeft));
  EXPECT_EQ(Read(Out("20.png")), Pixels(kLeft));
  EXPECT_FALSE(fs::exists(Out("21.png")));
}

TEST_F(Advanced, NoCureTimeOrNoPlatesWriteNothing) {
  struct Case {
    std::string name;
    std::vector<int64_t> ids;
    std::vector<double> cureTimes;
    int64_t layers;
  };
  AddPlate(plates_, 2, 4, 2, kLeft);   // profile of 0 s
  AddPlate(plates_, 3, 9, 3, kRight);  // no such profile: 0 s
  const Case cases[] = {
      {"cure times 0", {2, 3}, {0}, 3},
      {"no plates", {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plate::PlateStruct combined;
    combined.CustomDir = combined_.CustomDir;
    ASSERT_TRUE(GenerateAdvancedPlateLocally(combined, c.ids, 1, plates_, profiles_));
    EXPECT_EQ(combined.CureTimes, c.cureTimes);
    EXPECT_EQ(combined.LayersCount, c.layers);
    EXPECT_EQ(combined.Path, "Advanced Plate " + std::to_string(c.layers));
    EXPECT_TRUE(Files(combined_.CustomDir).empty());
  }
}

TEST_F(Advanced, BrighterRedTakesTheWholePixel) {
  // Grey levels cross over; where red is brighter the pixel's other bytes come along too.
  AddPlate(plates_, 2, 1, 1, Image({100, 100, 100}, {{1, {30, 30, 30}}, {2, {90, 7, 7}}}));
  AddPlate(plates_, 3, 1, 1, Image({60, 60, 60}, {{1, {200, 200, 200}}, {2, {60, 250, 250}}}));
  ASSERT_TRUE(generateCombinedLayer(combined_.CustomDir, 1, {{2, 3}},
                                    {{2, plates_[0]->CustomDir}, {3, plates_[1]->CustomDir}}));
  EXPECT_EQ(Read(Out("1.png")),
            Pixels(Image({100, 100, 100}, {{1, {200, 200, 200}}, {2, {90, 7, 7}}})));
}

TEST_F(Advanced, GroupsThatDoNotNestStartAfresh) {
  AddPlate(plates_, 2, 1, 1, kLeft);
  AddPlate(plates_, 3, 1, 1, kRight);
  const std::map<int64_t, std::string> dirs = {{2, plates_[0]->CustomDir},
                                               {3, plates_[1]->CustomDir}};
  ASSERT_TRUE(generateCombinedLayer(combined_.CustomDir, 1, {{2}, {3}, {2, 3}}, dirs));
  EXPECT_EQ(Read(Out("1-2.png")), Pixels(kLeft));
  EXPECT_EQ(Read(Out("1-1.png")), Pixels(kRight));
  EXPECT_EQ(Read(Out("1.png")), Pixels(kBoth));
}

TEST_F(Advanced, UnreadableOrOddSizedSourcesAreSkipped) {
  AddPlate(plates_, 2, 1, 1, kLeft);
  AddPlate(plates_, 3, 1, 1, Image({255, 255, 255}, {}, 8));  // another screen size
  AddPlate(plates_, 4, 1, 1, kRight);
  std::ofstream(fs::path(plates_[2]->CustomDir) / "1.png") << "not a png";
  ASSERT_TRUE(GenerateAdvancedPlateLocally(combined_, {2, 3, 4}, 1, plates_, profiles_));
  EXPECT_EQ(Read(Out("1.png")), Pixels(kLeft));
}

TEST_F(Advanced, GroupsFromLargestCureTimeDown) {
  struct Case {
    std::string name;
    std::map<int64_t, float> cure;
    std::vector<double> sorted;
    Groups groups;
  };
  const Case cases[] = {
      {"8 and 12", {{2, 8}, {3, 12}}, {8, 12}, {{3}, {2, 3}}},
      {"three levels",
       {{2, 5}, {3, 2.5f}, {4, 5}, {5, 9}},
       {2.5, 5, 9},
       {{5}, {2, 4, 5}, {2, 3, 4, 5}}},
      {"0 beside 8", {{2, 0}, {3, 8}}, {0, 8}, {{3}, {2, 3}}},
      {"only 0", {{2, 0}}, {0}, {}},
      {"none", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(groupCureTimes(c.cure, c.sorted), c.groups);
  }
  std::vector<double> steps = {2.5, 5, 9};
  diffCureTimes(steps);
  EXPECT_EQ(steps, (std::vector<double>{2.5, 2.5, 4}));
  EXPECT_EQ(findMaxLayer({}), 0);
  EXPECT_EQ(findMaxLayer({{2, 10}, {3, 20}, {4, 5}}), 20);
  EXPECT_EQ(layerName(5, 0, 3), "5-2.png");
  EXPECT_EQ(layerName(5, 1, 3), "5-1.png");
  EXPECT_EQ(layerName(5, 2, 3), "5.png");
}

TEST_F(Advanced, OnlyTheGivenPlateListIsRead) {
  // Another request's plates carry the same numbers; they must never be read.
  plate::PlatesStruct other;
  AddPlate(other, 2, 2, 5, kBoth, "other2");
  AddPlate(plates_, 2, 1, 2, kLeft);
  ASSERT_TRUE(GenerateAdvancedPlateLocally(combined_, {2}, 1, plates_, profiles_));
  EXPECT_EQ(combined_.LayersCount, 2);
  EXPECT_EQ(combined_.CureTimes, (std::vector<double>{8}));
  EXPECT_EQ(Read(Out("2.png")), Pixels(kLeft));
}

TEST_F(Advanced, UnwritableLayersFailAndLeaveTheCombinedPlateUnprocessed) {
  AddPlate(plates_, 2, 1, 2, kLeft);
  combined_.CustomDir = (root_ / "missing").string();
  auto generated = GenerateAdvancedPlateLocally(combined_, {2}, 1, plates_, profiles_);
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error().message(), "Advanced layers not written: 1, 2");
  EXPECT_FALSE(combined_.Processed);
  EXPECT_EQ(combined_.LayersCount, 2);
}

}  // namespace
}  // namespace advanced
