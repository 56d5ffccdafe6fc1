// vatconvert as a process: conversions between files, --info, exit statuses and one-line errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "app/export/formats/formats.hpp"
#include "app/export/printjob/testing.hpp"

namespace {

namespace fs = std::filesystem;

// The status is the exit code, or -1 when the command did not exit normally.
struct Ran {
  int status;
  std::string out;  // standard output and error together
};

// The command goes through the shell, which splits `args` at spaces, so paths in it must contain
// none. The output is read to its end before pclose waits for the command and collects its status.
Ran Vatconvert(const std::string& args) {
  FILE* p = ::popen((std::string(VATCONVERT_PATH) + " " + args + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = ::pclose(p);
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

TEST(Vatconvert, ConvertsReportsAndFailsInOneLine) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("vatconverttest" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The checks below rest on these numbers: 23 x 37 pixels and 5 layers.
  const printjob::testing::Held sample = printjob::testing::SampleJob(23, 37, 5);
  const std::string in = (dir / "in.ctb").string(), out = (dir / "out.pw0").string();
  ASSERT_TRUE(formats::Write(sample, in));

  const Ran converted = Vatconvert(in + " " + out);
  EXPECT_EQ(converted.status, 0) << converted.out;
  EXPECT_THAT(converted.out, ::testing::HasSubstr("converting: 100% (layer 5 of 5)\n"));
  auto back = formats::Open(out);
  // Has to stop the test on failure, since the lines below dereference `back`.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ((*back)->Header().Layers.size(), 5u);
  EXPECT_EQ((*back)->LayerImage(1)->Pix, sample.LayerImage(1)->Pix);  // a black and white layer

  const Ran info = Vatconvert("--info " + in);
  EXPECT_EQ(info.status, 0);
  // Both sides come to 0.05 mm a pixel: 23 * 0.05 = 1.15 and 37 * 0.05 = 1.85.
  EXPECT_THAT(info.out, ::testing::HasSubstr("screen:       23 x 37 px, 1.15 x 1.85 mm\n"));
  EXPECT_THAT(info.out, ::testing::HasSubstr("layers:       5\n"));
  // The leading newline ties the 5 to the start of a line, so a number that merely ends in 5 does
  // not match.
  EXPECT_THAT(info.out, ::testing::HasSubstr("\n5       0.25       8s on, 1s off, PWM 255"));

  const std::string usage =
      "Usage: vatconvert [OPTIONS] [input] [output]\nRun with --help for more information.\n";
  // `printed` is only the beginning of the expected output, so a case can leave out what follows,
  // such as the rest of the help text.
  struct Case {
    std::string args;
    int status;
    std::string printed;
  };
  // Status 1 stands for files that cannot be used, status 2 for a command line that is refused.
  // The files missing.ctb and in.lgs are never created, and no-such-dir does not exist either, so
  // those cases fail on opening or creating.
  const Case cases[] = {
      {in + " " + (dir / "out.stl").string(), 1,
       "vatconvert: " + (dir / "out.stl").string() + ": the extension names no format"},
      {(dir / "missing.ctb").string() + " " + out, 1,
       "vatconvert: cannot open " + (dir / "missing.ctb").string()},
      {in + " " + (dir / "no-such-dir" / "x.sl1").string(), 1, "vatconvert: cannot create "},
      {in, 2, "vatconvert: a plate directory or printer file and an output file are needed\n"},
      {"--info " + (dir / "in.lgs").string(), 1, "vatconvert: cannot open "},
      // The parser's refusals name the option or argument and show how vatconvert is used.
      {"--bogus " + in + " " + out, 2, "vatconvert: unknown option \"--bogus\"\n" + usage},
      {in + " " + out + " extra", 2, "vatconvert: one argument too many: \"extra\"\n" + usage},
      {"--info", 2, "vatconvert: --info needs a value after it\n" + usage},
      {"--help", 0, "Converts a sliced plate directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const Ran r = Vatconvert(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.out, ::testing::StartsWith(c.printed));
    if (c.status == 1) {
      // Exactly one newline means that the error is the whole output, with no progress line beside
      // it. Status 2 is exempt because most of those refusals add the usage text.
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
