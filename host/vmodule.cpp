// vmodule: boots an application image on a module root, again after every reboot.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "command_line.h"
#include "module_root.h"
#include "runner.h"
#include "scenario.h"

namespace fs = std::filesystem;

namespace {

// Handed to the command line's conventions below. It is written by hand, so an option added in
// vmoduleMain has to be added here as well.
constexpr const char* kUsage =
    "usage: vmodule --root DIR [--image FILE] [--image-cache DIR] [--scenario FILE]\n"
    "               [--clock virtual|real]\n"
    "               [--pace N] [--for DURATION] [--boots N] [--hang-after T]\n"
    "               [--exec-each-boot] [--usb0 stdout|file|both] [--status] [--page URL]\n"
    "               [--check]\n";

constexpr const char* kDescription =
    "Boots the tracker on a virtual module whose flash, modem memory and traces live in DIR.\n"
    "Standard output is the module's USB0 log, byte for byte; vmodule's own lines go to\n"
    "standard error.";

// The exit statuses listed here are a promise to callers: they cover both what runModule returns
// and the 2 of the --check path, so a change to either has to be matched in this text.
constexpr const char* kFooter =
    "A power cut that the scenario asks for (power-cut) ends a boot at once; the next boot\n"
    "follows as after any power-up.\n"
    "\n"
    "The external watchdog (the scenario's watchdog-tolerance and watchdog-reset, on unless\n"
    "set off; the embedded default watches with 300 s) resets the module when the firmware\n"
    "stops pulsing it: the boot ends as \"watchdog\" and the next one follows as after a reboot.\n"
    "A boot that crashed, hung or could not start (no image, or one that is not bootable) is\n"
    "recorded so in boots.log and gives no pulse: one tolerance after its end the watchdog\n"
    "resets the module and the next boot starts then (with the real clock, after that much\n"
    "time at the pace). An image that fails every boot is so restarted until --for or --boots\n"
    "ends the run, or an interrupt; without the watchdog the module stays off and the run ends.\n"
    "\n"
    "Exit status: 0 after a clean end (power-off sequence, or the boot limit after a boot that\n"
    "ended by itself), 1 when the last boot crashed, hung or could not start (the module stayed\n"
    "off, or --for or --boots ended the run before the watchdog restarted it), 2 for bad\n"
    "arguments or a scenario with an error. With --check: 0 when the run would start, 2 when\n"
    "it would not.";

// The run's stop request: an interrupt or a termination asks the running boot to switch off.
runner::StopRequest* stopRequest = nullptr;

// Runs in signal context, possibly in the middle of any other call, so it does no more than test a
// pointer and make the async-signal-safe request. The signal number is passed on because SIGINT
// and SIGTERM reach the boot as different signals.
void onSignal(int sig) {
  if (stopRequest != nullptr) stopRequest->request(sig);
}

}  // namespace

