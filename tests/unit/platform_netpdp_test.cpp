// Network registration and PDP contexts of the platform: answers over scenario time, the callback
// context, contexts going up and down, and the address text helper.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "m2mb_net.h"
#include "m2mb_os_api.h"
#include "m2mb_os_ev.h"
#include "m2mb_os_sem.h"
#include "m2mb_pdp.h"
#include "m2mb_socket.h"
#include "module_fixture.h"

namespace {

// Flags the callbacks raise in the recorder's event group. Each has its own bit, so one wait can
// accept several: kPdpUp | kPdpDown is 0x6.
constexpr UINT32 kRegistered = 0x1;
constexpr UINT32 kPdpUp = 0x2;
constexpr UINT32 kPdpDown = 0x4;

struct Seen {
  double atS;
  int event;
  int value;  // the status for registration answers, the context id for PDP events
  M2MB_OS_TASK_HANDLE task;
};

// What the callbacks saw; they run on the callback context, the test body on the main task.
struct Recorder {
  std::mutex mutex;
  std::vector<Seen> seen;
  M2MB_OS_EV_HANDLE ev = nullptr;
  M2MB_NET_HANDLE net = nullptr;
  bool requery = true;  // ask again while not registered, as the download task does

  // Has to be called from the callback itself, because it stores the task it runs on and the
  // device time of that moment, converted from microseconds to seconds.
  void add(int event, int value) {
    std::lock_guard lock(mutex);
    seen.push_back({vm::module().clock().now() / 1e6, event, value, m2mb_os_taskGetId()});
  }
  // Returns a copy, so a test can walk through the events while the callback context goes on
  // adding new ones.
  std::vector<Seen> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

// Drives the polling: an answer that is not a registered one asks the next question from within
// the callback, so a test asks once and then waits for kRegistered. An unexpected event or size is
// recorded as -1 before the response is cast.
void netCallback(M2MB_NET_HANDLE h, M2MB_NET_IND_E event, UINT16 size, void* resp, void* user) {
  auto* r = static_cast<Recorder*>(user);
  if (event != M2MB_NET_GET_REG_STATUS_INFO_RESP || size != sizeof(M2MB_NET_REG_STATUS_T)) {
    r->add(event, -1);
    return;
  }
  auto* status = static_cast<M2MB_NET_REG_STATUS_T*>(resp);
  r->add(event, status->stat);
  if (status->stat == M2MB_NET_STAT_REGISTERED_HOME ||
      status->stat == M2MB_NET_STAT_REGISTERED_ROAMING) {
    m2mb_os_ev_set(r->ev, kRegistered, M2MB_OS_EV_SET);
  } else if (r->requery) {
    m2mb_net_get_reg_status_info(h);
  }
}

void pdpCallback(M2MB_PDP_HANDLE, M2MB_PDP_IND_E event, UINT8 cid, void* user) {
  auto* r = static_cast<Recorder*>(user);
  // Recorded before the flag is set, so a test that wakes on the flag finds the event already in
  // the list. Whatever is not M2MB_PDP_UP raises kPdpDown.
  r->add(event, cid);
  m2mb_os_ev_set(r->ev, event == M2MB_PDP_UP ? kPdpUp : kPdpDown, M2MB_OS_EV_SET);
}

class NetPdpTest : public vmtest::ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    M2MB_OS_EV_ATTR_HANDLE attr = nullptr;
    ASSERT_EQ(m2mb_os_ev_setAttrItem(&attr, 2, (MEM_W)M2MB_OS_EV_SEL_CMD_CREATE_ATTR, (MEM_W)0,
                                     (MEM_W)M2MB_OS_EV_SEL_CMD_NAME, (MEM_W) "test_ev"),
              M2MB_OS_SUCCESS);
    // The event group must exist before a test registers a callback, since the callbacks set flags
    // in it.
    ASSERT_EQ(m2mb_os_ev_init(&rec.ev, attr), M2MB_OS_SUCCESS);
  }
  // Waits (device time) for any of `mask`; false when `ms` passed first.
  bool waitFor(UINT32 mask, UINT32 ms) {
    // An ms of 0 waits forever; it is not a poll. A successful wait clears the flags it took, so a
    // second wait for kPdpUp needs a second event and is not satisfied by the earlier one.
    UINT32 got = 0;
    return m2mb_os_ev_get(rec.ev, mask, M2MB_OS_EV_GET_ANY_AND_CLEAR, &got,
                          ms == 0 ? M2MB_OS_WAIT_FOREVER : M2MB_OS_MS2TICKS(ms)) == M2MB_OS_SUCCESS;
  }
  void sleepUntil(double s) {
    // The target is absolute device time in seconds. Adding 0.5 rounds to the nearest millisecond:
    // from 2.1 s to 7.0 s gives 4900 ms even if the difference comes out slightly below 4.9. A
    // target already past fails here, before a negative number is cast to unsigned, but leaves
    // just this helper and not the test.
    double left = s - now() / 1e6;
    ASSERT_GE(left, 0.0);
    m2mb_os_taskSleep(M2MB_OS_MS2TICKS(static_cast<UINT32>(left * 1000 + 0.5)));
  }
  M2MB_PDP_HANDLE pdp() {
    M2MB_PDP_HANDLE h = nullptr;
    EXPECT_EQ(m2mb_pdp_init(&h, pdpCallback, &rec), M2MB_RESULT_SUCCESS);
    return h;
  }
  std::vector<Seen> pdpEvents() {
    std::vector<Seen> out;
    for (const Seen& s : rec.all()) {
      if (s.event == M2MB_PDP_UP || s.event == M2MB_PDP_DOWN) out.push_back(s);
    }
    return out;
  }
  static std::string address(M2MB_PDP_HANDLE h, UINT8 cid) {
    // The two failures stay apart: an empty text means the context has no address to give, "?"
    // that the address could not be written as text.
    UINT32 ip = 0;
    if (m2mb_pdp_get_my_ip(h, cid, M2MB_PDP_IPV4, &ip) != M2MB_RESULT_SUCCESS) return "";
    char text[32];
    const CHAR* s = m2mb_socket_bsd_inet_ntop(M2MB_SOCKET_BSD_AF_INET, &ip, text, sizeof text);
    return s != nullptr ? s : "?";
  }
  static CHAR* apn() { return const_cast<CHAR*>("internet.example.net"); }

