// command_line: CLI11 set up by the conventions of the host programs (command_line.h).
#include "command_line.h"

#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace cmdline {

namespace {

// The help in the order of a manual page's synopsis: usage first, then what the program does,
// the options, and the long explanations (exit status ...) of the footer.
class Formatter : public CLI::Formatter {
 public:
  explicit Formatter(std::string usage) : usage_(std::move(usage)) { column_width(22); }

  std::string make_usage(const CLI::App* app, std::string name) const override {
    if (usage_.empty()) return CLI::Formatter::make_usage(app, std::move(name));
    return usage_.back() == '\n' ? usage_ : usage_ + "\n";
  }

  // Only the value's name beside an option ("--root DIR"): what excludes what, or is required,
  // its description says in words.
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (!opt->nonpositional() || opt->get_type_size() == 0) return "";
    return " " + opt->get_type_name();
  }

  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    if (mode == CLI::AppFormatMode::Sub) return CLI::Formatter::make_help(app, name, mode);
    std::string out = make_usage(app, name);
    if (!app->get_description().empty()) out += "\n" + make_description(app);
    out += make_positionals(app);
    out += make_groups(app, mode);
    out += make_subcommands(app, mode);
    if (!app->get_footer().empty()) out += "\n" + make_footer(app);
    return out;
  }

 private:
  std::string usage_;
};

// The top program's name, for the lines it says.
const CLI::App& top(const CLI::App& app) {
  const CLI::App* a = &app;
  while (a->get_parent() != nullptr) a = a->get_parent();
  return *a;
}

// What CLI11 found wrong, in the words of our programs where its own read poorly.
std::string words(const CLI::ParseError& e) {
  std::string what = e.what();
  // A refused value: "--pace: needs a number ..." reads "--pace needs a number ...".
  if (e.get_name() == "ValidationError") {
    auto colon = what.find(": ");
    if (colon != std::string::npos) what.erase(colon, 1);
    return what;
  }
  // A missing value: "--root: 1 required DIR missing" reads "--root needs a value: DIR".
  const std::string required = " required ", missing = " missing";
  auto colon = what.find(": ");
  auto count = colon == std::string::npos ? colon : what.find(required, colon);
  if (count != std::string::npos && what.size() > count + required.size() + missing.size() &&
      what.compare(what.size() - missing.size(), missing.size(), missing) == 0 &&
      what.find_first_not_of("0123456789", colon + 2) == count) {
    std::string type = what.substr(count + required.size(),
                                   what.size() - missing.size() - count - required.size());
    return what.substr(0, colon) + " needs a value: " + type;
  }
  return what;
}

}  // namespace

const char* version() { return TRACKER_VERSION; }

void conventions(CLI::App& app, const std::string& usage) {
  app.set_help_flag("-h,--help", "this text");
  app.set_version_flag("--version", app.get_name() + " " + version(), "the program's version");
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Arguments no option takes are kept, so that parse() names them as unknown, not CLI11 as
  // "not expected".
  app.allow_extras();
  cmdline::usage(app, usage);
}

void usage(CLI::App& app, const std::string& usage) {
  app.formatter(std::make_shared<Formatter>(usage));
}

CLI::Validator rule(std::function<std::string(const std::string& value)> reason) {
  return CLI::Validator([reason = std::move(reason)](std::string& value) { return reason(value); },
                        "");
}

std::optional<int> parse(CLI::App& app, int argc, char** argv) {
  std::string failure;
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // --help or --version.
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::ParseError& e) {
    failure = words(e);
  }
  // An unknown option is said first: a value it was meant to take may have made the error.
  std::vector<std::string> extras = app.remaining(true);
  for (const std::string& extra : extras) {
    if (extra.size() > 1 && extra[0] == '-') return refuse(app, "unknown option " + extra);
  }
  if (!failure.empty()) return refuse(app, failure);
  if (!extras.empty()) return refuse(app, "unexpected argument " + extras.front());
  return std::nullopt;
}

int refuse(const CLI::App& app, const std::string& why) {
  const std::string& name = top(app).get_name();
  std::cerr << name << ": " << why << " (see " << name << " --help)\n";
  return kUsageError;
}

}  // namespace cmdline
