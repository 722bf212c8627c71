// Looks at the far end of a loopback TCP connection to tell whether it is done with what it was
// sent, so that a time jump held for a peer's answer need not wait out its grace when no answer
// is coming (a QoS 0 publish, a keep-alive the broker only reads); and, before a connection, at
// whether anyone is there to take it.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vm {

// Whether no TCP socket listens at `address`, an IPv4 loopback address, as socket diagnostics tell:
// a connection attempt there would be refused. Asking costs a third of making the attempt (about 6
// against 17 us here), and the broker-less day makes one a pass. False when one listens and
// whenever it cannot be told (not loopback, no socket diagnostics): the caller then connects.
bool nobodyListensAt(const sockaddr_in& address);
// Makes ready in this process what the first look-up would make (its socket), so that a boot
// readied ahead does not spend that on its first connection attempt.
void prepareListenerLookups();

// What the look-ups of peers' processes have cost this process so far: walks of /proc (each
// reads the descriptors of every process up to the one it looks for) and descriptors read, the
// walks' included. A peer whose listener a process of this machine has met before costs one
// descriptor and no walk, however many processes there are.
struct PeerLookupCounts {
  unsigned procWalks = 0;
  unsigned descriptorsRead = 0;
};
PeerLookupCounts peerLookupCounts();

class PeerProbe {
 public:
  // A probe for the connected socket `fd`, or nullptr when its peer cannot be looked at (not
  // IPv4 TCP on loopback). The probe keeps the addresses, not the descriptor: it stays safe to
  // ask after the connection is closed.
  static std::shared_ptr<PeerProbe> forSocket(int fd);

  // True when all that was sent has reached the peer's kernel, the peer's process (the one that
  // listens where the connection went) has read all of it, nothing of the peer's is still on its
  // way, and every thread of that process is asleep: whatever it does with the data, it has done.
  // False whenever any of it cannot be told (no such process, a peer in this process, /proc not
  // readable), so the caller falls back to its grace.
  bool done();

  ~PeerProbe();
  PeerProbe(const PeerProbe&) = delete;
  PeerProbe& operator=(const PeerProbe&) = delete;

 private:
  PeerProbe(sockaddr_in local, sockaddr_in remote) : local_(local), remote_(remote) {}
  pid_t peerPid(unsigned inode);
  bool allAsleep(pid_t pid);
  void forgetThreads();

  struct Thread {
    pid_t tid;
    int fd;  // its stat file
  };

  sockaddr_in local_;
  sockaddr_in remote_;
  pid_t pid_ = 0;  // 0: not looked up yet, -1: not usable
  unsigned inode_ = 0;
  std::mutex mutex_;  // the socket below: one look at a time
  int netlink_ = -1;  // socket diagnostics, opened at the first look
  unsigned seq_ = 0;
  // What our count of bytes sent and the peer's of bytes received differ by when all is in.
  std::optional<std::int64_t> sentOffset_;
  // And the peer's count of bytes sent and ours of bytes received.
  std::optional<std::int64_t> answerOffset_;
  pid_t threadsOf_ = 0;  // the process whose threads are below
  DIR* tasks_ = nullptr;
  std::vector<Thread> threads_;
};

}  // namespace vm
