/*
 * Runs the codec against a hand-built compressed answer, variations of it and small malformed
 * messages. The valid answer is shared: it is decoded field by field, sent through Encode and
 * Decode, cut at every length and randomly damaged. Offsets in its comments count from the start
 * of the message, header included, because compression pointers do the same; inserting or removing
 * a byte means adjusting the pointers and record lengths.
 */
#include "app/dns/dns.hpp"

#include <gtest/gtest.h>

#include <random>

namespace dns {
namespace {

// An mDNS answer as responders send it, with name compression: a PTR to "LumenVat Sim", and
// its SRV (host.local:8080), TXT and A (192.168.1.20) records as additionals.
const std::vector<uint8_t> kAnswer = {
    0x00, 0x00, 0x84, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03,
    // 12: _lumenvat._tcp.local PTR
    9, '_', 'l', 'u', 'm', 'e', 'n', 'v', 'a', 't', 4, '_', 't', 'c', 'p', 5, 'l', 'o', 'c', 'a',
    'l', 0, 0x00, 0x0c, 0x00, 0x01, 0x00, 0x00, 0x11, 0x94, 0x00, 0x0f,
    // 44: LumenVat Sim + pointer to 12
    12, 'L', 'u', 'm', 'e', 'n', 'V', 'a', 't', ' ', 'S', 'i', 'm', 0xc0, 0x0c,
    // 59: SRV of the instance (pointer to 44); target host + pointer to "local" at 27
    0xc0, 0x2c, 0x00, 0x21, 0x80, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x0d, 0x00, 0x00, 0x00, 0x00,
    0x1f, 0x90, 4, 'h', 'o', 's', 't', 0xc0, 0x1b,
    // TXT of the instance
    0xc0, 0x2c, 0x00, 0x10, 0x80, 0x01, 0x00, 0x00, 0x11, 0x94, 0x00, 0x0e, 9, 't', 'x', 't', 'v',
    'e', 'r', 's', '=', '1', 3, 'a', '=', 'b',
    // A of host.local (pointer to 77)
    0xc0, 0x4d, 0x00, 0x01, 0x80, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x04, 192, 168, 1, 20};

TEST(Dns, DecodesCompressedServiceAnswer) {
  auto m = Decode(kAnswer);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->IsResponse());
  ASSERT_EQ(m->answers.size(), 1u);
  ASSERT_EQ(m->additionals.size(), 3u);
  const Record& ptr = m->answers[0];
  EXPECT_EQ(ptr.type, kPTR);
  // 0x1194 in the bytes.
  EXPECT_EQ(ptr.ttl, 4500u);
  EXPECT_EQ(ptr.name, (Name{"_lumenvat", "_tcp", "local"}));
  // The first label stands in the record itself; the other three come through the pointer to 12.
  EXPECT_EQ(ptr.target, (Name{"LumenVat Sim", "_lumenvat", "_tcp", "local"}));
  const Record& srv = m->additionals[0];
  EXPECT_EQ(srv.type, kSRV);
  EXPECT_EQ(srv.klass, kClassIN | kClassTopBit);
  // Follows a chain of two pointers: from 59 back to 44, then from 57, behind the label, back to
  // 12. Each goes below the start of the labels before it, as the reader demands.
  EXPECT_EQ(srv.name, ptr.target);
  EXPECT_EQ(srv.port, 8080);
  EXPECT_EQ(srv.target, (Name{"host", "local"}));
  EXPECT_EQ(m->additionals[1].text, (std::vector<std::string>{"txtvers=1", "a=b"}));
  const Record& a = m->additionals[2];
  EXPECT_EQ(a.name, (Name{"host", "local"}));
  EXPECT_EQ(a.address, (std::array<uint8_t, 4>{192, 168, 1, 20}));
}

TEST(Dns, EncodeThenDecodeKeepsEverything) {
  auto original = Decode(kAnswer);
  ASSERT_TRUE(original);
  // The sample has no question, so one is added, with a dot inside its first label. Joining and
  // splitting names as text would break that label in two.
  original->questions.push_back(
      {{"LumenVat.Sim", "_lumenvat", "_tcp", "local"}, kANY, kClassIN | kClassTopBit});
  // The result is longer than the sample because names are written without compression, so the
  // test compares decoded fields instead of bytes.
  auto bytes = Encode(*original);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto again = Decode(*bytes);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->flags, original->flags);
  ASSERT_EQ(again->questions.size(), 1u);
  EXPECT_EQ(again->questions[0].name[0], "LumenVat.Sim");  // a dot inside a label survives
  EXPECT_EQ(again->questions[0].klass, kClassIN | kClassTopBit);
  ASSERT_EQ(again->additionals.size(), 3u);
  EXPECT_EQ(again->answers[0].target, original->answers[0].target);
  EXPECT_EQ(again->additionals[0].port, 8080);
  EXPECT_EQ(again->additionals[1].text, original->additionals[1].text);
  EXPECT_EQ(again->additionals[2].address, original->additionals[2].address);
}