  Recorder rec;
};

// ---- registration over scenario time ----

struct RegCase {
  const char* name;
  const char* scenario;
  // 0.1 rather than 0 for a network that is there from the start, because the question asked at
  // time 0 is answered 100 ms later.
  double registeredAtS;       // when the first registered answer comes
  int finalStat;              // that answer's status
  std::set<int> statsBefore;  // what the answers said until then
};

class PlatformNetRegistration : public NetPdpTest, public ::testing::WithParamInterface<RegCase> {
 protected:
  std::string scenarioText() override { return GetParam().scenario; }
};

TEST_P(PlatformNetRegistration, AnswersFollowTheRadioUntilRegistered) {
  const RegCase& c = GetParam();
  ASSERT_EQ(m2mb_net_init(&rec.net, netCallback, &rec), M2MB_RESULT_SUCCESS);
  ASSERT_EQ(m2mb_net_get_reg_status_info(rec.net), M2MB_RESULT_SUCCESS);
  ASSERT_TRUE(waitFor(kRegistered, 0));
  std::vector<Seen> seen = rec.all();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().value, c.finalStat);
  // Answers come 100 ms after each question, so registration is seen within one round trip.
  EXPECT_GE(seen.back().atS, c.registeredAtS);
  // A question asked just before the change is answered up to 100 ms after it; the other 100 ms
  // are slack.
  EXPECT_LT(seen.back().atS, c.registeredAtS + 0.2);
  std::set<int> before;
  // The last entry is the registered answer, after which the callback stops asking, so it is left
  // out. Collecting the rest in a set makes the number of polls irrelevant: 30 s of searching
  // leaves one element.
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].event, M2MB_NET_GET_REG_STATUS_INFO_RESP);
    before.insert(seen[i].value);
  }
  EXPECT_EQ(before, c.statsBefore);
  EXPECT_NE(trace("net.log").find("net registration status " + std::to_string(c.finalStat)),
            std::string::npos);
}

