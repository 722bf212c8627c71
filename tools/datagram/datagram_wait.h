// Waiting for the next datagram as a server that answers a module must: on the CPU while they come
// in quick succession, in poll otherwise. The report server and the tests' UDP peer wait this way.
#pragma once

#include <chrono>

namespace datagram {

class ArrivalWait {
 public:
  enum class Woken {
    kDatagram,  // the socket has one to take
    kStop,      // the stop descriptor became readable
    kAgain,     // a signal came in between: wait again
    kFailed,    // poll failed
  };

  // Waits on socket `fd`, and on `stopFd` for the end (-1: none).
  ArrivalWait(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}

  // While datagrams come in quick succession (a module in virtual time, a flood), the next one is
  // awaited on the CPU for twice the last gap, at most 2 ms, instead of in poll: waking a thread
  // asleep in poll costs about as much as the answer, and the sender waits for both. Datagrams
  // seconds apart never spin.
  Woken next();

 private:
  using Clock = std::chrono::steady_clock;
  int fd_;
  int stopFd_;
  Clock::time_point lastArrival_{};
  Clock::duration lastGap_ = std::chrono::hours(1);
};

}  // namespace datagram
