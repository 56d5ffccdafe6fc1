/*
 * Checks the colour parser against a table of texts, and the JSON forms of the profile types by
 * decoding and encoding small documents. The tests share no state and can run in any order.
 */
#include "app/profile/profile.hpp"

#include <gtest/gtest.h>

namespace profile {
namespace {

TEST(Profile, StrToRGB) {
  struct Case {
    const char* text;
    RGB want;
  };
  const Case cases[] = {
      {"#ff0000", {255, 0, 0}},    {"#00FF00", {0, 255, 0}},    {"#fff", {15, 15, 15}},
      {"", {255, 255, 255}},       {"ff0000", {255, 255, 255}}, {"#12zz00", {18, 255, 255}},
      {"#12345", {0x12, 0x34, 5}}, {"#1", {1, 255, 255}},       {"#", {255, 255, 255}},
      {"#0a0b0c0d", {10, 11, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const RGB got = StrToRGB(c.text);
    // The channels are cast to int because a uint8_t would be streamed as a character.
    EXPECT_EQ(got, c.want) << int(got.R) << " " << int(got.G) << " " << int(got.B);
  }
}

TEST(Profile, ColoursCarryFullAlpha) {
  Struct p;
  p.FillColor = "#102030";
  EXPECT_EQ(p.FillRGB(), (RGBA{16, 32, 48, 255}));
  EXPECT_EQ(p.BlankRGB(), (RGBA{255, 255, 255, 255}));  // no default colour for an empty text
}

TEST(Profile, ListDocuments) {
  // Starting with one profile lets the first check show that decoding "[]" removes old entries.
  ProfilesStruct list{Struct{}};
  ASSERT_TRUE(jsonio::Decode("[]", list));
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(jsonio::Decode("null", list));
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(jsonio::Decode(
      R"([{"ProfileID":3,"Title":"Grey","Depth":50.5,"Extra":1},{"ProfileID":4,"CureTime":2.5}])",
      list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Title, "Grey");
  // 50.5 and 2.5 are exact in binary, so plain equality is enough.
  EXPECT_EQ(list[0].Depth, 50.5f);
  EXPECT_EQ(list[1].ProfileID, 4);
  EXPECT_EQ(list[1].CureTime, 2.5f);
}

TEST(Profile, SummaryRejectsFractionalDepth) {
  std::vector<Profile> summaries;
  auto r = jsonio::Decode(R"([{"Title":"A","ProfileID":1,"Depth":50.5}])", summaries);
  ASSERT_FALSE(r);
  // The message has to name the key that failed, not just report a failure.
  EXPECT_NE(r.error().message().find("Depth"), std::string::npos);
  ASSERT_TRUE(
      jsonio::Decode(R"([{"Title":"A","ProfileID":1,"Depth":50,"CureTime":3}])", summaries));
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].Depth, 50);
  EXPECT_EQ(jsonio::Encode(summaries).value(), R"([{"Title":"A","ProfileID":1,"Depth":50}])");
}

TEST(Profile, RoundTripKeepsCarriedFields) {
  Struct p;
  p.ResinID = 2;
  p.Title = "Tough & clear";
  p.ResinPrice = 19.99f;
  p.DynamicCureTime = "1,2,3";
  p.Depth = 0.05f;
  p.XYRes = 47.5;
  p.LaserCode = "<x>";
  p.Updated = 1700000000;
  const std::string text = jsonio::Encode(p, jsonio::Style::Tabs).value();
  EXPECT_TRUE(text.starts_with("{\n\t\"ResinID\": 2,\n\t\"ProfileID\": 0,\n\t\"Title\""));
  EXPECT_TRUE(text.ends_with("\"Updated\": 1700000000\n}"));
  // 19.99f is not exactly 19.99, so this holds the encoder to the short decimal form instead of
  // the digits of the widened value.
  EXPECT_NE(text.find("\"ResinPrice\": 19.99,"), std::string::npos);
  Struct back;
  ASSERT_TRUE(jsonio::Decode(text, back));
  // Struct has no equality operator, so the texts are compared. A field set above and lost in
  // decoding would show up as its default.
  EXPECT_EQ(jsonio::Encode(back, jsonio::Style::Tabs).value(), text);
}

}  // namespace
}  // namespace profile
