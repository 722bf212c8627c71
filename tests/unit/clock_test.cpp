// The clock's timer heap and pace, the modem's answer kept between reads and a command's
// parameters.
#include "clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <vector>

#include "modem.h"
#include "module.h"

namespace {

// Waiters pushed in a shuffled order of deadlines, some equal, some erased on the way: they come
// out by deadline, and among equal deadlines in the order they were pushed.
TEST(TimerHeap, WakesByDeadlineThenByOrderOfWaiting) {
  std::vector<vm::Waiter> waiters(200);
  std::mt19937 random(7);
  vm::TimerHeap heap;
  for (size_t i = 0; i < waiters.size(); ++i) {
    waiters[i].deadline = random() % 20;
    heap.push(waiters[i]);
  }
  for (size_t i = 0; i < waiters.size(); i += 3) heap.erase(waiters[i]);
  heap.erase(waiters[0]);  // erasing twice is harmless
  std::vector<const vm::Waiter*> out;
  while (!heap.empty()) {
    out.push_back(&heap.top());
    heap.erase(heap.top());
  }
  std::vector<const vm::Waiter*> expected;
  for (vm::DeviceTime d = 0; d < 20; ++d) {
    for (size_t i = 0; i < waiters.size(); ++i) {
      if (i % 3 != 0 && waiters[i].deadline == d) expected.push_back(&waiters[i]);
    }
  }
  EXPECT_EQ(out, expected);
  for (const auto& w : waiters) EXPECT_FALSE(w.inTimers);
}

struct PaceCase {
  const char* name;
  double pace;
  vm::DeviceTime wait;  // device time that takes 20 ms of wall time at this pace
};

// The process's one clock in real time at the row's pace, for the length of a case; virtual from
// boot time 0 again afterwards, as the other tests of the process expect it.
class RealClockPace : public ::testing::TestWithParam<PaceCase> {
 protected:
  using Wall = std::chrono::steady_clock;

  void SetUp() override {
    clock_.reset(vm::ClockMode::Real, vm::seconds(100), GetParam().pace);
    clock_.attach();
  }
  void TearDown() override {
    clock_.detach();
    clock_.reset(vm::ClockMode::Virtual, 0);
  }

