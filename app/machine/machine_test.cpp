#include "app/machine/machine.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/defaults/defaults.hpp"

namespace machine {
namespace {

TEST(Machine, ThreeKeyDocumentDecodes) {
  Configuration c;
  ASSERT_TRUE(jsonio::Decode(
      R"({"ProjectorWidth":2560,"ProjectorHeight":1440,"XYRes":50,"Unknown":{"x":1}})", c));
  EXPECT_EQ(c.ProjectorWidth, 2560);
  EXPECT_EQ(c.ProjectorHeight, 1440);
  EXPECT_EQ(c.Name, "");
  EXPECT_EQ(c.PreviewGenerate, 0);
  EXPECT_TRUE(c.CustomValues.empty());
  EXPECT_EQ(c.PlateSize(), std::make_pair(128.0, 72.0));
  c.YRes = 25;
  EXPECT_EQ(c.PlateSize(), std::make_pair(128.0, 36.0));
}

// The machine document a printer host serves: every key read, and written back under the host's
// names, in the host's order, with the host's values. A record without custom values writes
// null where the host writes an empty object; hosts read both.
TEST(Machine, HostDocumentReadsAndWritesAsTheHostDoes) {
  const std::string_view host = defaults::kMachineJSON;
  Configuration c;
  ASSERT_TRUE(jsonio::Decode(host, c));
  EXPECT_EQ(c.Name, "LumenVat Simulator");
  EXPECT_EQ(c.ProjectorWidth, 3840);
  EXPECT_EQ(c.ProjectorHeight, 2400);
  const auto theirs = nlohmann::ordered_json::parse(host);
  const auto ours = nlohmann::ordered_json::parse(jsonio::Encode(c, jsonio::Style::Tabs).value());
  ASSERT_EQ(ours.size(), theirs.size());
  for (auto t = theirs.begin(), o = ours.begin(); t != theirs.end(); ++t, ++o) {
    SCOPED_TRACE(t.key());
    EXPECT_EQ(o.key(), t.key());
    if (t.key() == "CustomValues" && t.value().empty()) {
      EXPECT_TRUE(o.value().is_null());
    } else {
      EXPECT_EQ(o.value(), t.value());
    }
  }
  Configuration copy = c;  // the lock does not stand in the way of copies
  EXPECT_EQ(copy.Name, c.Name);
}

TEST(Machine, TextIsEscapedAndLargeNumbersKept) {
  Configuration c;
  c.Name = "Vat <A>";
  c.DisplayID = 4000000000u;
  const std::string text = jsonio::Encode(c, jsonio::Style::Tabs).value();
  EXPECT_TRUE(text.starts_with("{\n\t\"Name\": \"Vat \\u003cA\\u003e\",\n"));
  Configuration back;
  ASSERT_TRUE(jsonio::Decode(text, back));
  EXPECT_EQ(back.Name, "Vat <A>");
  EXPECT_EQ(back.DisplayID, 4000000000u);
}

TEST(Machine, DerivedQuantities) {
  Configuration c;
  c.LeadscrewPitch = 8;
  c.MotorDegree = 1.8;
  c.MicroStep = 4;  // 1000 * 8 * 1.8 / 1440 = 10 µm per pulse
  c.ZAxisHeight = 1234;
  c.ResinDistanceMm = 2.5;
  EXPECT_DOUBLE_EQ(c.ZPulseSize(), 10);
  EXPECT_EQ(c.ZAxisHeightMicron(), 12340);
  EXPECT_EQ(c.ResinMicron(), 2500);
  const std::pair<int32_t, int32_t> to_pulse[] = {{25, 3}, {24, 2}, {0, 0}, {100, 10}};
  for (auto [micron, pulses] : to_pulse) {
    SCOPED_TRACE(micron);
    EXPECT_EQ(c.MicronToPulse(micron), pulses);
  }
  EXPECT_EQ(c.PulseToMicron(3), 30);
}

TEST(Machine, WrongKindFails) {
  Configuration c;
  auto r = jsonio::Decode(R"({"ProjectorWidth":"wide"})", c);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("ProjectorWidth"), std::string::npos);
}

}  // namespace
}  // namespace machine
