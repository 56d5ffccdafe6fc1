/*
 * Encodes and decodes small records, lists, maps and bare values, comparing text character by
 * character and failures by their message. Two field tables describe the test records to the JSON
 * layer, and Encode and Decode both work from them. Expected strings pin down key order,
 * indentation, escapes and number forms, so a change in the writer's output shows up here. Later
 * tests feed broken input, then check times, Base64 and output handed over in pieces.
 */
#include "app/jsonio/jsonio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace jsonio {

// A small record exercising every kind of member.
struct Inner {
  uint8_t R = 0;
  float Z = 0;
};

// Box and Flat have the same type but differ in the table below: Box is written as a nested
// object, while Flat puts its R and Z directly among Sample's own keys.
struct Sample {
  std::string Name;
  int64_t Count = 0;
  uint8_t Small = 0;
  float F32 = 0;
  double F64 = 0;
  bool On = false;
  std::vector<int64_t> List;
  std::vector<uint8_t> Bytes;
  std::map<std::string, std::string> Custom;
  std::map<int64_t, uint8_t> ByNumber;
  std::shared_ptr<Inner> Ref;
  Inner Box;
  Inner Flat;
  Time When;
  // Left out of the field table, so it has no key in the text expected below.
  int NotSaved = 0;
};

template <>
struct Record<Inner> {
  static std::span<const Field<Inner>> Fields() {
    // Static storage keeps the array alive after the call, since the returned span only points at
    // it.
    static constexpr Field<Inner> kFields[] = {Declare<&Inner::R>("R"), Declare<&Inner::Z>("Z")};
    return kFields;
  }
};

template <>
struct Record<Sample> {
  static std::span<const Field<Sample>> Fields() {
    // The order here is the order of keys in the text. Flat takes no name because an embedded
    // member has no key of its own.
    static constexpr Field<Sample> kFields[] = {
        Declare<&Sample::Name>("Name"),     Declare<&Sample::Count>("Count"),
        Declare<&Sample::Small>("Small"),   Declare<&Sample::F32>("F32"),
        Declare<&Sample::F64>("F64"),       Declare<&Sample::On>("On"),
        Declare<&Sample::List>("List"),     Declare<&Sample::Bytes>("Bytes"),
        Declare<&Sample::Custom>("Custom"), Declare<&Sample::ByNumber>("ByNumber"),
        Declare<&Sample::Ref>("Ref"),       Declare<&Sample::Box>("Box"),
        Declare<&Sample::When>("When"),     Declare<&Sample::Flat, Kind::Embedded>(),
    };
    return kFields;
  }
};

namespace {

TEST(Jsonio, EmptyRecordWritesKeysInOrderWithNullLists) {
  Sample s;
  // Empty lists, maps and pointers come out as null, but an empty string stays "" and a default
  // Time is written as year 1.
  EXPECT_EQ(Encode(s).value(),
            R"({"Name":"","Count":0,"Small":0,"F32":0,"F64":0,"On":false,"List":null,)"
            R"("Bytes":null,"Custom":null,"ByNumber":null,"Ref":null,"Box":{"R":0,"Z":0},)"
            R"("When":"0001-01-01T00:00:00Z","R":0,"Z":0})");
}

TEST(Jsonio, FileStyleIsTabIndentedWithoutTrailingLineFeed) {
  Inner in{3, 0.5f};
  EXPECT_EQ(Encode(in, Style::Tabs).value(), "{\n\t\"R\": 3,\n\t\"Z\": 0.5\n}");
  std::vector<Inner> list{in};
  EXPECT_EQ(Encode(list, Style::Tabs).value(), "[\n\t{\n\t\t\"R\": 3,\n\t\t\"Z\": 0.5\n\t}\n]");
  EXPECT_EQ(EncodeMap({{"b", "2"}, {"a", "1"}}, true), "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
  // An empty container gets no line break between its brackets, even in an indented style.
  EXPECT_EQ(EncodeMap({}, true), "{}");
  EXPECT_EQ(EncodeValue(Json::parse(R"({"x":[],"y":{}})"), true).value(),
            "{\n  \"x\": [],\n  \"y\": {}\n}");
}

TEST(Jsonio, NumbersInShortestRoundTripForm) {
  struct Case {
    double value;
    bool single;
    const char* text;
  };
  // The limits for plain notation are 1e-6 inclusive and 1e21 exclusive: 1e20 is written as 1 and
  // twenty zeros, 1e21 with an exponent. 123456789 as a float has the shortest digits 12345679 and
  // nine places before the point, so one zero is added.
  const Case cases[] = {
      {0.025, true, "0.025"},
      {0.1, true, "0.1"},
      {0.1, false, "0.1"},
      {1.0 / 3, true, "0.33333334"},
      {1e21, false, "1e+21"},
      {1e-7, false, "1e-7"},
      {-0.0, false, "-0"},
      {123456789, true, "123456790"},
      {3.4028234663852886e38, true, "3.4028235e+38"},
      {1e20, false, "100000000000000000000"},
      {0.000001, true, "0.000001"},
      {2.5e-8, true, "2.5e-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The cast selects the float overload, whose shortest digits are fewer: 1.0 / 3 becomes
    // 0.33333334.
    auto text = c.single ? Encode(static_cast<float>(c.value)) : Encode(c.value);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    if (c.single) {
      float back = 0;
      ASSERT_TRUE(Decode(*text, back));
      EXPECT_EQ(back, static_cast<float>(c.value));
    }
  }
  // Every finite float32 reads back exactly from its text.
  uint32_t bits = 12345;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned wrap-around is intended. The fixed start value gives the same bit patterns on each
    // run, so a failure can be repeated.
    bits = bits * 1664525u + 1013904223u;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    // Patterns for NaN and infinity are skipped because Encode refuses them, as checked after the
    // loop.
    if (!std::isfinite(f)) continue;
    float back = 0;
    ASSERT_TRUE(Decode(Encode(f).value(), back));
    ASSERT_EQ(back, f) << Encode(f).value();
  }
  EXPECT_FALSE(Encode(std::nanf("")));
  EXPECT_FALSE(Encode(std::numeric_limits<double>::infinity()));
}

TEST(Jsonio, StringsEscapeHtmlCharactersAndControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"}, {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},    {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\ufffd")"},          {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(out);
    EXPECT_EQ(Encode(in).value(), out);
  }
}

