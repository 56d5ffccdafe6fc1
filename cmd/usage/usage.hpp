// A command line that the option parser (CLI11) refused, told in this program's words: which
// option or argument is wrong and how the command is used, never the parser's own text.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

namespace usage {

// What is wrong with the command line `app` refused with `e` (an unknown option, an argument too
// many, a missing or unreadable value), then the usage line of `program`, e.g.
//   --profile-id takes a whole number, not "abc"
//   Usage: vatslice [OPTIONS] [MODEL] [OUTDIR]
// Each line ends in a newline. Call it only with what `app.parse` threw.
std::string Explain(const CLI::App& app, const CLI::ParseError& e, const std::string& program);

// The exit status of a refused command line.
inline constexpr int kStatus = 2;

// Parses the command line into `app`. Nothing when the program goes on; otherwise the status to
// exit with: 0 after --help (printed), kStatus after a refusal, told on standard error as
// "<program>: " + Explain(...) + "Run with --help for more information.".
std::optional<int> Parse(CLI::App& app, int argc, char** argv, const std::string& program);

}  // namespace usage