  vm::Clock& clock_ = vm::module().clock();
};

// A sleep ends once the wall clock has gone its device time divided by the pace, and device time
// read meanwhile has gone the pace times the wall time, as bracketed by wall reads on each side.
TEST_P(RealClockPace, SleepTakesItsDeviceTimeOverThePaceInWallTime) {
  const PaceCase& c = GetParam();
  EXPECT_EQ(clock_.pace(), c.pace);
  auto beforeStart = Wall::now();
  vm::DeviceTime start = clock_.now();
  auto afterStart = Wall::now();
  clock_.sleepFor(c.wait);
  auto beforeEnd = Wall::now();
  vm::DeviceTime end = clock_.now();
  auto afterEnd = Wall::now();

  EXPECT_GE(end - start, c.wait);
  EXPECT_GE(beforeEnd - beforeStart, std::chrono::milliseconds(15));
  EXPECT_LT(afterEnd - beforeStart, std::chrono::milliseconds(500));
  std::chrono::duration<double, std::micro> shortest = beforeEnd - afterStart;
  std::chrono::duration<double, std::micro> longest = afterEnd - beforeStart;
  // One microsecond either way for the rounding of each read.
  EXPECT_GE(static_cast<double>(end - start) + 1, shortest.count() * c.pace);
  EXPECT_LE(static_cast<double>(end - start) - 1, longest.count() * c.pace);
}

// An action scheduled at a device time is run by the real clock's timer once the wall clock has
// gone that far over the pace, and sees device time at or past its own.
TEST_P(RealClockPace, ScheduledActionRunsAtItsDeviceTimeOverThePace) {
  const PaceCase& c = GetParam();
  std::mutex m;
  std::condition_variable ran;
  bool done = false;
  vm::DeviceTime seen = 0;
  auto start = Wall::now();
  vm::DeviceTime when = clock_.now() + c.wait;
  clock_.schedule(when, [&] {
    std::lock_guard lock(m);
    seen = clock_.now();
    done = true;
    ran.notify_one();
  });
  std::unique_lock lock(m);
  ASSERT_TRUE(ran.wait_for(lock, std::chrono::seconds(2), [&] { return done; }))
      << "the action never ran";
  auto wall = Wall::now() - start;
  EXPECT_GE(seen, when);
  EXPECT_GE(wall, std::chrono::milliseconds(15));
  EXPECT_LT(wall, std::chrono::milliseconds(500));
}

INSTANTIATE_TEST_SUITE_P(Paces, RealClockPace,
                         ::testing::Values(PaceCase{"WallTime", 1, vm::ms(20)},
                                           PaceCase{"Fifty", 50, vm::seconds(1)},
                                           PaceCase{"Thousand", 1000, vm::seconds(20)}),
                         [](const ::testing::TestParamInfo<PaceCase>& info) {
                           return info.param.name;
                         });

// Discrete-event time has no pace: a sleep lands exactly on its deadline whatever was asked.
TEST(VirtualClockPace, IsIgnored) {
  vm::Clock& clock = vm::module().clock();
  clock.reset(vm::ClockMode::Virtual, vm::seconds(100), 50);
  clock.attach();
  auto start = std::chrono::steady_clock::now();
  clock.sleepFor(vm::seconds(3600));
  EXPECT_EQ(clock.now(), vm::seconds(3700));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  clock.detach();
  clock.reset(vm::ClockMode::Virtual, 0);
}

struct ArrivalCase {
  const char* name;
  std::vector<std::pair<vm::DeviceTime, std::string>> before;  // added before the first read
  vm::DeviceTime firstRead;
  std::vector<std::pair<vm::DeviceTime, std::string>> after;  // added between the reads
  vm::DeviceTime secondRead;
  std::string expected;  // what the second read sees
};

class ExchangeArrived : public ::testing::TestWithParam<ArrivalCase> {};

// What a read sees is what arrived by then, whatever was read before and however the chunks came.
TEST_P(ExchangeArrived, ASecondReadSeesWhatARecomputationWould) {
  const ArrivalCase& c = GetParam();
  vm::Exchange e;
  for (const auto& [at, text] : c.before) e.add(at, text);
  (void)e.arrived(c.firstRead);
  for (const auto& [at, text] : c.after) e.add(at, text);
  EXPECT_EQ(e.arrived(c.secondRead), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeArrived,
    ::testing::Values(
        ArrivalCase{"LaterChunksAppend", {{10, "a"}, {20, "b"}}, 15, {{30, "c"}}, 40, "abc"},
        ArrivalCase{"NotYetDue", {{10, "a"}, {20, "b"}}, 15, {{30, "c"}}, 25, "ab"},
        ArrivalCase{"InsertedBeforeWhatArrived", {{10, "a"}, {20, "b"}}, 25, {{5, "x"}}, 25, "xab"},
        ArrivalCase{"InsertedAtTheSameTime", {{10, "a"}, {20, "b"}}, 25, {{20, "y"}}, 25, "aby"},
        ArrivalCase{"InsertedBetween", {{10, "a"}, {30, "b"}}, 15, {{20, "m"}}, 35, "amb"},
        ArrivalCase{"ReadEarlierAgain", {{10, "a"}, {20, "b"}}, 25, {}, 15, "a"},
        // The chunks' texts lie one after the other: one put between two moves the later one.
        ArrivalCase{
            "LongerChunkInsertedBetween", {{10, "ab"}, {30, "cd"}}, 35, {{20, "XYZ"}}, 25, "abXYZ"},
        ArrivalCase{"LongerChunkInsertedFirst",
                    {{10, "ab"}, {30, "cd"}},
                    35,
                    {{5, "XYZ"}, {40, "e"}},
                    45,
                    "XYZabcde"}),
    [](const ::testing::TestParamInfo<ArrivalCase>& info) { return info.param.name; });

// A command's parameters split at commas outside quotes, the quotes themselves left out.
TEST(AtCallParams, SplitAtCommasOutsideQuotes) {
  struct Case {
    const char* args;
    std::vector<std::string> params;
  } cases[] = {
      {"", {""}},
      {"3,0,0,0,0,1,0", {"3", "0", "0", "0", "0", "1", "0"}},
      {"1,,3", {"1", "", "3"}},
      {"a,", {"a", ""}},
      {"\"+919876543210\",145", {"+919876543210", "145"}},
      {"\"x,y\",z", {"x,y", "z"}},
      {"\"ab\"\"cd\"", {"abcd"}},
      {"\"open,quote", {"open,quote"}},
  };
  vm::AtInstance instance;
  for (const Case& c : cases) {
    vm::AtCall call{vm::module().modem(), instance, 0, "", "", vm::AtCall::Set, c.args, 0, nullptr};
    EXPECT_EQ(call.params(), c.params) << c.args;
  }
}

}  // namespace
