// A module run watched while it runs, and the count of what became of its positions.
#include "net_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "e2e_support.h"

namespace netfaults {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

// Runs a program in its own process group with its output going to two files, then works out what
// became of each position. ModuleRun owns the child, and its waiting methods rest on running() as
// their poll. positionKey() cuts a sentence down to time and date, so a position compares equal
// whether it came from the log, the database or the backlog file. tally() fills those three sets
// of keys first and only then takes what is missing as lost.
constexpr auto kPollStep = std::chrono::milliseconds(20);
const std::string kSendMark = "[+]Data Send: ";

}  // namespace

ModuleRun::ModuleRun(const std::vector<std::string>& argv, const fs::path& dir)
    : out_(dir / "usb0.log"), err_(dir / "vmodule.err") {
  int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // execv() wants writable pointers ended by a null. They point into args, which must not change
  // after this, and building them before the fork leaves the child no memory to allocate.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  if (out >= 0 && err >= 0) pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // Should the test process die without its teardown, the runner goes with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out, 1);
    ::dup2(err, 2);
    int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, 0);
    ::execv(cargs[0], cargs.data());
    ::_exit(127);
  }
  if (pid_ > 0) ::setpgid(pid_, pid_);  // also here, so that it holds before a kill of the group
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
}

ModuleRun::~ModuleRun() {
  // Covers a run that never started and one already reaped. Negating a pid_ of -1 would aim the
  // kill at process 1.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Reaps the child on the first call that finds it ended: the status is kept, pid_ goes to -1, and
// later calls return false at once.
bool ModuleRun::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The boots it forked are in its group; none may outlive the run.
  ::kill(-pid_, SIGKILL);
  // Once reaped, the number may be given to another process, so no later kill may use it.
  pid_ = -1;
  return false;
}

