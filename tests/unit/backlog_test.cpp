// The backlog of positions: what survives a restart, the order positions go out in, the bound,
// and what start-up makes of a file a failed write or a cut left behind.
#include "backlog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "M2MB_main.h"
#include "at_sync.h"
#include "azx_log.h"
#include "module_fixture.h"
#include "settings.h"

namespace {

namespace fs = std::filesystem;

// The tests append numbered GPRMC sentences, call backlogInit again in the same process to stand
// for a restart, and compare what reaches a loopback UDP socket with the sentences expected. The
// fixture's scenario text maps the report server to that socket, so the socket must be bound
// before the text is built. A round can send only after bringDataPathUp; the failed-send test
// leaves that out at first. The damage cases reuse the fixture and change the file between the
// appends and the next backlogInit.
std::string sentence(int i) {
  char s[100];
  // Only the six-digit field varies: sentence(7) carries 000007.000. Each position therefore has
  // its own text, and comparing lists shows a loss, a repeat or a wrong order.
  std::snprintf(s, sizeof s, "$GPRMC,%06d.000,A,2836.8340,N,07712.5400,E,21.6,45.0,010326,,,A*00",
                i);
  return s;
}

// A UDP report server on loopback that the scenario maps the report server to: answers each
// datagram as the report server does, or, once told to, keeps every one unanswered (a server
// that takes nothing in, or whose answers are lost).
class ReportSocket {
 public:
  ReportSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ReportSocket() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  void answer(bool on) { answering_ = on; }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.swap(received_);
    return out;
  }

