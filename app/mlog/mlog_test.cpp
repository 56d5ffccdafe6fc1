/*
 * Feeds entries to MemLog through Add and AddText and checks both of its outputs: the stored text
 * from Display, split into entries by Lines, and the echoed lines, which Capture collects in a
 * shared vector. The fixture gives its tests a new log and an emptied vector; tests that build
 * further logs redirect their echo too. Time stamps come from the real clock, so they are matched
 * by pattern or passed over.
 */
#include "app/mlog/mlog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <system_error>
#include <vector>

#include "app/status/status.hpp"

namespace mlog {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Global because the echo hook is a plain function pointer, which can carry no state of its own.
std::vector<std::string> echoed;
void Capture(const std::string& line) { echoed.push_back(line); }

std::vector<std::string> Lines(const MemLog& log) {
  std::vector<std::string> out;
  std::istringstream in(log.Display());
  // Splitting at line feeds gives one element per entry, because a line feed inside a message is
  // replaced before it is stored.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class MlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The vector outlives a test, so lines left by an earlier one would spoil the echo counts.
    echoed.clear();
    log.SetEchoForTest(Capture);
  }
  MemLog log;
};

TEST_F(MlogTest, FormatsEntryWithTimeStampAndEchoes) {
  // 255 becomes -1 as an int8_t, which is Warning; being below 1, it is echoed as well as stored.
  log.Add("Printer", static_cast<int8_t>(255), "Terminating");
  auto lines = Lines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(
      lines[0],
      MatchesRegex(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]*[1-9])? .*)"));
  EXPECT_THAT(
      lines[0],
      EndsWith(R"( {"Layer":"0","module":"Printer","level":"Warning","msg":"Terminating"})"));
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_THAT(echoed[0],
              MatchesRegex(R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \{.*\}
$)"));
}

TEST_F(MlogTest, LevelsDecideStoringAndEcho) {
  struct Case {
    int8_t level;
    const char* text;  // empty: not stored
    bool echoed;
  };
  const Case cases[] = {
      {static_cast<int8_t>(254), "Error", true},
      {static_cast<int8_t>(255), "Warning", true},
      {0, "Notice", true},
      {1, "Debug", false},
      {2, "Info", false},
      {3, "", false},
      {100, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.level));
    // Dropped levels are recognised by an empty Display, which needs a log that earlier cases have
    // not filled.
    MemLog one;
    echoed.clear();
    one.SetEchoForTest(Capture);
    one.Add("M", c.level, "x");
    if (*c.text) {
      EXPECT_THAT(one.Display(), HasSubstr(std::string("\"level\":\"") + c.text + "\""));
    } else {
      EXPECT_EQ(one.Display(), "");
    }
    EXPECT_EQ(echoed.size(), c.echoed ? 1u : 0u);
  }
}

TEST(MlogMessage, RendersTrimsAndCleans) {
  struct Case {
    std::string rendered;
    std::string msg;
  };
  // Renders as "[1 2 3]" and loses its brackets to the trimming, which works at the two ends only;
  // that is why "] [" survives in the middle of a later case.
  std::vector<int> list = {1, 2, 3};
  const Case cases[] = {
      {Sprint("Directory permission", status::Error("denied")), "Directory permission denied"},
      {Sprint("layers", 42, 2.5, true), "layers 42 2.5 true"},
      {Sprint(list), "1 2 3"},
      {Sprint("Cannot write", std::make_error_code(std::errc::no_space_on_device)),
       "Cannot write the disk is full"},
      {Sprint("[inside] [brackets] stay"), "inside] [brackets] stay"},
      {Sprint("say \"hi\""), "say 'hi'"},
      {Sprint("a\r\nb"), "a\u21b5b"},
      {Sprint(" [ ] "), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rendered);
    MemLog one;
    one.SetEchoForTest(Capture);
    // AddText takes the text as rendered. A message that is trimmed away entirely is still stored,
    // with an empty msg.
    one.AddText("M", Debug, c.rendered);
    EXPECT_THAT(one.Display(), EndsWith("\"msg\":\"" + c.msg + "\"}"));
  }
}

