// The loader's boot stage: the update trial record read, checked and acted on before each boot.
//
// The record is the firmware's (src/update_trial.cpp; docs/formats.md, "The update trial record"
// and "The boot stage"): "<kept version> <boots left> <seconds used> <application file> [<promised
// version> <sha256>] <check>\n". Every change the stage makes is a whole file renamed into place,
// in the firmware's own order, so that a power cut at any of its calls leaves a state that the next
// power-up finishes:
// - count: the record with one boot less replaces the old one in one rename; cut before it, the
//   boot is counted again, after it the boot is spent (a power cut is a boot).
// - revert: the record marked with no boots left, the version refused, the kept image renamed
//   over the application file, the record removed. Cut before the image's rename, the next stage
//   reverts again (no boots left, or still the wrong version); after it, the kept version runs and
//   the record left beside it is the firmware's to remove, as after its own revert.
#include "boot_stage.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include "boot_files.h"
#include "module_root.h"
#include "trace.h"

namespace fs = std::filesystem;

namespace runner {

namespace {

constexpr std::string_view kModuleFolder = vm::kAppPath;
constexpr const char* kRecordName = "update_trial.txt";
constexpr const char* kKeptName = "kept_app.bin";
constexpr const char* kRefusedName = "update_refused.txt";
constexpr const char* kTempSuffix = ".tmp";
// A record is a line of a few hundred bytes at most; a bigger file is not one.
constexpr size_t kRecordMaxBytes = 512;
// The firmware's limits of the fields it reads back.
constexpr size_t kVersionMaxChars = 15;
constexpr size_t kPathMaxChars = 159;
constexpr size_t kHashChunkBytes = size_t{64} * 1024;

// A power cut at one of the stage's calls: the stage ends there, with nothing after it done.
struct PowerWent {
  std::string cut;
};

// The stage's calls for power cuts: each call of a kind is numbered from 1 in this boot, as the
// image numbers its own; a cut due before or after it ends the stage.
class Calls {
 public:
  Calls(const fs::path& traceDir, std::uint64_t now, const StageCuts& cuts)
      : traceDir_(traceDir), now_(now), tracing_(cuts.traceCalls) {
    if (cuts.cuts.empty()) return;
    // A cut is taken once per root: later boots skip the ones powercut.log names.
    std::set<std::string> taken;
    std::ifstream in(traceDir / "powercut.log");
    for (std::string line; std::getline(in, line);) {
      if (auto space = line.find(' '); space != std::string::npos)
        taken.insert(line.substr(space + 1));
    }
    for (const vm::PowerCut& c : cuts.cuts) {
      if (!taken.contains(c.text())) rules_.push_back(c);
    }
  }

  // Runs `call`, the file call `name`, between its two points of power cuts.
  template <class Call>
  auto operator()(const char* name, Call&& call) {
    int nth = ++numbers_[name];
    if (tracing_) trace("files.log", std::string(name) + " " + std::to_string(nth));
    cutIfDue(name, nth, false);
    auto result = call();
    cutIfDue(name, nth, true);
    return result;
  }