 private:
  void serve() {
    char buf[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::string d(buf, static_cast<size_t>(n));
      {
        std::lock_guard lock(mutex_);
        received_.push_back(d);
      }
      if (!answering_) continue;
      std::string reply = "ACK:" + d.substr(0, 15);
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answering_{true};
  std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

class Backlog : public vmtest::ModuleTest {
 protected:
  // Built with the fixture object, before SetUp runs, so its port is there when scenarioText needs
  // it.
  ReportSocket report;

  std::string scenarioText() override {
    return "map " REPORT_SERVER_IP ":" + std::to_string(REPORT_SERVER_PORT) +
           " 127.0.0.1:" + std::to_string(report.port()) + "\n";
  }
  void SetUp() override {
    ModuleTest::SetUp();
    AZX_LOG_CFG_T cfg{AZX_LOG_LEVEL_DEBUG, AZX_LOG_TO_USB0, 0};
    azx_log_init(&cfg);
    std::snprintf(n_clientid, sizeof n_clientid, "356938035643809");
    backlogSetSender(sendKeptReport);
    backlogInit();
  }
  // The data context the report travels on.
  void bringDataPathUp() {
    at_cmd_sync_init(instanceID);
    send_sync_at_command(instanceID, "AT#SGACT=1,1\r", "OK\r\n", rsp, sizeof(rsp), 5);
    ASSERT_NE(std::strstr(rsp, "#SGACT:"), nullptr) << rsp;
  }
  fs::path file() const { return root() / "data/azc/mod/backlog.bin"; }
  std::uintmax_t fileSize() const { return fs::exists(file()) ? fs::file_size(file()) : 0; }
  void keep(int from, int to) {
    for (int i = from; i <= to; ++i) ASSERT_EQ(backlogAppend(sentence(i).c_str()), 0) << i;
  }
  // The sentences of what the report server received, in order.
  std::vector<std::string> sentencesReceived() {
    std::vector<std::string> out;
    for (const auto& d : report.received()) {
      EXPECT_EQ(d.substr(0, 15), "356938035643809");
      out.push_back(d.substr(15));
    }
    return out;
  }
  std::vector<std::string> sentences(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back(sentence(i));
    return out;
  }
};

TEST_F(Backlog, PositionsSurviveARestartAndGoOutOldestFirstFivePerRound) {
  keep(1, 7);
  EXPECT_EQ(backlogCount(), 7u);
  // Before anything is sent the file holds one fixed-size entry per position and nothing else.
  EXPECT_EQ(fileSize(), 7u * BACKLOG_ENTRY_SIZE);

  backlogInit();  // as start-up after a restart
  EXPECT_EQ(backlogCount(), 7u);
  bringDataPathUp();
  UINT32 spent = backlogForward();
  // Seven positions need two rounds: 1 to 5 now, 6 and 7 after the next restart.
  EXPECT_EQ(sentencesReceived(), sentences(1, 5));
  EXPECT_EQ(backlogCount(), 2u);
  // Five sends, each with its 300 ms reply wait.
  EXPECT_GE(spent, 1500u);
  EXPECT_LT(spent, 2500u);

  // Reading the file again proves that the five sends were recorded there; otherwise the count
  // would be back at 7.
  backlogInit();
  EXPECT_EQ(backlogCount(), 2u);
  backlogForward();
  EXPECT_EQ(sentencesReceived(), sentences(6, 7));
  EXPECT_EQ(backlogCount(), 0u);
  EXPECT_FALSE(fs::exists(file())) << "an empty backlog leaves no file";
  EXPECT_EQ(backlogForward(), 0u) << "nothing to send costs nothing";
}

TEST_F(Backlog, AFailedSendKeepsThePositionForALaterRound) {
  keep(1, 3);
  // No data context: the first send fails and ends the round.
  backlogForward();
  EXPECT_EQ(backlogCount(), 3u);
  EXPECT_NE(usb0().find("Backlog send failed, kept for a later pass\r\n"), std::string::npos);
  bringDataPathUp();
  backlogForward();
  // All three arrive in order, so the failed send neither removed position 1 nor let a later one
  // overtake it.
  EXPECT_EQ(sentencesReceived(), sentences(1, 3));
}

// A resend that went out but was not answered (lost on the way, or a server that stores
// nothing) keeps its position and ends the round; the next answered round delivers it.
TEST_F(Backlog, AnUnansweredSendKeepsThePositionForALaterRound) {
  keep(1, 3);
  bringDataPathUp();
  report.answer(false);
  backlogForward();
  EXPECT_EQ(sentencesReceived(), sentences(1, 1)) << "the round ends at the first silence";
  EXPECT_EQ(backlogCount(), 3u);
  EXPECT_NE(usb0().find("Backlog send not acknowledged, kept for a later pass\r\n"),
            std::string::npos);
  backlogInit();
  EXPECT_EQ(backlogCount(), 3u) << "nothing was marked delivered on flash either";
  report.answer(true);
  backlogForward();
  EXPECT_EQ(sentencesReceived(), sentences(1, 3));
  EXPECT_EQ(backlogCount(), 0u);
}

TEST_F(Backlog, AFullBacklogDropsTheOldestAndTheFileStaysBounded) {
  // More than 64 drops, so the file passes the point where it has to be compacted.
  const int extra = 70;
  keep(1, BACKLOG_RECORDS + extra);
  EXPECT_EQ(backlogCount(), static_cast<UINT32>(BACKLOG_RECORDS));
  EXPECT_NE(usb0().find("Backlog full, oldest position dropped\r\n"), std::string::npos);
  // Dropped positions and their marks are compacted away before they make up 64 entries.
  EXPECT_LT(fileSize(), (BACKLOG_RECORDS + 64u) * BACKLOG_ENTRY_SIZE);
  // The count now comes from the file alone, so the drops must have been recorded there too.
  backlogInit();
  EXPECT_EQ(backlogCount(), static_cast<UINT32>(BACKLOG_RECORDS));
  bringDataPathUp();
  backlogForward();
  // With 70 dropped, the oldest position left is 71, and the round sends 71 to 75.
  EXPECT_EQ(sentencesReceived(), sentences(extra + 1, extra + 5));
}

TEST_F(Backlog, ClearForgetsEverything) {
  keep(1, 3);
  backlogClear();
  EXPECT_EQ(backlogCount(), 0u);
  EXPECT_FALSE(fs::exists(file()));
  // Had the file outlived the clear, this start-up would bring the three positions back.
  backlogInit();
  EXPECT_EQ(backlogCount(), 0u);
}

TEST_F(Backlog, ThePassSleepShrinksByWhatTheRoundTookNeverBelowZero) {
  struct {
    UINT32 seconds;
    UINT32 spentMs;
    double sleptMs;
  } rows[] = {{6, 0, 6000}, {6, 1537, 4463}, {6, 6000, 0}, {6, 9000, 0}, {0, 0, 0}, {0, 500, 0}};
  for (const auto& row : rows) {
    double before = elapsedMs();
    passSleepRest(row.seconds, row.spentMs);
    EXPECT_NEAR(elapsedMs() - before, row.sleptMs, 0.5) << row.seconds << " s less " << row.spentMs;
  }
}

// ---- what start-up makes of a damaged file ----

struct DamageCase {
  // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // Changes the file holding positions 1 to 4; returns the positions that must still go out.
  std::vector<int> (*damage)(const fs::path& file);
};

// A file that cannot be opened gives an empty string.
std::string bytesOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeBytes(const fs::path& p, const std::string& b) {
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // backlogInit reads it.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << b;
}

class BacklogDamage : public Backlog, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(BacklogDamage, StartUpKeepsEveryWholeEntryAndRepairsTheFile) {
  keep(1, 4);
  std::vector<int> expected = GetParam().damage(file());
  backlogInit();
  EXPECT_EQ(backlogCount(), expected.size());
  // A missing file passes as well, because fileSize gives 0 for it.
  EXPECT_EQ(fileSize() % BACKLOG_ENTRY_SIZE, 0u) << "the file is whole entries again";
  EXPECT_FALSE(fs::exists(root() / "data/azc/mod/backlog.tmp"));
  // New positions after the repair are read back with the old ones.
  keep(5, 5);
  expected.push_back(5);
  backlogInit();
  bringDataPathUp();
  backlogForward();
  // At most five positions are waiting and the first round can take them all, so this second round
  // would expose a position sent twice.
  backlogForward();
  std::vector<std::string> want;
  for (int i : expected) want.push_back(sentence(i));
  EXPECT_EQ(sentencesReceived(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BacklogDamage,
    ::testing::Values(DamageCase{"CutLastEntry",
                                 [](const fs::path& f) {
                                   std::string b = bytesOf(f);
                                   // The 30 bytes must be fewer than one entry, so that only the
                                   // fourth is harmed.
                                   writeBytes(f, b.substr(0, b.size() - 30));
                                   return std::vector<int>{1, 2, 3};
                                 }},
                      DamageCase{"CutEntryAppended",
                                 [](const fs::path& f) {
                                   std::string b = bytesOf(f);
                                   // The tail starts like a real entry but stops after 50 bytes,
                                   // which must be short of a whole one. Position 1 must not go
                                   // out twice because of it.
                                   writeBytes(f, b + b.substr(0, 50));
                                   return std::vector<int>{1, 2, 3, 4};
                                 }},
                      DamageCase{"FlippedByteInTheSecond",
                                 [](const fs::path& f) {
                                   std::string b = bytesOf(f);
                                   // One bit changes inside the second entry while the length
                                   // stays the same. The entry has to be refused by its content,
                                   // and 3 and 4 must still be found behind it.
                                   b[BACKLOG_ENTRY_SIZE + 20] ^= 0x01;
                                   writeBytes(f, b);
                                   return std::vector<int>{1, 3, 4};
                                 }},
                      DamageCase{"CompactionCutBeforeItsRename",
                                 [](const fs::path& f) {
                                   // The real file is untouched, so start-up must keep to it, not
                                   // take over the partial copy, and remove that copy.
                                   writeBytes(f.parent_path() / "backlog.tmp",
                                              bytesOf(f).substr(0, 100));
                                   return std::vector<int>{1, 2, 3, 4};
                                 }},
                      DamageCase{"Erased",
                                 [](const fs::path& f) {
                                   // The length is exactly four entries, so the size gives no hint
                                   // of damage and each entry has to be refused by its content.
                                   // Only position 5, added later, goes out.
                                   writeBytes(f, std::string(4 * BACKLOG_ENTRY_SIZE, '\xff'));
                                   return std::vector<int>{};
                                 }}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

}  // namespace