TEST(Jsonio, RoundTripKeepsEveryMember) {
  Sample s;
  s.Name = "plate <1>";
  s.Count = -7;
  s.Small = 200;
  s.F32 = 0.05f;
  s.F64 = 1.0 / 3;
  s.On = true;
  s.List = {3, 4, 5};
  s.Bytes = {0, 1, 2, 255};
  s.Custom = {{"k", "v"}};
  // Number keys are sorted as text when written, so "10" comes before "9" although the map holds 9
  // first.
  s.ByNumber = {{10, 1}, {9, 2}};
  s.Ref = std::make_shared<Inner>(Inner{9, 1.5f});
  s.Box = {1, 2};
  s.Flat = {4, 8};
  s.When = ParseTime("2024-02-29T10:20:30.5+02:00").value();
  const std::string text = Encode(s, Style::Tabs).value();
  EXPECT_NE(text.find("\"ByNumber\": {\n\t\t\"10\": 1,\n\t\t\"9\": 2\n\t}"), std::string::npos);
  EXPECT_NE(text.find("\"When\": \"2024-02-29T10:20:30.5+02:00\""), std::string::npos);
  EXPECT_NE(text.find("\"Bytes\": \"AAEC/w==\""), std::string::npos);

  Sample back;
  ASSERT_TRUE(Decode(text, back));
  // Encoding the decoded copy again compares the saved members in one step; a member lost in
  // reading would change the text.
  EXPECT_EQ(Encode(back, Style::Tabs).value(), text);
  EXPECT_EQ(back.Flat.R, 4);
  EXPECT_EQ(back.When, s.When);
}

TEST(Jsonio, ReadingIgnoresUnknownAndKeepsMissing) {
  Sample s;
  s.Count = 5;
  s.Name = "kept";
  s.List = {1};
  // "small" finds Small despite its case, null empties List, and the outer R lands in Flat while
  // the inner one goes to Ref.
  ASSERT_TRUE(Decode(R"({"Unknown":[1,2],"small":7,"List":null,"Ref":{"R":1},"R":3})", s));
  EXPECT_EQ(s.Count, 5);
  EXPECT_EQ(s.Name, "kept");
  EXPECT_EQ(s.Small, 7);  // keys match ignoring case when no exact key is present
  EXPECT_TRUE(s.List.empty());
  ASSERT_TRUE(s.Ref);
  EXPECT_EQ(s.Ref->R, 1);
  EXPECT_EQ(s.Flat.R, 3);
  // Null resets a pointer but leaves a string as it was.
  ASSERT_TRUE(Decode(R"({"Ref":null,"Name":null})", s));
  EXPECT_FALSE(s.Ref);
  EXPECT_EQ(s.Name, "kept");
}

TEST(Jsonio, WrongKindNamesTheKey) {
  struct Case {
    const char* doc;
    const char* key;
  };
  // 300 and -1 fall outside uint8_t, and 1e39 is a valid double above the float maximum of about
  // 3.4e38. A nested member is named by its path, Box.Z, but a bad list item only by the list's
  // key.
  const Case cases[] = {
      {R"({"Count":50.5})", R"(field "Count" holds)"},
      {R"({"Small":300})", R"(field "Small" holds)"},
      {R"({"Small":-1})", R"(field "Small" holds)"},
      {R"({"Name":5})", R"(field "Name" holds)"},
      {R"({"On":"yes"})", R"(field "On" holds)"},
      {R"({"List":[1,"x"]})", R"(field "List" holds)"},
      {R"({"Box":{"Z":"x"}})", R"(field "Box.Z" holds)"},
      {R"({"F32":1e39})", R"(field "F32" holds)"},
      {R"({"Bytes":"***"})", R"(field "Bytes" is not valid base64)"},
      {R"({"When":"yesterday"})", "yesterday"},
      {R"([1])", "the document holds a list where an object is expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    Sample s;
    auto r = Decode(c.doc, s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.key), std::string::npos) << r.error().message();
  }
  // The other members are still read.
  Sample s;
  // A failed Decode can therefore leave its target partly changed.
  ASSERT_FALSE(Decode(R"({"Count":1.5,"Name":"x"})", s));
  EXPECT_EQ(s.Name, "x");
}

