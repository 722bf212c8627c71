// The next datagram's wait, on the CPU while datagrams come fast.
#include "datagram_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace datagram {

ArrivalWait::Woken ArrivalWait::next() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  int ready = 0;
  if (lastGap_ < std::chrono::milliseconds(1)) {
    auto until =
        Clock::now() + std::min<Clock::duration>(2 * lastGap_, std::chrono::milliseconds(2));
    // With a last gap of 0.3 ms this spins for up to 0.6 ms; a poll error ends it too.
    while ((ready = ::poll(fds, 2, 0)) == 0 && Clock::now() < until) {
    }
  }
  if (ready == 0) ready = ::poll(fds, 2, -1);
  if (ready < 0) return errno == EINTR ? Woken::kAgain : Woken::kFailed;
  // Tested first, so a stop wins over a waiting datagram; poll leaves revents 0 for descriptor -1.
  if (fds[1].revents != 0) return Woken::kStop;
  auto arrival = Clock::now();
  // The first gap counts from the clock's epoch, so spinning takes two close arrivals.
  lastGap_ = arrival - lastArrival_;
  lastArrival_ = arrival;
  return Woken::kDatagram;
}

}  // namespace datagram
