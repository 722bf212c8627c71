// The peer probe asks the kernel for both ends of the connection by socket diagnostics and
// reads the peer process's thread states from /proc; the peer's process is the listener's.
#include "peer_probe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vm {

namespace {

struct Queues {
  unsigned rqueue = 0;  // received, not yet read by the owner
  unsigned wqueue = 0;  // written by the owner, not yet acknowledged by the other end
  unsigned inode = 0;
  bool counted = false;        // the kernel gave the byte counts below
  std::uint64_t acked = 0;     // of what the owner wrote, acknowledged by the other end
  std::uint64_t received = 0;  // from the other end, in order
};

enum class Lookup { Found, Missing, Failed };

// One socket by its exact addresses, seen from its own side (a listener's other end all zero), as
// a packet that came in on `device` (an interface index, 0 for none) finds it. Missing only when
// the kernel says there is no such socket. `seq` tells this request's answer from a stale one
// left on the socket; `counts` asks for the byte counts too.
Lookup lookup(int nl, unsigned seq, const sockaddr_in& self, const sockaddr_in& other, Queues& out,
              bool counts = true, unsigned device = 0) {
  if (nl < 0) return Lookup::Failed;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = seq;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.idiag_ext = counts ? 1 << (INET_DIAG_INFO - 1) : 0;
  message.request.id.idiag_sport = self.sin_port;
  message.request.id.idiag_dport = other.sin_port;
  message.request.id.idiag_src[0] = self.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = other.sin_addr.s_addr;
  message.request.id.idiag_if = device;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  Lookup found = Lookup::Failed;
  if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char buf[2048];
    ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_seq != seq) {
      return Lookup::Failed;
    }
    if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      out.rqueue = m->idiag_rqueue;
      out.wqueue = m->idiag_wqueue;
      out.inode = m->idiag_inode;
      int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
      for (auto* a = reinterpret_cast<rtattr*>(m + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        // An older kernel's shorter record has no byte counts.
        constexpr size_t kCounts = offsetof(tcp_info, tcpi_bytes_received) + sizeof(__u64);
        if (a->rta_type != INET_DIAG_INFO || RTA_PAYLOAD(a) < kCounts) continue;
        tcp_info info{};
        std::memcpy(&info, RTA_DATA(a), std::min<size_t>(RTA_PAYLOAD(a), sizeof info));
        out.counted = true;
        out.acked = info.tcpi_bytes_acked;
        out.received = info.tcpi_bytes_received;
      }
      found = Lookup::Found;
    } else if (n > 0 && NLMSG_OK(h, static_cast<unsigned>(n)) && h->nlmsg_type == NLMSG_ERROR &&
               h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
               static_cast<nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT) {
      found = Lookup::Missing;
    }
  }
  return found;
}

bool isDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The state letter of a thread's stat line, 0 when it cannot be told. "pid (name) S ...": the name
// may hold anything, so the state follows the last ')'.
char stateOf(const char* line) {
  const char* close = std::strrchr(line, ')');
  return close != nullptr && close[1] == ' ' ? close[2] : '\0';
}

// Whether all that one end (`from`) wrote has reached the other end's kernel (`to`). Once the
// other end has acknowledged everything it has; before that, its count of bytes received tells,
// since a receiver that does not answer may hold its acknowledgement back for 40 ms, even after
// its reader took the data in. The two counts differ by what the handshake counted on one side
// only, learnt at a look that found all acknowledged (`offset`); until then only the
// acknowledgement tells. Our end is looked at first: we write nothing while a hold lasts, so the
// peer's received count can only have grown since, and what the peer wrote meanwhile makes its
// count larger than ours: a learnt offset errs, if at all, towards waiting, and is learnt anew at
// the next look that finds all acknowledged.
bool arrived(const Queues& from, const Queues& to, std::optional<std::int64_t>& offset) {
  if (!from.counted || !to.counted) return from.wqueue == 0;
  auto gap = static_cast<std::int64_t>(from.acked + from.wqueue - to.received);
  if (from.wqueue == 0) {
    offset = gap;
    return true;
  }
  return offset && gap == *offset;
}

