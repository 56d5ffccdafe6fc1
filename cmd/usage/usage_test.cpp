/*
 * Runs command lines through a CLI11 app and compares the complete explanation of each refusal,
 * the problem line as well as the usage line.
 */
#include "cmd/usage/usage.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Parses `args` with options shaped like the tools' and returns what Explain says of the refusal.
std::string Refusal(std::vector<std::string> args) {
  // The app must still exist when Explain runs, since the explanation is built from its options
  // and the values they received.
  CLI::App app{"test tool"};
  std::string model, outdir, machine;
  std::optional<int64_t> id;
  int port = 0;
  std::optional<double> thickness;
  bool noAA = false;
  app.add_option("MODEL", model, "model file");
  app.add_option("OUTDIR", outdir, "plate directory");
  app.add_option("-m,--machine", machine, "machine file");
  // Shares its variable with --machine, which is harmless because the parsed values are not looked
  // at.
  app.add_option("-p,--profile", machine, "profile file");
  app.add_option("-i,--profile-id", id, "profile id");
  app.add_option("-t,--thickness", thickness, "layer thickness");
  app.add_flag("--no-aa", noAA, "no anti-aliasing");
  app.add_option("--port", port, "port")->check(CLI::Range(0, 65535));
  // The first entry stands for the program name, which the parser does not treat as an argument.
  // The others point into args, which lives until the function returns.
  std::vector<char*> argv{const_cast<char*>("tool")};
  for (std::string& a : args) argv.push_back(a.data());
  try {
    app.parse(int(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    return usage::Explain(app, e, "tool");
  }
  return "accepted";
}

TEST(Usage, NamesTheWrongOptionOrArgumentAndShowsTheUsageLine) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  // Short forms are reported by their long name, so -i becomes --profile-id. In "a b c" the two
  // positionals take a and b, which leaves c over.
  const Case cases[] = {
      {{"--foo"}, "unknown option \"--foo\""},
      {{"model.stl", "--bar", "out"}, "unknown option \"--bar\""},
      {{"a", "b", "c"}, "one argument too many: \"c\""},
      {{"-i", "abc"}, "--profile-id takes a whole number, not \"abc\""},
      {{"--profile-id", "1.5"}, "--profile-id takes a whole number, not \"1.5\""},
      {{"-t", "thin"}, "--thickness takes a number, not \"thin\""},
      {{"--port", "x"}, "--port takes a whole number, not \"x\""},  // a checked option
      {{"-i"}, "--profile-id needs a whole number after it"},
      {{"model.stl", "-m"}, "--machine needs a value after it"},
      {{"--no-aa=maybe"}, "--no-aa is a switch and takes no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const std::string text = Refusal(c.args);
    EXPECT_EQ(text, c.problem + "\nUsage: tool [OPTIONS] [MODEL] [OUTDIR]\n");
  }
}

TEST(Usage, ALineTheToolAcceptsIsNotExplained) {
  // Guards the table above: "accepted" shows that these options do parse when their values are
  // right.
  EXPECT_EQ(Refusal({"-i", "3", "-t", "50", "--no-aa", "model.stl", "out"}), "accepted");
}

}  // namespace
