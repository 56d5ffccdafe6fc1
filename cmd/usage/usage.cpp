#include "cmd/usage/usage.hpp"

#include <cstdio>
#include <string_view>
#include <vector>

namespace usage {

namespace {

// The option the parser's error is about. The error carries no reference to it, only its name
// among other words: the longest of our own names found there ("--profile-id", not "--profile").
const CLI::Option* Culprit(const CLI::App& app, std::string_view text) {
  const CLI::Option* found = nullptr;
  size_t length = 0;
  for (const CLI::Option* opt : app.get_options()) {
    const std::string name = opt->get_name();
    if (name.size() > length && text.find(name) != std::string_view::npos) {
      found = opt;
      length = name.size();
    }
  }
  return found;
}

// The value an option's type asks for, as a user would say it.
std::string Wanted(const CLI::Option& opt) {
  // A checked option's type name goes on with its check ("INT:INT in [0 - 65535]").
  const std::string type = opt.get_type_name();
  auto is = [&type](std::string_view t) {
    return type.starts_with(t) && (type.size() == t.size() || type[t.size()] == ':');
  };
  if (is("INT") || is("UINT")) return "a whole number";
  if (is("FLOAT")) return "a number";
  return "a value";
}

std::string Problem(const CLI::App& app, const CLI::ParseError& e) {
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    const std::vector<std::string> extra = app.remaining();
    if (!extra.empty()) {
      const std::string& first = extra.front();
      if (first.size() > 1 && first[0] == '-') return "unknown option \"" + first + "\"";
      return "one argument too many: \"" + first + "\"";
    }
    return "too many arguments";
  }
  const CLI::Option* opt = Culprit(app, e.what());
  if (opt == nullptr) return "the command line could not be read";
  const std::string name = opt->get_name();
  if (opt->get_items_expected_min() == 0) return name + " is a switch and takes no value";
  if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr ||
      dynamic_cast<const CLI::ValidationError*>(&e) != nullptr) {
    const std::vector<std::string>& given = opt->results();
    return name + " takes " + Wanted(*opt) + ", not \"" + (given.empty() ? "" : given.front()) +
           "\"";
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    return name + " needs " + Wanted(*opt) + " after it";
  }
  return name + " is not given as it should be";
}

}  // namespace

std::string Explain(const CLI::App& app, const CLI::ParseError& e, const std::string& program) {
  return Problem(app, e) + "\n" + CLI::Formatter().make_usage(&app, program);
}

std::optional<int> Parse(CLI::App& app, int argc, char** argv, const std::string& program) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s: %sRun with --help for more information.\n", program.c_str(),
                 Explain(app, e, program).c_str());
    return kStatus;
  }
  return std::nullopt;
}

}  // namespace usage