// The socket-diagnostics socket of this process for listener look-ups, and its lock. A forked
// child starts with its own: the parent's would hand it the answers to the parent's questions,
// and its lock may have been held at the fork.
struct ListenerLookups {
  std::mutex mutex;
  int netlink = -1;
  unsigned seq = 0;
};

ListenerLookups& listenerLookups() {
  static ListenerLookups* current = [] {
    ::pthread_atfork(nullptr, nullptr, [] {
      int inherited = current->netlink;
      current = new ListenerLookups();
      if (inherited >= 0) ::close(inherited);
    });
    return new ListenerLookups();
  }();
  return *current;
}

// The loopback device's interface index.
unsigned loopbackIndex() {
  static const unsigned index = [] {
    unsigned found = ::if_nametoindex("lo");
    return found != 0 ? found : 1u;  // the kernel gives it 1 in every network namespace
  }();
  return index;
}

// A socket-diagnostics socket in `netlink`, made when there is none.
void openDiagnostics(int& netlink) {
  if (netlink < 0) netlink = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

// After a failed look-up, whatever went wrong: the next starts on a fresh socket.
void dropDiagnostics(int& netlink) {
  if (netlink >= 0) ::close(netlink);
  netlink = -1;
}

}  // namespace

void prepareListenerLookups() {
  ListenerLookups& l = listenerLookups();
  std::lock_guard lock(l.mutex);
  openDiagnostics(l.netlink);
  (void)loopbackIndex();
}

bool nobodyListensAt(const sockaddr_in& address) {
  if (address.sin_family != AF_INET || (ntohl(address.sin_addr.s_addr) >> 24) != 127) return false;
  ListenerLookups& l = listenerLookups();
  std::lock_guard lock(l.mutex);
  openDiagnostics(l.netlink);
  sockaddr_in anyone{};
  anyone.sin_family = AF_INET;
  Queues unused;
  // As the connection's first packet would come in: on the loopback device, so that a listener
  // bound to that device is found too.
  Lookup found = lookup(l.netlink, ++l.seq, address, anyone, unused, false, loopbackIndex());
  if (found == Lookup::Failed) dropDiagnostics(l.netlink);
  return found == Lookup::Missing;
}

std::shared_ptr<PeerProbe> PeerProbe::forSocket(int fd) {
  sockaddr_in local{}, remote{};
  socklen_t localLen = sizeof local, remoteLen = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) != 0 ||
      local.sin_family != AF_INET || remote.sin_family != AF_INET ||
      (ntohl(remote.sin_addr.s_addr) >> 24) != 127) {
    return nullptr;
  }
  return std::shared_ptr<PeerProbe>(new PeerProbe(local, remote));
}

namespace {

// A process and the descriptor at which it has a socket open.
struct Holder {
  pid_t pid;
  int fd;
};

std::atomic<unsigned> procWalks{0};
std::atomic<unsigned> descriptorsRead{0};

// Where the processes of this machine keep, for each loopback listener they have met, the
// process and descriptor that hold it: finding them costs a walk of every process's descriptors,
// made once on the machine instead of once per module. An entry is only a guess, checked by one
// look at the descriptor it names, so a stale or foreign one costs nothing but the walk it spares.
// The folder is the user's own (/tmp/vmodem-listeners-<uid>, mode 0700): one that another user
// made, or a link in its place, is not used, and the walk is made every time instead.
std::string listenerHolders() {
  static const std::string folder = [] {
    std::string path = "/tmp/vmodem-listeners-" + std::to_string(::geteuid());
    ::mkdir(path.c_str(), 0700);
    struct stat st {};
    bool own = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
               (st.st_mode & 077) == 0;
    return own ? path : std::string();
  }();
  return folder;
}

std::string socketLink(unsigned inode) { return "socket:[" + std::to_string(inode) + "]"; }

// Whether descriptor `fd` of `pid` is the socket `inode`.
bool holdsAt(pid_t pid, int fd, unsigned inode) {
  std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[64];
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  descriptorsRead.fetch_add(1, std::memory_order_relaxed);
  return n > 0 &&
         socketLink(inode).compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0;
}

// The first process, in the order /proc lists them, with the socket `inode` open, and the
// descriptor it has it at.
std::optional<Holder> walkForHolder(unsigned inode) {
  procWalks.fetch_add(1, std::memory_order_relaxed);
  std::string wanted = socketLink(inode);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<Holder> found;
  while (!found) {
    dirent* p = ::readdir(proc);
    if (p == nullptr) break;
    if (!isDigits(p->d_name)) continue;
    std::string fds = std::string("/proc/") + p->d_name + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) continue;
    while (dirent* e = ::readdir(dir)) {
      if (!isDigits(e->d_name)) continue;
      char target[64];
      ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      descriptorsRead.fetch_add(1, std::memory_order_relaxed);
      if (n > 0 && wanted.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
        // NOLINTNEXTLINE(cert-err34-c): both checked to be digits above
        found = Holder{static_cast<pid_t>(std::atol(p->d_name)), std::atoi(e->d_name)};
        break;
      }
    }
    ::closedir(dir);
  }
  ::closedir(proc);
  return found;
}