TEST(Jsonio, ParseFailures) {
  Sample s;
  EXPECT_EQ(Decode("", s).error().message(), "no JSON: the text is empty");
  EXPECT_FALSE(Decode("{\"Name\":", s));
  EXPECT_FALSE(Decode("{} x", s));
  std::vector<Inner> list{{1, 1}};
  ASSERT_TRUE(Decode("null", list));
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(Decode("[]", list));
  EXPECT_TRUE(list.empty());
}

TEST(Jsonio, HostileDocumentsFailCleanly) {
  // The brackets balance, so the nesting is well-formed; Decode must return an error rather than
  // run out of stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // 1e400 exceeds the double range and the twenty-digit Count exceeds int64_t. The explicit length
  // 14 keeps the zero byte inside the last string, where a plain literal would end at it.
  const std::string cases[] = {
      deep,
      "{\"Name\":\"\xff\"}",
      "{\"F64\":1e400}",
      "{\"Count\":99999999999999999999}",
      "{\"List\":" + deep + "}",
      std::string("{\"Name\":\"a\0b\"}", 14),
  };
  for (const std::string& doc : cases) {
    SCOPED_TRACE(doc.substr(0, 40));
    Sample s;
    EXPECT_FALSE(Decode(doc, s));
  }
}

TEST(Jsonio, TimesInRfc3339) {
  struct Case {
    const char* text;
    int64_t seconds;
    int32_t nanos;
    const char* written;
  };
  // Nanos count forward from Seconds, so the last instant before 1970 is -1 s plus 999999999 ns.
  // The offset does not alter the instant but is kept for writing, and trailing zeros of the
  // fraction are dropped.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, "1970-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00Z", Time::kZeroSeconds, 0, "0001-01-01T00:00:00Z"},
      {"2000-03-01T01:02:03.120000000Z", 951872523, 120000000, "2000-03-01T01:02:03.12Z"},
      {"1970-01-01T01:00:00+01:00", 0, 0, "1970-01-01T01:00:00+01:00"},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Seconds, c.seconds);
    EXPECT_EQ(t->Nanos, c.nanos);
    EXPECT_EQ(FormatTime(*t).value(), c.written);
  }
  // In turn: no leap day in 2023, a space for the T, no offset, hour 24, and a point without
  // digits.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2023-01-01 00:00:00Z", "2023-01-01T00:00:00",
                          "2023-01-01T24:00:00Z", "2023-01-01T00:00:00.Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseTime(bad));
  }
  EXPECT_TRUE(Time().IsZero());
}

TEST(Jsonio, Base64) {
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {{{}, ""},
                                                                {{'f'}, "Zg=="},
                                                                {{'f', 'o'}, "Zm8="},
                                                                {{'f', 'o', 'o'}, "Zm9v"},
                                                                {{'f', 'o', 'o', 'b'}, "Zm9vYg=="}};
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Base64Encode(bytes), text);
    EXPECT_EQ(Base64Decode(text).value(), bytes);
  }
  // Missing or surplus padding, a character outside the alphabet and text after the padding are
  // refused.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zg==Zg=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad));
  }
}

// Text handed over in pieces is Encode's text, whatever the value's size against the pieces;
// a large value comes in several pieces, and after the sink's first failure no more.
TEST(Jsonio, EncodeToHandsTheTextOverInPieces) {
  // 3 << 16 is the piece size in Writer::Base64, so the sizes beside it test the boundary. The
  // largest leaves two bytes over, which need one padding character.
  for (size_t size : {size_t(0), size_t(1), size_t(3 << 16) - 1, size_t(3 << 16),
                      size_t(3 << 16) + 1, size_t(3 << 20) + 2}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> bytes(size);
    // The i / 251 term makes pieces differ. With i * 7 alone the bytes repeat after 256, a divisor
    // of the piece size, and swapped pieces would go unnoticed.
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 7 + i / 251);
    const std::map<std::string, std::vector<uint8_t>> value{{"a", {1, 2}}, {"mask", bytes}};
    std::string text;
    int pieces = 0;
    ASSERT_TRUE(EncodeTo(value, Style::Tabs, [&](std::string_view piece) -> status::Result<> {
      text += piece;
      ++pieces;
      return {};
    }));
    EXPECT_EQ(text, Encode(value, Style::Tabs).value());
    EXPECT_EQ(pieces > 1, size > (1 << 20));
  }
  const std::vector<uint8_t> big(3 << 20, 9);
  int calls = 0;
  auto r = EncodeTo(big, Style::Compact, [&](std::string_view) -> status::Result<> {
    // Failing on the second call leaves calls at 2 only if the sink is not called again.
    return ++calls == 2 ? status::Fail("disk full") : status::Result<>{};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace jsonio