TEST(Dns, EncodeRejectsNamesDnsCannotCarry) {
  struct Case {
    const char* what;
    Name name;
  };
  // The last name has labels of legal size and fails on its sum alone: 1 + 5 * 61 = 306 bytes.
  const Case cases[] = {
      {"label of 64 bytes", {std::string(64, 'a'), "local"}},
      {"empty label", {"a", "", "local"}},
      {"name over 255 bytes", Name(5, std::string(60, 'b'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message m;
    m.questions.push_back({c.name, kPTR, kClassIN});
    EXPECT_FALSE(Encode(m));
  }
  // The longest label allowed, to show that the limit itself is still accepted.
  Message fits;
  fits.questions.push_back({{std::string(63, 'a'), "local"}, kPTR, kClassIN});
  EXPECT_TRUE(Encode(fits));
}

TEST(Dns, RejectsHostileMessages) {
  // Twelve bytes with an as the answer count and the other counts zero, so each tail starts at
  // offset 12, where the first answer's name is read.
  auto header = [](uint16_t an) {
    return std::vector<uint8_t>{0, 0, 0x84, 0, 0, 0, 0, static_cast<uint8_t>(an), 0, 0, 0, 0};
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> tail;
  };
  // The pointers aim at 12, their own position, and at 14, beyond it; both miss the rule of going
  // back. In the last case the target's 5 bytes lie inside the message but the record claims 1, so
  // only the check after reading the data can refuse it.
  const Case cases[] = {
      {"pointer to itself", {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4}},
      {"pointer forward", {0xc0, 14, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4}},
      {"reserved label type", {0x40, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4}},
      {"label past the end", {10, 'a', 'b'}},
      {"A record of 3 bytes", {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 3, 1, 2, 3}},
      {"record data past the end", {0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 9, 3, 'a', 'b', 'c'}},
      {"TXT string past its record",
       {0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 2, 5, 'a', 'b', 'c', 'd', 'e'}},
      {"PTR target past its record", {0, 0, 12, 0, 1, 0, 0, 0, 0, 0, 1, 3, 'a', 'b', 'c', 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = header(1);
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    EXPECT_FALSE(Decode(bytes));
  }
  // Every cut of a valid message is an error, never a read past the end.
  for (size_t size = 0; size < kAnswer.size(); ++size) {
    // The header promises four records and the last one ends on the final byte, so each shorter
    // length leaves something missing. Size 0 fails at the first header field.
    SCOPED_TRACE(size);
    EXPECT_FALSE(Decode(std::span(kAnswer).first(size)));
  }
}

TEST(Dns, SurvivesRandomCorruption) {
  // A fixed seed repeats the same damage in each run, so a failure can be reproduced.
  std::mt19937 random(8);
  size_t decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    // Starts from the intact sample each round, so damage does not add up and stays at one to four
    // writes. A write may hit the same byte twice or store the value already there.
    std::vector<uint8_t> bytes = kAnswer;
    int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
    if (auto m = Decode(bytes)) ++decoded;
  }
  EXPECT_GT(decoded, 0u);  // some corruptions leave a valid message; none may crash
}

TEST(Dns, NamesCompareWithoutCase) {
  // Also shows that a trailing dot adds no label.
  EXPECT_TRUE(SameName(ParseName("_LumenVat._TCP.Local."), ParseName("_lumenvat._tcp.local")));
  EXPECT_FALSE(SameName(ParseName("_lumenvat._tcp.local"), ParseName("_lumenvat._udp.local")));
  // Different label counts must not match even though both names start with "a".
  EXPECT_FALSE(SameName(ParseName("a.local"), ParseName("a.b.local")));
  EXPECT_EQ(Text(ParseName("x.y.local")), "x.y.local");
}

}  // namespace
}  // namespace dns
