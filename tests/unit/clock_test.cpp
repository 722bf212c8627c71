// The clock's timer heap, the modem's answer kept between reads and a command's parameters.
#include "clock.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "modem.h"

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
    vm::AtCall call{vm::Modem::instance(), instance, 0, "", "", vm::AtCall::Set, c.args, 0};
    EXPECT_EQ(call.params(), c.params) << c.args;
  }
}

}  // namespace