// PacketOnlyFollowsPs has circuit-switched service from the start and still expects "not
// registered" until 10 s, so the reported status is that of packet service. DeniedThenHome shows
// that a denial is not final: asking on brings the registration at 5 s.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, PlatformNetRegistration,
    ::testing::Values(
        RegCase{"Home", "network home\n", 0.1, M2MB_NET_STAT_REGISTERED_HOME, {}},
        RegCase{"Roaming", "network roaming\n", 0.1, M2MB_NET_STAT_REGISTERED_ROAMING, {}},
        RegCase{"SearchingThenHome",
                "network searching\nat 30s network home\n",
                30.0,
                M2MB_NET_STAT_REGISTERED_HOME,
                {M2MB_NET_STAT_SEARCHING}},
        RegCase{"PacketOnlyFollowsPs",
                "cs home\nps none\nat 10s ps roaming\n",
                10.0,
                M2MB_NET_STAT_REGISTERED_ROAMING,
                {M2MB_NET_STAT_NOT_REGISTERED}},
        RegCase{"DeniedThenHome",
                "ps denied\nat 5s ps home\n",
                5.0,
                M2MB_NET_STAT_REGISTERED_HOME,
                {M2MB_NET_STAT_REGISTRATION_DENIED}},
        RegCase{"CoverageGapAtStart",
                "coverage-gap 0s 20s\n",
                20.0,
                M2MB_NET_STAT_REGISTERED_HOME,
                {M2MB_NET_STAT_SEARCHING}},
        RegCase{"SimInsertedLater",
                "sim absent\nat 5s sim present\n",
                5.0,
                M2MB_NET_STAT_REGISTERED_HOME,
                {M2MB_NET_STAT_NOT_REGISTERED}}),
    [](const ::testing::TestParamInfo<RegCase>& info) { return info.param.name; });

class PlatformNetPdp : public NetPdpTest {};

TEST_F(PlatformNetPdp, RefusesRequestsWithoutAHandle) {
  EXPECT_EQ(m2mb_net_init(nullptr, netCallback, &rec), M2MB_RESULT_FAIL);
  EXPECT_EQ(m2mb_net_get_reg_status_info(nullptr), M2MB_RESULT_FAIL);
  EXPECT_EQ(m2mb_pdp_init(nullptr, pdpCallback, &rec), M2MB_RESULT_FAIL);
  EXPECT_EQ(m2mb_pdp_activate(nullptr, 3, apn(), nullptr, nullptr, M2MB_PDP_IPV4),
            M2MB_RESULT_FAIL);
  // A released handle gets no more answers.
  ASSERT_EQ(m2mb_net_init(&rec.net, netCallback, &rec), M2MB_RESULT_SUCCESS);
  ASSERT_EQ(m2mb_net_get_reg_status_info(rec.net), M2MB_RESULT_SUCCESS);
  // Released while the answer is still outstanding, since it would be due 100 ms after the
  // question. The 5 s wait below is long enough to catch an answer that was delivered all the
  // same.
  ASSERT_EQ(m2mb_net_deinit(rec.net), M2MB_RESULT_SUCCESS);
  EXPECT_EQ(m2mb_net_get_reg_status_info(rec.net), M2MB_RESULT_FAIL);
  EXPECT_FALSE(waitFor(kRegistered, 5000));
  EXPECT_TRUE(rec.all().empty());
}

// ---- the callback context ----

struct BlockingCase {
  // What a blocking callback is given (sem, timeoutMs, ev) and what it reports back. The -1 times
  // stand for a wait that has not begun, and a timeoutMs of 0 means waiting without limit.
  M2MB_OS_SEM_HANDLE sem = nullptr;
  double waitedFromS = -1;
  double waitedToS = -1;
  M2MB_OS_RESULT_E got = M2MB_OS_FAIL;
  UINT32 timeoutMs = 0;
  M2MB_OS_EV_HANDLE ev = nullptr;
  M2MB_OS_TASK_HANDLE task = nullptr;
  std::string taskName;
};

