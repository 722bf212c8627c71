// Waits on the clock allocate nothing once a thread has made its first: the firmware polls with
// sleeps of 5 ms all day. This binary counts every allocation of each thread by replacing the
// global operator new, so it is a test program of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <thread>

#include "clock.h"

namespace {

thread_local long allocationsOfThisThread = 0;

}  // namespace

void* operator new(std::size_t size) {
  ++allocationsOfThisThread;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// `rounds` sleeps of `period`, after a few that make the thread's waiter and the timer heap's
// room; returns what the counted ones allocated.
long allocationsOfSleeps(vm::Clock& clock, int rounds, vm::DeviceTime period) {
  for (int i = 0; i < 4; ++i) clock.sleepFor(period);
  long before = allocationsOfThisThread;
  for (int i = 0; i < rounds; ++i) clock.sleepFor(period);
  return allocationsOfThisThread - before;
}

// A lone task moves time on by itself; two tasks wait for each other, each in its condition
// wait, woken by the other's move of time.
TEST(ClockWaits, AllocateNothingAloneOrWithAnotherTask) {
  vm::Clock clock;  // a clock of its own: this program has no module
  clock.reset(vm::ClockMode::Virtual, 0);
  clock.attach();
  EXPECT_EQ(allocationsOfSleeps(clock, 1000, vm::ms(5)), 0) << "a lone task";

  long other = -1;
  clock.attach();  // for the other thread, before it runs: the two share every move of time
  std::thread second([&] {
    other = allocationsOfSleeps(clock, 1000, vm::ms(7));
    clock.detach();
  });
  long mine = allocationsOfSleeps(clock, 1000, vm::ms(5));
  clock.detach();
  second.join();
  EXPECT_EQ(mine, 0) << "a task waiting with another";
  EXPECT_EQ(other, 0) << "the other task";
  EXPECT_GE(clock.now(), vm::ms(7) * 1004);
}

}  // namespace
