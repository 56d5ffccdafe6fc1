// A command line that the option parser (CLI11) refused, told in this program's words: which
// option or argument is wrong and how the command is used, never the parser's own text.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace usage {

// What is wrong with the command line `app` refused with `e` (an unknown option, an argument too
// many, a missing or unreadable value), then the usage line of `program`, e.g.
//   --profile-id takes a whole number, not "abc"
//   Usage: vatslice [OPTIONS] [MODEL] [OUTDIR]
// Each line ends in a newline. Call it only with what `app.parse` threw.
std::string Explain(const CLI::App& app, const CLI::ParseError& e, const std::string& program);

}  // namespace usage