void blockingCallback(M2MB_NET_HANDLE, M2MB_NET_IND_E, UINT16, void*, void* user) {
  auto* b = static_cast<BlockingCase*>(user);
  b->task = m2mb_os_taskGetId();
  // The task's name comes back as a pointer packed into a MEM_W, so it is cast back and copied
  // into the string.
  MEM_W name = 0;
  if (m2mb_os_taskGetItem(b->task, M2MB_OS_TASK_SEL_CMD_NAME, &name, nullptr) == M2MB_OS_SUCCESS) {
    b->taskName = reinterpret_cast<const char*>(name);
  }
  b->waitedFromS = vm::module().clock().now() / 1e6;
  b->got = m2mb_os_sem_get(
      b->sem, b->timeoutMs == 0 ? M2MB_OS_WAIT_FOREVER : M2MB_OS_MS2TICKS(b->timeoutMs));
  b->waitedToS = vm::module().clock().now() / 1e6;
  // Set last, after the result and both times are stored, so the main task finds them complete
  // when this flag wakes it.
  m2mb_os_ev_set(b->ev, kRegistered, M2MB_OS_EV_SET);
}

class PlatformCallbackContext : public NetPdpTest {
 protected:
  void SetUp() override {
    NetPdpTest::SetUp();
    M2MB_OS_SEM_ATTR_HANDLE attr = nullptr;
    // The count starts at 0, so the callback's first get has nothing to take and must block until
    // a put or its timeout.
    ASSERT_EQ(m2mb_os_sem_setAttrItem(&attr, 3, (MEM_W)M2MB_OS_SEM_SEL_CMD_CREATE_ATTR, (MEM_W)0,
                                      (MEM_W)M2MB_OS_SEM_SEL_CMD_COUNT, (MEM_W)0,
                                      (MEM_W)M2MB_OS_SEM_SEL_CMD_TYPE, (MEM_W)M2MB_OS_SEM_GEN),
              M2MB_OS_SUCCESS);
    ASSERT_EQ(m2mb_os_sem_init(&b.sem, attr), M2MB_OS_SUCCESS);
    // Sharing the recorder's event group lets waitFor() serve this callback as well.
    b.ev = rec.ev;
  }
  BlockingCase b;
};

TEST_F(PlatformCallbackContext, CallbackWaitsOnTheDeviceClockLikeATask) {
  // A callback that takes a platform semaphore blocks in the callback context while the main task
  // sleeps; time moves on for both, and the callback's own timeout is device time.
  b.timeoutMs = 2000;
  M2MB_NET_HANDLE net = nullptr;
  ASSERT_EQ(m2mb_net_init(&net, blockingCallback, &b), M2MB_RESULT_SUCCESS);
  ASSERT_EQ(m2mb_net_get_reg_status_info(net), M2MB_RESULT_SUCCESS);
  ASSERT_TRUE(waitFor(kRegistered, 0));
  // Nobody gives the semaphore in this round, so the get runs into its timeout: the callback
  // starts at 0.1 s, waits 2000 ms and ends at 2.1 s.
  EXPECT_EQ(b.got, M2MB_OS_NOT_AVAILABLE);
  EXPECT_DOUBLE_EQ(b.waitedFromS, 0.1);
  EXPECT_DOUBLE_EQ(b.waitedToS, 2.1);
  EXPECT_NE(b.task, m2mb_os_taskGetId());
  EXPECT_EQ(b.taskName, "M2MB_CALLBACKS");

  // Held until the main task gives the semaphore after its own sleep.
  b.timeoutMs = 0;
  ASSERT_EQ(m2mb_net_get_reg_status_info(net), M2MB_RESULT_SUCCESS);
  sleepUntil(7.0);
  // The second question was asked at 2.1 s and answered 100 ms later. The callback is still
  // blocked here, so just the start of its wait is new; the end follows after the put at 7.0 s.
  EXPECT_DOUBLE_EQ(b.waitedFromS, 2.2);
  ASSERT_EQ(m2mb_os_sem_put(b.sem), M2MB_OS_SUCCESS);
  ASSERT_TRUE(waitFor(kRegistered, 0));
  EXPECT_EQ(b.got, M2MB_OS_SUCCESS);
  EXPECT_DOUBLE_EQ(b.waitedToS, 7.0);
  EXPECT_DOUBLE_EQ(now() / 1e6, 7.0);
}