// Turns the command line into RunOptions, then either checks them and returns or runs the module
// with the signal handlers in place. Syntax is judged by the rule attached to each option, before
// any value is converted; rules between options follow the parse.
static int vmoduleMain(int argc, char** argv) {
  runner::RunOptions run;
  // These references let options write straight into `run`. Values that need converting (paths,
  // durations, the boot count) go through text variables first and are stored after the parse.
  fs::path& root = run.root;
  fs::path& image = run.image;
  fs::path& imageCache = run.imageCache;
  fs::path& scenario = run.scenario;
  std::string& clockMode = run.clockMode;
  std::string& pace = run.pace;
  std::optional<unsigned long long>& forUs = run.forUs;
  long& maxBoots = run.maxBoots;
  bool& execEachBoot = run.execEachBoot;
  // A copy, unlike its neighbours, so that parseDuration gets a vm::DeviceTime to write to. It
  // starts at the default of 30 s (30000000) and has to be stored back into `run` after the parse.
  vm::DeviceTime hangAfterUs = run.hangAfterUs;
  bool& showStatus = run.showStatus;
  bool checkOnly = false;  // validate the options and the scenario, run nothing
  std::string& pageUrl = run.pageUrl;
  std::string& usb0Mode = run.usb0Mode;
  {
    // The options are bound to the text variables of this block, so those have to stay alive until
    // the parse is done; the block ends once their values have been converted.
    CLI::App app{kDescription, "vmodule"};
    cmdline::conventions(app, kUsage);
    app.footer(kFooter);
    std::string rootText, imageText, imageCacheText, scenarioText, forText, hangAfterText,
        bootsText;
    app.add_option("--root", rootText,
                   "module root: DIR/data/azc/mod (application files), DIR/modem (modem\n"
                   "memory), DIR/trace (GPIO, watchdog, SMS and boot records). Required.")
        ->type_name("DIR")
        ->required();
    app.add_option("--image", imageText,
                   "application image to flash when DIR holds none yet (default: the\n"
                   "tracker image next to vmodule). A root that already has\n"
                   "data/azc/mod/r2odid.bin boots that file, as a module boots its flash.")
        ->type_name("FILE");
    app.add_option("--image-cache", imageCacheText,
                   "flash the image as a hard link to its copy in DIR, one copy per content\n"
                   "shared by every module flashed from DIR, instead of a copy of its own.\n"
                   "An update replaces the module's file, not the shared one.")
        ->type_name("DIR");
    app.add_option("--scenario", scenarioText,
                   "the world over device time (docs/scenario.md); default: the embedded\n"
                   "drive with good coverage.")
        ->type_name("FILE");
    app.add_option("--clock", clockMode,
                   "virtual (default): discrete-event device time, as fast as the machine\n"
                   "goes; real: device time is wall time.")
        ->type_name("MODE")
        ->check(cmdline::rule([](const std::string& v) -> std::string {
          // A rule returns an empty string for a good value and the reason for a bad one; the
          // other rules here follow the same form.
          return v == "virtual" || v == "real" ? "" : "is virtual or real, not " + v;
        }));
    app.add_option("--pace", pace,
                   "with the real clock, device time runs N times as fast as wall time\n"
                   "(default 1; from 1 to 1000).")
        ->type_name("N")
        ->check(cmdline::rule([](const std::string& v) -> std::string {
          // The number is parsed just to judge it; `pace` stays the text as given. The whole text
          // has to be consumed: "2x" stops at the x and is refused. "nan" parses but fails both
          // comparisons, and "inf" fails the upper one.
          double p = 0;
          auto [at, ec] = std::from_chars(v.data(), v.data() + v.size(), p);
          bool number = !v.empty() && ec == std::errc() && at == v.data() + v.size();
          return number && p >= 1 && p <= 1000 ? "" : "needs a number from 1 to 1000, not " + v;
        }));
    app.add_option("--for", forText,
                   "raise the switch-off request after that much device time (90s, 30m,\n"
                   "24h, 1h30m ...); default: run until interrupted. SIGINT and SIGTERM\n"
                   "raise it too.")
        ->type_name("DURATION")
        ->check(cmdline::rule([](const std::string& v) -> std::string {
          // Zero is refused here, so a `forUs` that is set is never 0; having no limit is
          // expressed by leaving the option out.
          vm::DeviceTime d = 0;
          return vm::parseDuration(v, d) && d != 0 ? ""
                                                   : "needs a duration such as 90s, 30m or 24h";
        }));
    app.add_option("--boots", bootsText, "stop after N boots (default: no limit).")
        ->type_name("N")
        ->check(cmdline::rule([](const std::string& v) -> std::string {
          // A number too large for long sets `ec` and is refused, as are "-3" and "0", so the
          // later strtol gets a value that fits.
          long n = 0;
          auto [at, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
          bool number = !v.empty() && ec == std::errc() && at == v.data() + v.size();
          return number && n >= 1 ? "" : "needs a number from 1, not " + v;
        }));
    app.add_option("--hang-after", hangAfterText,
                   "end a boot that keeps the CPU busy for T of real time while device\n"
                   "time stands still (a spinning image) and record \"hung\" in boots.log\n"
                   "(default 30s; 0: never). A boot that waits for a peer is not\n"
                   "spinning. Virtual clock only.")
        ->type_name("T")
        ->check(cmdline::rule([](const std::string& v) -> std::string {
          // Zero passes here, unlike in --for, because it switches the hang watch off.
          vm::DeviceTime d = 0;
          return vm::parseDuration(v, d) ? "" : "needs a duration such as 30s (0: off)";
        }));
    app.add_flag("--exec-each-boot", execEachBoot,
                 "start every boot by executing the image file anew. By default the\n"
                 "image is loaded once and each boot is a fresh process forked from\n"
                 "it (loaded again when the file changed); both run the same.");
    app.add_option("--usb0", usb0Mode,
                   "where the boots write the USB0 log: stdout (default), file\n"
                   "(DIR/usb0.log, rotated as the traces are) or both.")
        ->type_name("MODE")
        ->check(cmdline::rule([](const std::string& v) -> std::string {
          return v == "stdout" || v == "file" || v == "both" ? ""
                                                             : "is stdout, file or both, not " + v;
        }));
    app.add_flag("--status", showStatus,
                 "show one status line of the run on standard error (redrawn in place\n"
                 "on a terminal, a plain line every 10 s otherwise), read from\n"
                 "DIR/usb0.log, and a summary when the run ends.");
    app.add_option("--page", pageUrl, "the address of the run's page, shown on the status line.")
        ->type_name("URL");
    app.add_flag("--check", checkOnly,
                 "check the options and the scenario as a run would, and exit: 0 when\n"
                 "the run would start, 2 with the reason when not. Nothing is printed\n"
                 "for a good command line, nothing installed, booted or made in DIR.");
    // A result means the command line has already been dealt with, and its value is the exit
    // status; nothing below may run then.
    if (auto done = cmdline::parse(app, argc, argv)) return *done;
    root = rootText;
    image = imageText;
    // Resolved against the current directory now, but only when given: an empty path has its own
    // meaning in RunOptions.
    if (!imageCacheText.empty()) imageCache = fs::absolute(imageCacheText);
    if (!scenarioText.empty()) scenario = fs::absolute(scenarioText);
    if (!forText.empty()) {
      // The result can be ignored because the option's rule has already accepted this text. The
      // value is in microseconds: 90s becomes 90000000.
      vm::DeviceTime d = 0;
      vm::parseDuration(forText, d);
      forUs = d;
    }
    if (!hangAfterText.empty()) vm::parseDuration(hangAfterText, hangAfterUs);
    if (!bootsText.empty()) maxBoots = std::strtol(bootsText.c_str(), nullptr, 10);
    // Discrete-event time has no pace: it is as fast as the machine.
    if (!pace.empty() && clockMode != "real") {
      // Tested after the parse, so the order of the two options does not matter. The clock is
      // virtual by default, so "--pace 10" alone is refused too.
      return cmdline::refuse(app, "--pace needs --clock real");
    }
  }
  run.hangAfterUs = hangAfterUs;
  auto sayError = [](const std::string& text) {
    std::fprintf(stderr, "vmodule: %s\n", text.c_str());
  };
  if (checkOnly) {
    if (int bad = runner::checkScenario(run, sayError)) return bad;
    // A root that holds no image yet is given one at the start: it must be there to be given.
    std::error_code ec;
    // An image already on the root is the one that boots, so --image is not looked at in that
    // case. With `ec` a file system error reads as "not there" instead of throwing.
    if (!fs::exists(fs::absolute(root) / vm::kAppFolder / vm::kImageFile, ec)) {
      // The link names the running program itself, so the default is found whatever the current
      // directory: /opt/v/vmodule looks for /opt/v/tracker.
      fs::path install =
          image.empty() ? fs::canonical("/proc/self/exe").parent_path() / "tracker" : image;
      if (!fs::is_regular_file(install, ec)) {
        std::fprintf(stderr, "vmodule: no image file %s to install\n", install.c_str());
        return 2;
      }
    }
    return 0;
  }
  runner::StopRequest stop;
  // Set before the handlers are installed, so that a signal arriving at once already finds the
  // request.
  stopRequest = &stop;
  // Zeroed, so the mask is empty and no flags are set: without SA_RESTART, a blocking call can
  // return with EINTR when a signal arrives.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // No hooks are given, so the run's own lines go to standard error and it starts its own image
  // server.
  int status = runner::runModule(run, stop);
  // A signal after the run finds no request to make.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  // `stop` is destroyed on return; the pointer is cleared after the default actions are back, so
  // no handler can still be using it.
  stopRequest = nullptr;
  return status;
}

// An exception out of a run (allocation, a file system error) ends it with its message and a
// failing status instead of std::terminate's abort.
int main(int argc, char** argv) {
  try {
    return vmoduleMain(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vmodule: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vmodule: unexpected exception\n");
  }
  // Reached from both handlers above; a run that returns normally has already left with its own
  // status.
  return 1;
}