TEST_F(MlogTest, SuppressesRunsOfIdenticalEntries) {
  // The repeat count runs 0, 1, 2: two entries are kept and the third becomes the notice. The
  // fourth and fifth reach 3 and return before storing it, so the count stays at 2.
  for (int i = 0; i < 5; ++i) log.Add("Slicer", Notice, "same");
  auto lines = Lines(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], EndsWith(R"("module":"Slicer","level":"Notice","msg":"same"})"));
  EXPECT_THAT(lines[1], EndsWith(R"("module":"Slicer","level":"Notice","msg":"same"})"));
  EXPECT_THAT(
      lines[2],
      EndsWith(
          R"({"Layer":"0","module":"Logging","level":"Info","msg":"Suppressing duplicate logs"})"));
  // The echo follows the level of the call, here Notice, so the suppression notice is echoed
  // although its text says Info.
  EXPECT_EQ(echoed.size(), 3u);

  // Another entry sets the count back to 0, so both of the next two are stored: 3 + 1 + 2 = 6.
  log.Add("Slicer", Notice, "different");
  log.Add("Slicer", Notice, "same");
  log.Add("Slicer", Notice, "same");
  lines = Lines(log);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[3], EndsWith(R"("msg":"different"})"));
  EXPECT_THAT(lines[5], EndsWith(R"("msg":"same"})"));
}

TEST_F(MlogTest, KeepsTheLast101Entries) {
  for (int i = 0; i < 150; ++i) log.Add("M", Debug, "entry", i);
  auto lines = Lines(log);
  ASSERT_EQ(lines.size(), 101u);
  // Of entries 0 to 149 the oldest 150 - 101 = 49 are gone, so number 49 leads.
  EXPECT_THAT(lines.front(), EndsWith("\"msg\":\"entry 49\"}"));
  EXPECT_THAT(lines.back(), EndsWith("\"msg\":\"entry 149\"}"));
}

TEST_F(MlogTest, WarningsAndErrorsOutliveManyOtherEntries) {
  log.Add("Slicer", Warning, "model reaches beyond the screen");
  for (int i = 0; i < 150; ++i) log.Add("M", Notice, "layer", i);
  // With 120 faults after it, the first warning leaves the window of 100, which then holds faults
  // 20 to 119. The 101 recent entries are faults 69 to 119 and the 50 Debug ones, so only faults
  // 20 to 68 are put before them.
  for (int i = 0; i < 120; ++i) log.Add("M", i % 2 ? Error : Warning, "fault", i);
  for (int i = 0; i < 50; ++i) log.Add("M", Debug, "entry", i);
  auto lines = Lines(log);
  // The 100 newest warnings and errors, in order, then the 101 newest entries, among which the
  // last 51 faults are already.
  ASSERT_EQ(lines.size(), 49u + 101u);
  EXPECT_THAT(lines.front(), EndsWith("\"msg\":\"fault 20\"}"));
  EXPECT_THAT(lines[48], EndsWith("\"msg\":\"fault 68\"}"));
  EXPECT_THAT(lines[49], EndsWith("\"msg\":\"fault 69\"}"));
  EXPECT_THAT(lines.back(), EndsWith("\"msg\":\"entry 49\"}"));

  // One warning before many notices stays.
  MemLog quiet;
  quiet.SetEchoForTest(Capture);
  quiet.Add("Slicer", Warning, "model reaches beyond the screen");
  // Notices never enter the window of warnings and errors, so the warning stays ahead of the
  // recent layers 299 to 399: 1 + 101 = 102 lines.
  for (int i = 0; i < 400; ++i) quiet.Add("Exporter", Notice, "Mediating layer", i);
  lines = Lines(quiet);
  ASSERT_EQ(lines.size(), 102u);
  EXPECT_THAT(lines.front(), HasSubstr("model reaches beyond the screen"));
  EXPECT_THAT(lines.back(), EndsWith("\"msg\":\"Mediating layer 399\"}"));
}

TEST_F(MlogTest, EmptyLogDisplaysNothing) { EXPECT_EQ(log.Display(), ""); }

}  // namespace
}  // namespace mlog