TEST_F(PlatformCallbackContext, CallbacksRunOneAtATimeInTheOrderTheyAreDue) {
  rec.requery = false;
  ASSERT_EQ(m2mb_net_init(&rec.net, netCallback, &rec), M2MB_RESULT_SUCCESS);
  M2MB_PDP_HANDLE h = pdp();
  // The activation is requested before the three questions but is due at 1.5 s, while the answers
  // are due at 0.1 s. The context's event must therefore come last, which shows that due time
  // decides and not the order of the requests.
  ASSERT_EQ(m2mb_pdp_activate(h, 1, apn(), nullptr, nullptr, M2MB_PDP_IPV4), M2MB_RESULT_SUCCESS);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(m2mb_net_get_reg_status_info(rec.net), M2MB_RESULT_SUCCESS);
  ASSERT_TRUE(waitFor(kPdpUp, 0));
  std::vector<Seen> seen = rec.all();
  ASSERT_EQ(seen.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].event, M2MB_NET_GET_REG_STATUS_INFO_RESP);
    EXPECT_DOUBLE_EQ(seen[i].atS, 0.1);
  }
  EXPECT_EQ(seen[3].event, M2MB_PDP_UP);
  EXPECT_DOUBLE_EQ(seen[3].atS, 1.5);
  for (const Seen& s : seen) EXPECT_EQ(s.task, seen[0].task);
  EXPECT_NE(seen[0].task, m2mb_os_taskGetId());
}

// ---- PDP contexts ----

TEST_F(PlatformNetPdp, ContextComesUpWithAnAddressAndGoesDownOnRequest) {
  M2MB_PDP_HANDLE h = pdp();
  ASSERT_EQ(m2mb_pdp_activate(h, 3, apn(), nullptr, nullptr, M2MB_PDP_IPV4), M2MB_RESULT_SUCCESS);
  // Already being activated, then already active: refused.
  EXPECT_EQ(m2mb_pdp_activate(h, 3, apn(), nullptr, nullptr, M2MB_PDP_IPV4), M2MB_RESULT_FAIL);
  // The activation has been accepted but is not finished, and until it is there is no address to
  // read.
  EXPECT_EQ(address(h, 3), "");
  ASSERT_TRUE(waitFor(kPdpUp, 0));
  EXPECT_DOUBLE_EQ(now() / 1e6, 1.5);
  EXPECT_EQ(m2mb_pdp_activate(h, 3, apn(), nullptr, nullptr, M2MB_PDP_IPV4), M2MB_RESULT_FAIL);

  std::string ip3 = address(h, 3);
  in_addr parsed{};
  ASSERT_EQ(inet_pton(AF_INET, ip3.c_str(), &parsed), 1) << ip3;
  EXPECT_EQ(ntohl(parsed.s_addr) >> 24, 10u) << ip3;
  EXPECT_EQ(address(h, 3), ip3) << "the address stays while the context is up";

  // Another context gets another address.
  ASSERT_EQ(m2mb_pdp_activate(h, 1, apn(), nullptr, nullptr, M2MB_PDP_IPV4), M2MB_RESULT_SUCCESS);
  ASSERT_TRUE(waitFor(kPdpUp, 0));
  std::string ip1 = address(h, 1);
  EXPECT_NE(ip1, "");
  EXPECT_NE(ip1, ip3);

  ASSERT_EQ(m2mb_pdp_deactivate(h, 3), M2MB_RESULT_SUCCESS);
  // The address is gone as soon as the deactivation returns, and a second deactivation is refused,
  // although the DOWN event has not been waited for yet.
  EXPECT_EQ(address(h, 3), "") << "no address once deactivated";
  EXPECT_EQ(m2mb_pdp_deactivate(h, 3), M2MB_RESULT_FAIL);
  ASSERT_TRUE(waitFor(kPdpDown, 0));
  EXPECT_EQ(address(h, 1), ip1) << "context 1 is not touched";

  std::vector<Seen> ev = pdpEvents();
  // Exactly three events: the two refused activations and the refused deactivation raised none.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].event, M2MB_PDP_UP);
  EXPECT_EQ(ev[0].value, 3);
  EXPECT_EQ(ev[1].event, M2MB_PDP_UP);
  EXPECT_EQ(ev[1].value, 1);
  EXPECT_EQ(ev[2].event, M2MB_PDP_DOWN);
  EXPECT_EQ(ev[2].value, 3);

  // Down again, the context can be brought up anew.
  ASSERT_EQ(m2mb_pdp_activate(h, 3, apn(), nullptr, nullptr, M2MB_PDP_IPV4), M2MB_RESULT_SUCCESS);
  ASSERT_TRUE(waitFor(kPdpUp, 0));
  EXPECT_EQ(address(h, 3), ip3);
}

