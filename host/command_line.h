// command_line: the one way the host programs (vmodule and the tools) read their command lines.
//
// Every program built on it follows the same conventions: -h and --help print the usage on
// standard output and exit 0; --version prints "<program> <version>" (the build's version) and
// exits 0; an unknown option, a missing value or a refused one is named on standard error with a
// hint to --help, and the program exits 2. An option given twice takes its last value, as the
// hand-written parsers before did.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>

namespace cmdline {

// The exit status of a command line a program refuses.
inline constexpr int kUsageError = 2;

// The build's version (TRACKER_VERSION), which every host program tells by --version.
const char* version();

// Sets `app` up by the conventions above. `usage` is the synopsis that opens the help ("usage:
// vmodule --root DIR ..."); the app's description follows it, then the options, then the footer.
// Call it before adding options: their defaults come from here.
void conventions(CLI::App& app, const std::string& usage);

// The synopsis of a subcommand's own help (ota_sign sign --help).
void usage(CLI::App& app, const std::string& usage);

// A check of an option's value. `reason` returns "" for a value it takes, else why not, worded
// to follow the option's name: "needs a number from 1 to 1000" is said as
// "vmodule: --pace needs a number from 1 to 1000".
CLI::Validator rule(std::function<std::string(const std::string& value)> reason);

// Parses the command line. Returns nothing when the program goes on; else the status to exit
// with, once the help or the version is printed (0) or what is wrong is said (2).
std::optional<int> parse(CLI::App& app, int argc, char** argv);

// Says on standard error why the command line is refused ("<program>: <why>"), with the hint to
// --help, and returns kUsageError: for what only the whole command line shows (--pace without
// --clock real).
int refuse(const CLI::App& app, const std::string& why);

}  // namespace cmdline