int ModuleRun::wait(std::chrono::seconds limit) {
  auto end = Steady::now() + limit;
  while (running()) {
    if (Steady::now() > end) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  return status_;
}

std::string ModuleRun::log() const { return e2e::readFile(out_); }

std::string ModuleRun::errors() const { return e2e::readFile(err_); }

size_t ModuleRun::waitForLog(const std::string& text, size_t from,
                             std::chrono::milliseconds limit) {
  auto end = Steady::now() + limit;
  for (;;) {
    std::string now = log();
    size_t at = from < now.size() ? now.find(text, from) : std::string::npos;
    if (at != std::string::npos) return at;
    // Checked after the search, so a text already in the log is found even when the run has ended.
    if (!running() || Steady::now() > end) return std::string::npos;
    std::this_thread::sleep_for(kPollStep);
  }
}

bool ModuleRun::sleepWhileRunning(std::chrono::milliseconds span) {
  auto end = Steady::now() + span;
  while (Steady::now() < end) {
    if (!running()) return false;
    std::this_thread::sleep_for(std::min<Steady::duration>(kPollStep, end - Steady::now()));
  }
  return true;
}

std::string positionKey(const std::string& sentence) {
  // $GPRMC,hhmmss.sss,A,lat,N,lon,E,speed,course,ddmmyy,...
  std::vector<std::string> fields;
  std::stringstream in(sentence.substr(0, sentence.find('*')));
  std::string f;
  while (std::getline(in, f, ',')) fields.push_back(f);
  // Time is field 1 and date field 9, so ten fields are needed. Blank fields between them still
  // count, so an empty speed or course shifts nothing.
  if (fields.size() < 10 || fields[0].find("RMC") == std::string::npos || fields[1].empty() ||
      fields[9].empty()) {
    return "";
  }
  return fields[1] + "/" + fields[9];
}

namespace {

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return nullptr;
  return Statement(raw);
}

// The report server's side: what it stored for the IMEI.
void readDatabase(const fs::path& file, const std::string& imei, Tally& t) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Wrapped before rc is looked at, since a failed open can still hand back a handle to close.
  // Declared ahead of the statements, it is destroyed after them, as sqlite3_close() refuses while
  // a statement is open.
  Database db(raw);
  if (rc != SQLITE_OK) {
    // stored stays empty on this path, so tally() counts as lost whatever the backlog does not
    // hold; databaseError tells that apart from real loss.
    t.databaseError = file.string() + ": " + (raw ? sqlite3_errmsg(raw) : "cannot open");
    return;
  }
  sqlite3_busy_timeout(db.get(), 5000);
  Statement rows =
      prepare(db.get(), "SELECT raw FROM reports WHERE malformed = 0 AND fix = 1 AND imei = ?1");
  // Rows with the times a, a and b count 3 - 2 = 1.
  Statement dups = prepare(db.get(),
                           "SELECT count(*) - count(DISTINCT utc) FROM reports "
                           "WHERE malformed = 0 AND utc IS NOT NULL AND imei = ?1");
  if (!rows || !dups) {
    t.databaseError = sqlite3_errmsg(db.get());
    return;
  }
  sqlite3_bind_text(rows.get(), 1, imei.c_str(), -1, SQLITE_TRANSIENT);
  while (sqlite3_step(rows.get()) == SQLITE_ROW) {
    const void* blob = sqlite3_column_blob(rows.get(), 0);
    int size = sqlite3_column_bytes(rows.get(), 0);
    if (blob == nullptr || size <= 0) continue;
    std::string datagram(static_cast<const char*>(blob), static_cast<size_t>(size));
    // The sentence is taken from offset 15. The min() keeps substr() from throwing on a shorter
    // datagram, which then yields an empty key and is skipped.
    std::string key = positionKey(datagram.substr(std::min<size_t>(15, datagram.size())));
    if (!key.empty()) t.stored.insert(key);
  }
  sqlite3_bind_text(dups.get(), 1, imei.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(dups.get()) == SQLITE_ROW)
    t.duplicatesStored = sqlite3_column_int64(dups.get(), 0);
  // The count of further copies comes with the unique position; a database without it has none.
  Statement columns = prepare(db.get(),
                              "SELECT 1 FROM pragma_table_info('reports') "
                              "WHERE name = 'duplicates'");
  // Without the column copiesCounted keeps its -1, which summary() prints as n/a.
  if (columns && sqlite3_step(columns.get()) == SQLITE_ROW) {
    Statement copies =
        prepare(db.get(), "SELECT coalesce(sum(duplicates), 0) FROM reports WHERE imei = ?1");
    if (copies) {
      sqlite3_bind_text(copies.get(), 1, imei.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(copies.get()) == SQLITE_ROW) {
        t.copiesCounted = sqlite3_column_int64(copies.get(), 0);
      }
    }
  }
}

// The common reflected CRC-32, bit by bit without a table; the text 123456789 gives 0xCBF43926.
std::uint32_t crc32(const unsigned char* data, size_t len) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; i++) {
    crc ^= data[i];
    // 0 - 1 wraps to all ones and 0 - 0 is zero, so the polynomial is mixed in only when the
    // lowest bit is set.
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Bytes 01 02 00 00 give 1 + 512 = 513. The casts come before the shifts because a byte would
// otherwise become a signed int, which a high bit shifted by 24 overflows.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::set<std::string> backlogPositions(const fs::path& file) {
  // The entries as hdr/backlog.h lays them out, 112 bytes each: 'B', the kind, the sentence's
  // length, a spare byte, the sequence number (little-endian), the sentence, and in the last four
  // bytes the CRC-32 of all before them.
  constexpr size_t kEntry = 112;
  std::string bytes = e2e::readFile(file);
  std::vector<std::pair<std::uint32_t, std::string>> positions;
  std::uint32_t delivered = 0;
  // A cut-off entry at the end is ignored: 300 bytes hold entries at 0 and 112, and the last 76
  // bytes are left alone.
  for (size_t at = 0; at + kEntry <= bytes.size(); at += kEntry) {
    auto* e = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    // The length limit keeps the sentence clear of the checksum: 8 + 99 = 107, and the CRC starts
    // at 108. A bad entry is passed over and the next is still read.
    if (e[0] != 'B' || e[2] > 99 || le32(e + kEntry - 4) != crc32(e, kEntry - 4)) continue;
    std::uint32_t seq = le32(e + 4);
    if (e[1] == 'D') delivered = std::max(delivered, seq);
    if (e[1] == 'P')
      positions.emplace_back(seq, std::string(reinterpret_cast<const char*>(e + 8), e[2]));
  }
  std::set<std::string> keys;
  // A second pass, because the highest mark is known only after the whole file is read. Positions
  // 5, 6 and 7 with a mark of 6 leave 7.
  for (const auto& [seq, sentence] : positions) {
    if (seq > delivered) keys.insert(positionKey(sentence));
  }
  return keys;
}