TEST_F(PlatformNetPdp, RefusesContextIdsOutOfRange) {
  M2MB_PDP_HANDLE h = pdp();
  UINT32 ip = 0;
  // 0 and 7 are the neighbours of the valid range 1 to 6, and 255 is the largest value a UINT8
  // holds.
  for (UINT8 cid : {0, 7, 255}) {
    SCOPED_TRACE(cid);
    EXPECT_EQ(m2mb_pdp_activate(h, cid, apn(), nullptr, nullptr, M2MB_PDP_IPV4), M2MB_RESULT_FAIL);
    EXPECT_EQ(m2mb_pdp_deactivate(h, cid), M2MB_RESULT_FAIL);
    EXPECT_EQ(m2mb_pdp_get_my_ip(h, cid, M2MB_PDP_IPV4, &ip), M2MB_RESULT_FAIL);
  }
  for (UINT8 cid = 1; cid <= 6; ++cid) {
    EXPECT_EQ(m2mb_pdp_activate(h, cid, apn(), nullptr, nullptr, M2MB_PDP_IPV4),
              M2MB_RESULT_SUCCESS);
  }
  // All six activations run at once and need 1.5 s, so by 5 s their events are in. A count of 6
  // also shows that the refused ids above raised none.
  sleepUntil(5);
  EXPECT_EQ(pdpEvents().size(), 6u);
}

// ---- packet service and the contexts ----

class PlatformPdpNoService : public NetPdpTest {
 protected:
  std::string scenarioText() override { return "ps searching\nat 30s ps home\n"; }
};

TEST_F(PlatformPdpNoService, ActivationWithoutPacketServiceNeverComesUp) {
  M2MB_PDP_HANDLE h = pdp();
  ASSERT_EQ(m2mb_pdp_activate(h, 3, apn(), nullptr, nullptr, M2MB_PDP_IPV4), M2MB_RESULT_SUCCESS);
  // Not even once the service is there: that attempt is over.
  EXPECT_FALSE(waitFor(kPdpUp | kPdpDown, 60000));
  EXPECT_TRUE(rec.all().empty());
  EXPECT_EQ(address(h, 3), "");
  EXPECT_NE(trace("net.log").find("pdp context 3 not activated: no packet service"),
            std::string::npos);
  // A new attempt with service works.
  ASSERT_EQ(m2mb_pdp_activate(h, 3, apn(), nullptr, nullptr, M2MB_PDP_IPV4), M2MB_RESULT_SUCCESS);
  ASSERT_TRUE(waitFor(kPdpUp, 0));
  // The failed wait used up 60 s, and the new activation takes its usual 1.5 s. Service has been
  // back since 30 s, so the first attempt had half a minute to come up late and did not.
  EXPECT_DOUBLE_EQ(now() / 1e6, 61.5);
}

struct LossCase {
  const char* name;
  const char* scenario;
  // The very moment the service goes: the DOWN event is expected without delay.
  double downAtS;
};

class PlatformPdpServiceLoss : public NetPdpTest, public ::testing::WithParamInterface<LossCase> {
 protected:
  std::string scenarioText() override { return GetParam().scenario; }
};

TEST_P(PlatformPdpServiceLoss, ActiveContextGoesDownWhenPacketServiceGoes) {
  M2MB_PDP_HANDLE h = pdp();
  ASSERT_EQ(m2mb_pdp_activate(h, 3, apn(), nullptr, nullptr, M2MB_PDP_IPV4), M2MB_RESULT_SUCCESS);
  ASSERT_TRUE(waitFor(kPdpUp, 0));
  // The first wait returned at 1.5 s and consumed the UP flag, so the wait for kPdpUp at the end
  // of the test can succeed only if the context comes up again.
  ASSERT_TRUE(waitFor(kPdpDown, 0));
  EXPECT_DOUBLE_EQ(now() / 1e6, GetParam().downAtS);
  EXPECT_EQ(address(h, 3), "");
  std::vector<Seen> ev = pdpEvents();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].event, M2MB_PDP_DOWN);
  EXPECT_EQ(ev[1].value, 3);
  EXPECT_EQ(m2mb_pdp_deactivate(h, 3), M2MB_RESULT_FAIL) << "already down";
  EXPECT_NE(trace("net.log").find("pdp context 3 down: packet service lost"), std::string::npos);
  // It stays down after the service returns.
  EXPECT_FALSE(waitFor(kPdpUp, 200000));
}