// The entry's file for the listener at `address`: one per address, so that the entries stay as
// many as the listeners met, whatever their lifetimes.
std::string holderEntry(const sockaddr_in& address) {
  if (listenerHolders().empty()) return std::string();
  char name[96];
  std::snprintf(name, sizeof name, "%s/%08x-%u", listenerHolders().c_str(),
                static_cast<unsigned>(ntohl(address.sin_addr.s_addr)),
                static_cast<unsigned>(ntohs(address.sin_port)));
  return name;
}

std::optional<Holder> readHolderEntry(const sockaddr_in& address, unsigned inode) {
  std::string entry = holderEntry(address);
  if (entry.empty()) return std::nullopt;
  int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char text[64];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  text[n > 0 ? n : 0] = '\0';
  unsigned entryInode = 0;
  long pid = 0;
  int at = -1;
  // NOLINTNEXTLINE(cert-err34-c): the kernel's own numbers, range-checked after
  if (std::sscanf(text, "%u %ld %d", &entryInode, &pid, &at) != 3 || entryInode != inode ||
      pid <= 0 || at < 0) {
    return std::nullopt;
  }
  return Holder{static_cast<pid_t>(pid), at};
}

// Written whole under a name of this process and renamed into place: a reader sees the old entry
// or the new one, never a part, however many modules learn the same listener at once.
void writeHolderEntry(const sockaddr_in& address, unsigned inode, Holder holder) {
  std::string entry = holderEntry(address);
  if (entry.empty()) return;
  std::string draft = entry + "." + std::to_string(::getpid()) + ".new";
  ::unlink(draft.c_str());  // a draft left by a process of this id that died writing it
  int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  char text[64];
  int len = std::snprintf(text, sizeof text, "%u %ld %d\n", inode, static_cast<long>(holder.pid),
                          holder.fd);
  bool whole = ::write(fd, text, static_cast<size_t>(len)) == len;
  ::close(fd);
  if (!whole || ::rename(draft.c_str(), entry.c_str()) != 0) ::unlink(draft.c_str());
}

// The process holding the listener `inode` at `address`: the machine's entry for it when that
// still holds, otherwise found by a walk and entered.
std::optional<Holder> listenerHolder(const sockaddr_in& address, unsigned inode) {
  std::optional<Holder> known = readHolderEntry(address, inode);
  if (known && holdsAt(known->pid, known->fd, inode)) return known;
  std::optional<Holder> found = walkForHolder(inode);
  if (found) writeHolderEntry(address, inode, *found);
  return found;
}

}  // namespace

PeerLookupCounts peerLookupCounts() {
  return PeerLookupCounts{procWalks.load(), descriptorsRead.load()};
}