 private:
  void cutIfDue(const char* name, int nth, bool after) {
    for (const vm::PowerCut& r : rules_) {
      if (r.after == after && r.nth == nth && r.call == name) {
        trace("powercut.log", r.text());
        throw PowerWent{r.text()};
      }
    }
  }
  void trace(const char* file, const std::string& text) const {
    std::string line = vm::formatDeviceTime(now_) + ' ' + text + '\n';
    int fd = ::open((traceDir_ / file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }

  fs::path traceDir_;
  std::uint64_t now_;
  bool tracing_;
  std::vector<vm::PowerCut> rules_;
  std::map<std::string, int, std::less<>> numbers_;
};

// A descriptor of the stage. Every way out of a scope but a power cut closes it through the stage's
// calls; after a cut the power is gone, and it is only given back to the host.
class File {
 public:
  File(Calls& calls, int fd, int error) : calls_(calls), fd_(fd), error_(error) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The errno of the open that failed.
  int error() const { return error_; }
  // 0, or the errno of a failed close.
  int close() {
    int fd = std::exchange(fd_, -1);
    return calls_("stage_close", [fd] { return ::close(fd) == 0 ? 0 : errno; });
  }

 private:
  Calls& calls_;
  int fd_;
  int error_;
};

std::uint32_t fnv1a(std::string_view text) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  return h;
}

// The module's file name `path` under ROOT/data/azc/mod, refused as the platform refuses it when
// it would leave the folder.
std::optional<fs::path> hostPath(const fs::path& appDir, std::string_view path) {
  if (!path.starts_with(kModuleFolder)) return std::nullopt;
  std::string_view rest = path.substr(kModuleFolder.size());
  if (rest.empty()) return std::nullopt;
  for (size_t i = 0; i <= rest.size();) {
    size_t j = std::min(rest.find('/', i), rest.size());
    std::string_view part = rest.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    i = j + 1;
  }
  return appDir / std::string(rest);
}

bool isLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The trial record as the firmware writes it.
struct Record {
  std::string keptVersion;
  std::uint32_t bootsLeft = 0;
  std::uint32_t secondsUsed = 0;
  std::string appFile;  // the module's name, "/data/azc/mod/r2odid.bin"
  // Empty in a record of the first form, written by a firmware from before the swap named the
  // new image: then the image is judged by its boots alone.
  std::string promisedVersion;
  std::string sha256;

  bool namesImage() const { return !promisedVersion.empty(); }

  std::string text() const {
    std::string body = keptVersion + ' ' + std::to_string(bootsLeft) + ' ' +
                       std::to_string(secondsUsed) + ' ' + appFile;
    if (namesImage()) body += ' ' + promisedVersion + ' ' + sha256;
    char check[16];
    std::snprintf(check, sizeof check, " %08X\n", static_cast<unsigned>(fnv1a(body)));
    return body + check;
  }

  // A record that checks and whose fields are the firmware's; none otherwise.
  static std::optional<Record> parse(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    size_t space = text.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string_view body = text.substr(0, space);
    std::string_view check = text.substr(space + 1);
    std::uint32_t stored = 0;
    auto [end, ec] = std::from_chars(check.data(), check.data() + check.size(), stored, 16);
    if (ec != std::errc() || end != check.data() + check.size() || check.size() > 8 ||
        fnv1a(body) != stored) {
      return std::nullopt;
    }
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < body.size();) {
      size_t j = std::min(body.find(' ', i), body.size());
      if (j > i) fields.push_back(body.substr(i, j - i));
      i = j + 1;
    }
    if (fields.size() != 4 && fields.size() != 6) return std::nullopt;
    Record r;
    auto boots = number(fields[1]);
    auto seconds = number(fields[2]);
    if (fields[0].size() > kVersionMaxChars || !boots || !seconds ||
        fields[3].size() > kPathMaxChars) {
      return std::nullopt;
    }
    r.keptVersion = fields[0];
    r.bootsLeft = *boots;
    r.secondsUsed = *seconds;
    r.appFile = fields[3];
    if (fields.size() == 6) {
      if (fields[4].size() > kVersionMaxChars || fields[5].size() != 64 || !isLowerHex(fields[5])) {
        return std::nullopt;
      }
      r.promisedVersion = fields[4];
      r.sha256 = fields[5];
    }
    return r;
  }
};

// Versions of three dot-separated numbers compare as numbers ("1.0.07" is "1.0.7"), others as
// text.
bool sameVersion(std::string_view a, std::string_view b) {
  auto fields = [](std::string_view v) -> std::optional<std::array<std::uint32_t, 3>> {
    std::array<std::uint32_t, 3> out{};
    for (size_t k = 0; k < 3; ++k) {
      size_t dot = k < 2 ? v.find('.') : v.size();
      if (dot == std::string_view::npos) return std::nullopt;
      auto n = number(v.substr(0, dot));
      if (!n) return std::nullopt;
      out[k] = *n;
      v = dot < v.size() ? v.substr(dot + 1) : std::string_view();
    }
    return out;
  };
  auto fa = fields(a);
  auto fb = fields(b);
  return fa && fb ? *fa == *fb : a == b;
}

class Stage {
 public:
  Stage(const fs::path& root, int boot, std::uint64_t now, const StageCuts& cuts)
      : root_(root),
        appDir_(root / vm::kAppFolder),
        boot_(boot),
        now_(now),
        calls_(root / vm::kTraceFolder, now, cuts) {}

