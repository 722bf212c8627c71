// A network namespace of the test's own, with its loopback up, and the nftables faults put in its
// input hook.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace netfaults {

// Runs a tool (argv[0] a path or a name on the PATH) to its end, its output in `out`; its exit
// status, or -1 when it could not be started or did not end within seconds (then it is killed).
int runTool(const std::vector<std::string>& argv, const std::filesystem::path& out);

// The path of a program on the PATH or in the system folders root's PATH may lack; empty when
// there is none.
std::string findProgram(const std::string& name);

// Moves the calling thread (the test's) into a new network namespace, which every process it
// starts afterwards shares, and brings its loopback up. A guardian process started in it ends,
// when the test process goes without tearing down (a crash, a timeout's kill), every process left
// in the namespace, so that the namespace goes with the test. Check `skipReason()` first: where
// the harness cannot run (not root, no namespaces, no ip or nft) nothing was changed.
class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // Empty when the namespace is ours; otherwise one line saying why the harness cannot run here.
  const std::string& skipReason() const { return skipReason_; }
  // Tells the guardian to look for what is left and waits for it: the processes it had to end,
  // 0 when every process the test started was ended by the test. Called by the destructor at
  // the latest; later calls return 0.
  int release();

 private:
  std::string skipReason_;
  pid_t guardian_ = -1;
  int guardianPipe_ = -1;
};

enum class Protocol { Udp, Tcp };

// Which packets of a port a rule takes: those to it (what a client sends the peer), those from it
// (the peer's answers) or both.
enum class Direction { ToPort, FromPort, Both };

// One rule of the input chain: drop `percent` of the packets of `port` in `direction`, at random
// (100: all of them).
struct Drop {
  Protocol protocol;
  int port;
  Direction direction;
  int percent;
};

// Random loss of a port's datagrams or segments.
Drop udpLoss(int port, int percent, Direction direction = Direction::Both);
Drop tcpLoss(int port, int percent, Direction direction = Direction::Both);
// Everything to and from each of the ports, UDP and TCP: the peers behind them are cut off.
std::vector<Drop> partition(const std::vector<int>& ports);

// The table `inet netfaults` with one chain in the input hook (policy accept) of the namespace the
// caller is in. Faults drop packets as they arrive, never as they leave: a send on a lossy link
// succeeds, as it does on a real network. Each change rewrites the chain in one nft transaction.
class Firewall {
 public:
  explicit Firewall(std::filesystem::path workDir);
  ~Firewall();
  Firewall(const Firewall&) = delete;
  Firewall& operator=(const Firewall&) = delete;

  // Empty when the table is in place; otherwise what nft said.
  const std::string& error() const { return error_; }
  // Replaces the chain's rules with these; false (and error() says why) when nft refused.
  bool apply(const std::vector<Drop>& drops);
  // Removes every rule: nothing is dropped any more.
  bool clear() { return apply({}); }
  // Packets the rules dropped so far, those of rules replaced since included.
  std::uint64_t dropped();
  // The chain as nft lists it, for failure messages.
  std::string listing();

 private:
  bool script(const std::string& text);
  std::uint64_t countersNow();
  std::filesystem::path dir_;
  std::string nft_;
  std::string error_;
  std::uint64_t droppedBefore_ = 0;
};

}  // namespace netfaults