// The peer's process, found once: the one that listens where we connected. A server answers on
// the connections it accepted, so the process that listens is the one that answers; and unlike
// the connection, which is new to every module, the listener is the same for all of them, so its
// process is learnt once on the machine. A peer that no longer listens (it took its one
// connection) is found by the connection itself.
pid_t PeerProbe::peerPid(unsigned inode) {
  if (pid_ != 0 && inode == inode_) return pid_;
  inode_ = inode;
  pid_ = -1;
  sockaddr_in anyone{};
  anyone.sin_family = AF_INET;
  Queues listener;
  Lookup found = lookup(netlink_, ++seq_, remote_, anyone, listener, false, loopbackIndex());
  if (found == Lookup::Failed) {
    dropDiagnostics(netlink_);
    pid_ = 0;  // asked again at the next look
    return -1;
  }
  std::optional<Holder> holder = found == Lookup::Found && listener.inode != 0
                                     ? listenerHolder(remote_, listener.inode)
                                     : walkForHolder(inode);
  // A peer thread of this very process sleeps like any other while it works: not usable.
  if (holder && holder->pid != ::getpid()) pid_ = holder->pid;
  return pid_;
}

// Every thread of `pid` asleep ('S'): none runs, none waits for a disk. The task directory and
// each thread's stat file stay open from look to look, since opening them costs several times
// what reading them does; the directory is read anew every time, so a thread started since the
// last look is seen.
bool PeerProbe::allAsleep(pid_t pid) {
  if (pid != threadsOf_) {
    forgetThreads();
    std::string path = "/proc/" + std::to_string(pid) + "/task";
    tasks_ = ::opendir(path.c_str());
    if (tasks_ == nullptr) return false;
    threadsOf_ = pid;
  }
  ::rewinddir(tasks_);
  size_t seen = 0;
  while (dirent* e = ::readdir(tasks_)) {
    if (!isDigits(e->d_name)) continue;
    // NOLINTNEXTLINE(cert-err34-c): checked to be digits above
    pid_t tid = static_cast<pid_t>(std::atol(e->d_name));
    // Threads stay in the order the directory lists them, so a known one is mostly next.
    size_t at = seen;
    while (at < threads_.size() && threads_[at].tid != tid) ++at;
    if (at == threads_.size()) {
      std::string stat = std::string(e->d_name) + "/stat";
      int fd = ::openat(::dirfd(tasks_), stat.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;  // the thread has just ended
      threads_.push_back(Thread{tid, fd});
    }
    std::swap(threads_[seen], threads_[at]);
    ++seen;
  }
  // Threads that have ended since the last look.
  for (size_t i = seen; i < threads_.size(); ++i) ::close(threads_[i].fd);
  threads_.resize(seen);
  bool asleep = seen > 0;
  for (const Thread& t : threads_) {
    char line[512];
    ssize_t n = ::pread(t.fd, line, sizeof line - 1, 0);
    line[n > 0 ? n : 0] = '\0';
    if (stateOf(line) != 'S') asleep = false;
  }
  return asleep;
}

void PeerProbe::forgetThreads() {
  for (const Thread& t : threads_) ::close(t.fd);
  threads_.clear();
  if (tasks_ != nullptr) ::closedir(tasks_);
  tasks_ = nullptr;
  threadsOf_ = 0;
}

PeerProbe::~PeerProbe() {
  forgetThreads();
  if (netlink_ >= 0) ::close(netlink_);
}

bool PeerProbe::done() {
  std::lock_guard lock(mutex_);
  // One socket for every look: a hold looks a few times, each twice, 50 us apart.
  openDiagnostics(netlink_);
  Queues ours, theirs;
  Lookup mine = lookup(netlink_, ++seq_, local_, remote_, ours);
  if (mine == Lookup::Missing) return true;  // our end is closed: nothing more will come to it
  if (mine == Lookup::Failed) {
    dropDiagnostics(netlink_);
    return false;
  }
  // An answer our reader has not taken in yet.
  if (ours.rqueue != 0) return false;
  Lookup peer = lookup(netlink_, ++seq_, remote_, local_, theirs);
  if (peer == Lookup::Failed) dropDiagnostics(netlink_);
  if (peer != Lookup::Found) return false;
  // Unread input, something of ours still on its way, or output still in the peer's kernel: an
  // answer written but held back (small segments wait there for the acknowledgement of earlier
  // data) is on its way. Output only waiting for our acknowledgement is in already.
  if (theirs.rqueue != 0 || !arrived(theirs, ours, answerOffset_) ||
      !arrived(ours, theirs, sentOffset_)) {
    return false;
  }
  pid_t pid = peerPid(theirs.inode);
  return pid > 0 && allAsleep(pid);
}

}  // namespace vm