  StageResult run(const ImageVersion& versionOf) {
    std::optional<std::string> text = readSmall(appDir_ / kRecordName);
    if (!text) return {};
    // A record that does not check is not one the firmware wrote whole: it removes it.
    std::optional<Record> record = Record::parse(*text);
    if (!record) return {};
    std::optional<fs::path> app = hostPath(appDir_, record->appFile);
    if (!app) return {};
    std::optional<std::string> running = versionOf(*app);
    std::string runningText = running.value_or("unknown");
    trialVersion_ = record->namesImage() ? record->promisedVersion : runningText;

    // The image the swap checked against its manifest, not the version that manifest promised:
    // whatever it is (another build, not an image at all), its trial has failed.
    if (record->namesImage() && (!running || !sameVersion(*running, record->promisedVersion)) &&
        sha256(*app) == record->sha256) {
      return revert(
          *record, *app,
          "it runs version " + runningText + ", not the promised " + record->promisedVersion);
    }
    // The swap did not happen, or a revert did: the firmware removes the record and kept image.
    if (running && sameVersion(*running, record->keptVersion)) return {};
    if (record->bootsLeft == 0) return revert(*record, *app, "its boots ran out");

    // Counted before the image starts: an image that dies before its own start-up still spends
    // the boot.
    record->bootsLeft--;
    if (int e = writeWhole(appDir_ / kRecordName, record->text()); e != 0) {
      return {StageOutcome::Counted, say("Update " + trialVersion_ +
                                         " on trial: cannot count the boot: " + std::strerror(e))};
    }
    return {StageOutcome::Counted, say("Update " + trialVersion_ + " on trial: boot counted, " +
                                       std::to_string(record->bootsLeft) + " boots left")};
  }

 private:
  // The firmware's revert, in its order. Without a kept image the version is still refused and
  // the record goes, so that the update check does not fetch the same version again.
  StageResult revert(Record record, const fs::path& app, const std::string& why) {
    std::string said = say("Update to " + trialVersion_ + " not confirmed: " + why + ". Putting " +
                           record.keptVersion + " back");
    record.bootsLeft = 0;
    writeWhole(appDir_ / kRecordName, record.text());
    writeWhole(appDir_ / kRefusedName, trialVersion_ + ' ' + record.keptVersion + '\n');
    fs::path kept = appDir_ / kKeptName;
    int e = calls_("stage_rename",
                   [&] { return ::rename(kept.c_str(), app.c_str()) == 0 ? 0 : errno; });
    if (e == 0) {
      flushFolder();
    } else {
      std::string what = e == ENOENT ? std::string("No kept image to go back to")
                                     : "Cannot put " + kept.filename().string() + " back (" +
                                           std::strerror(e) + ")";
      said += "; " + say(what + ", " + trialVersion_ + " stays installed");
    }
    fs::path recordFile = appDir_ / kRecordName;
    calls_("stage_unlink", [&] { return ::unlink(recordFile.c_str()); });
    return {StageOutcome::Reverted, said};
  }

  // Writes `text` to ROOT/trace/boots.log as this boot's stage line, and returns it.
  std::string say(const std::string& text) {
    appendBootRecord(root_, now_, "boot " + std::to_string(boot_) + " stage: " + text);
    return text;
  }

  File openFile(const fs::path& path, int flags, mode_t mode = 0) {
    int error = 0;
    int fd = calls_("stage_open", [&] {
      int r = ::open(path.c_str(), flags, mode);
      error = r < 0 ? errno : 0;
      return r;
    });
    return File(calls_, fd, error);
  }

