#include "app/machine/machine.hpp"

#include <gtest/gtest.h>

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

TEST(Machine, RoundTripKeepsEveryField) {
  Configuration c;
  c.Name = "Vat <A>";
  c.PrinterID = 7;
  c.ZAxisHeight = -3;
  c.ProjectorLampEffect = 0.1f;
  c.XYRes = 47.25;
  c.DisplayID = 4000000000u;
  c.CameraFrequency = -2;
  c.PressureDebug = true;
  c.CustomValues = {{"a", "1"}, {"b", "&"}};
  c.USBDisplayAddress = "usb";
  const std::string text = jsonio::Encode(c, jsonio::Style::Tabs).value();
  EXPECT_TRUE(text.starts_with("{\n\t\"Name\": \"Vat \\u003cA\\u003e\",\n\t\"Lang\": \"\",\n"));
  EXPECT_TRUE(text.ends_with("\t\"USBDisplayAddress\": \"usb\"\n}"));
  Configuration back;
  ASSERT_TRUE(jsonio::Decode(text, back));
  EXPECT_EQ(jsonio::Encode(back, jsonio::Style::Tabs).value(), text);
  Configuration copy = back;  // the lock does not stand in the way of copies
  EXPECT_EQ(copy.DisplayID, 4000000000u);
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