Tally tally(const std::string& usb0, const fs::path& database, const fs::path& moduleRoot,
            const std::string& imei) {
  Tally t;
  for (const auto& line : e2e::lines(usb0)) {
    size_t mark = line.find(kSendMark);
    if (mark == std::string::npos) continue;
    std::string datagram = line.substr(mark + kSendMark.size());
    if (!datagram.empty() && datagram.back() == '\r') datagram.pop_back();
    if (datagram.compare(0, imei.size(), imei) != 0 || datagram.find(",A,") == std::string::npos)
      continue;
    std::string key = positionKey(datagram.substr(imei.size()));
    if (!key.empty()) t.taken.insert(key);
  }
  readDatabase(database, imei, t);
  t.keptSet = backlogPositions(moduleRoot / "data/azc/mod/backlog.bin");
  // The last of the backlog's counts: "(N to send)", "Backlog: N sent, M to send" or the
  // start-up's "Backlog: N positions to send": the number before the last " to send" or
  // " positions to send".
  for (size_t at = usb0.rfind(" to send"); at != std::string::npos && at > 0;) {
    size_t end = at;
    // With "Backlog: 12 positions to send" the end moves back over the ten characters of "
    // positions", and the digits before it give 12.
    if (end >= 10 && usb0.compare(end - 10, 10, " positions") == 0) end -= 10;
    size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(usb0[begin - 1]))) --begin;
    if (begin < end) {
      t.keptLogged = std::stoi(usb0.substr(begin, end - begin));
      break;
    }
    at = usb0.rfind(" to send", at - 1);
  }
  // Needs the three sets complete. Taken a, b and c with a stored and b kept leaves c.
  for (const auto& key : t.taken) {
    if (!t.stored.count(key) && !t.keptSet.count(key)) t.lost.insert(key);
  }
  t.backlogFull = e2e::occurrences(usb0, "Backlog full, oldest position dropped");
  t.sendFailed = e2e::occurrences(usb0, "UDP sent failed");
  t.boots = static_cast<int>(e2e::bootLogs(usb0).size());
  return t;
}

std::string Tally::summary() const {
  std::ostringstream s;
  s << "taken " << taken.size() << ", stored " << stored.size() << ", lost " << lost.size()
    << ", kept " << kept() << " (log says " << keptLogged << "), duplicates stored "
    << duplicatesStored << ", copies counted ";
  if (copiesCounted < 0) {
    s << "n/a";
  } else {
    s << copiesCounted;
  }
  s << ", backlog full " << backlogFull << ", send failed " << sendFailed << ", boots " << boots;
  if (!databaseError.empty()) s << ", database: " << databaseError;
  return s.str();
}

std::vector<double> passStarts(const fs::path& moduleRoot) {
  std::vector<double> t;
  for (const auto& line : e2e::lines(e2e::readFile(moduleRoot / "trace/watchdog.log"))) {
    if (line.find("V24_2 1") != std::string::npos) t.push_back(e2e::traceTime(line));
  }
  return t;
}

int passesBetween(const std::string& usb0, size_t from, size_t to) {
  const std::string pass = "\nwaiting for ";
  int n = 0;
  to = std::min(to, usb0.size());
  for (size_t at = usb0.find(pass, from); at != std::string::npos && at < to;
       at = usb0.find(pass, at + 1)) {
    // Starts past at, which is itself a newline. Cutting the line here keeps a " seconds" from a
    // later line out of the count.
    size_t eol = usb0.find('\n', at + 1);
    if (usb0.substr(at, eol == std::string::npos ? std::string::npos : eol - at).find(" seconds") !=
        std::string::npos)
      ++n;
  }
  return n;
}

}  // namespace netfaults