// In SecondGapOnly the gap from 0.5 s to 1 s falls inside the activation and is over before it
// completes at 1.5 s, so the context still comes up and goes down at 30 s. In PsDenied the "ps
// home" at 40 s changes nothing, and the context lasts until 75 s.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, PlatformPdpServiceLoss,
    ::testing::Values(
        LossCase{"CoverageGap", "coverage-gap 60s 90s\n", 60.0},
        LossCase{"PsDenied", "at 40s ps home\nat 75s ps denied\nat 80s ps home\n", 75.0},
        LossCase{"SimPulled", "at 45s sim absent\n", 45.0},
        LossCase{"SecondGapOnly", "coverage-gap 0.5s 1s\ncoverage-gap 30s 40s\n", 30.0}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return info.param.name; });

// ---- address text ----

struct NtopCase {
  const char* name;
  INT32 af;
  std::vector<unsigned char> bytes;
  // The size the function is told, not that of the real buffer. It must stay below 64 where a
  // refusal is expected, because the test then reads dst[size].
  UINT32 size;
  const char* expected;  // null: refused
};

class PlatformInetNtop : public ::testing::TestWithParam<NtopCase> {};

TEST_P(PlatformInetNtop, WritesDottedTextThatFits) {
  const NtopCase& c = GetParam();
  std::vector<unsigned char> src = c.bytes;
  // Padded to the 16 bytes of an IPv6 address, so the source is long enough whatever family the
  // case names.
  src.resize(16, 0);
  CHAR dst[64];
  // The filler makes a stray write visible. In OneShort, dst[15] is where the terminator of the 15
  // characters would land, and it must still be 'x'.
  std::memset(dst, 'x', sizeof dst);
  const CHAR* r = m2mb_socket_bsd_inet_ntop(c.af, src.data(), dst, c.size);
  if (c.expected == nullptr) {
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(dst[c.size], 'x') << "nothing written beyond the buffer";
    return;
  }
  ASSERT_EQ(r, dst);
  EXPECT_STREQ(dst, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformInetNtop,
    ::testing::Values(
        NtopCase{"Private", M2MB_SOCKET_BSD_AF_INET, {10, 0, 3, 7}, 32, "10.0.3.7"},
        NtopCase{"Widest", M2MB_SOCKET_BSD_AF_INET, {255, 255, 255, 255}, 16, "255.255.255.255"},
        NtopCase{"OneShort", M2MB_SOCKET_BSD_AF_INET, {255, 255, 255, 255}, 15, nullptr},
        NtopCase{"ExactFit", M2MB_SOCKET_BSD_AF_INET, {1, 2, 3, 4}, 8, "1.2.3.4"},
        NtopCase{"NoRoomForTheEnd", M2MB_SOCKET_BSD_AF_INET, {1, 2, 3, 4}, 7, nullptr},
        NtopCase{"Six",
                 M2MB_SOCKET_BSD_AF_INET6,
                 {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                 64,
                 "2001:db8::1"},
        NtopCase{"UnknownFamily", 99, {1, 2, 3, 4}, 32, nullptr}),
    [](const ::testing::TestParamInfo<NtopCase>& info) { return info.param.name; });

TEST(PlatformInetNtopNull, RefusesMissingBuffers) {
  UINT32 ip = 0x0100000a;
  CHAR dst[32];
  // Each call spoils one argument and keeps the others valid, so a refusal can be put down to that
  // argument alone.
  EXPECT_EQ(m2mb_socket_bsd_inet_ntop(M2MB_SOCKET_BSD_AF_INET, nullptr, dst, sizeof dst), nullptr);
  EXPECT_EQ(m2mb_socket_bsd_inet_ntop(M2MB_SOCKET_BSD_AF_INET, &ip, nullptr, 32), nullptr);
  EXPECT_EQ(m2mb_socket_bsd_inet_ntop(M2MB_SOCKET_BSD_AF_INET, &ip, dst, 0), nullptr);
}

}  // namespace