  // The whole of a small file; none when it is missing, unreadable or too big to be a record.
  std::optional<std::string> readSmall(const fs::path& path) {
    File in = openFile(path, O_RDONLY | O_CLOEXEC);
    if (!in.open()) return std::nullopt;
    std::string text(kRecordMaxBytes + 1, '\0');
    size_t got = 0;
    bool failed = false;
    while (got < text.size()) {
      ssize_t n = calls_("stage_read",
                         [&] { return ::read(in.fd(), text.data() + got, text.size() - got); });
      if (n < 0 && errno == EINTR) continue;
      failed = n < 0;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    in.close();
    if (failed || got > kRecordMaxBytes) return std::nullopt;
    text.resize(got);
    return text;
  }

  // SHA-256 of a file in lower-case hex; empty when it cannot be read whole.
  std::string sha256(const fs::path& path) {
    File in = openFile(path, O_RDONLY | O_CLOEXEC);
    if (!in.open()) return "";
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    std::vector<unsigned char> chunk(kHashChunkBytes);
    while (ok) {
      ssize_t n = calls_("stage_read", [&] { return ::read(in.fd(), chunk.data(), chunk.size()); });
      if (n < 0 && errno == EINTR) continue;
      ok = n >= 0;
      if (n <= 0) break;
      ok = EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<size_t>(n)) == 1;
    }
    in.close();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return "";
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
      hex += kDigits[digest[i] >> 4];
      hex += kDigits[digest[i] & 0xF];
    }
    return hex;
  }

  // Writes a small file whole or not at all, as the firmware does: a temporary file, flushed,
  // then one rename. 0, or the errno of the call that failed (the temporary file removed).
  int writeWhole(const fs::path& path, const std::string& text) {
    fs::path temp = path;
    temp += kTempSuffix;
    int e = 0;
    {
      File out = openFile(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (!out.open()) return out.error();
      std::string_view rest = text;
      while (e == 0 && !rest.empty()) {
        ssize_t n =
            calls_("stage_write", [&] { return ::write(out.fd(), rest.data(), rest.size()); });
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) e = n < 0 ? errno : EIO;
        if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
      }
      // On disk before the rename gives it the name: a cut must not leave an empty record.
      if (e == 0) e = calls_("stage_fsync", [&] { return ::fsync(out.fd()) == 0 ? 0 : errno; });
      if (int c = out.close(); e == 0) e = c;
    }
    if (e == 0) {
      e = calls_("stage_rename",
                 [&] { return ::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno; });
    }
    if (e != 0) calls_("stage_unlink", [&] { return ::unlink(temp.c_str()); });
    return e;
  }

  // The rename of the kept image is on disk once the folder is.
  void flushFolder() {
    File dir = openFile(appDir_, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!dir.open()) return;
    calls_("stage_fsync", [&] { return ::fsync(dir.fd()); });
    dir.close();
  }

  fs::path root_;
  fs::path appDir_;
  int boot_;
  std::uint64_t now_;
  Calls calls_;
  std::string trialVersion_;
};

}  // namespace

StageCuts StageCuts::of(const vm::Scenario& scenario) {
  StageCuts out;
  out.traceCalls = scenario.traceFileCalls;
  for (const vm::PowerCut& c : scenario.powerCuts) {
    if (std::find(std::begin(kStageCalls), std::end(kStageCalls), c.call) !=
        std::end(kStageCalls)) {
      out.cuts.push_back(c);
    }
  }
  return out;
}

StageCuts StageCuts::ofFile(const fs::path& scenario) {
  if (scenario.empty()) return {};
  std::ifstream in(scenario, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  vm::Scenario s;
  std::string error;
  if (!in || !vm::parseScenario(text.str(), s, error)) return {};
  return of(s);
}

StageResult runBootStage(const fs::path& root, int boot, std::uint64_t now, const StageCuts& cuts,
                         const ImageVersion& versionOf) {
  Stage stage(root, boot, now, cuts);
  try {
    return stage.run(versionOf);
  } catch (const PowerWent& cut) {
    return {StageOutcome::PowerCut, "power cut: " + cut.cut};
  }
}

}  // namespace runner
