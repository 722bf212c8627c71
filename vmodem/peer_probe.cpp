// The peer probe asks the kernel for both ends of the connection by socket diagnostics and
// reads the peer process's thread states from /proc.
#include "peer_probe.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
};

enum class Lookup { Found, Missing, Failed };

// One socket by its exact addresses, seen from its own side. Missing only when the kernel says
// there is no such socket.
// `seq` tells this request's answer from a stale one left on the socket.
Lookup lookup(int nl, unsigned seq, const sockaddr_in& self, const sockaddr_in& other,
              Queues& out) {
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
  message.request.id.idiag_sport = self.sin_port;
  message.request.id.idiag_dport = other.sin_port;
  message.request.id.idiag_src[0] = self.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = other.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  Lookup found = Lookup::Failed;
  if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
    alignas(nlmsghdr) char buf[1024];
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

// Every thread of `pid` asleep ('S'): none runs, none waits for a disk.
bool allAsleep(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool asleep = true;
  int seen = 0;
  while (dirent* e = ::readdir(dir)) {
    if (!isDigits(e->d_name)) continue;
    std::string path = tasks + "/" + e->d_name + "/stat";
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) continue;  // the thread has just ended
    char line[512];
    size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = '\0';
    // "pid (name) S ...": the name may hold anything, so the state follows the last ')'.
    const char* close = std::strrchr(line, ')');
    if (close == nullptr || close[1] != ' ' || close[2] != 'S') asleep = false;
    ++seen;
  }
  ::closedir(dir);
  return asleep && seen > 0;
}

}  // namespace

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

// The process holding the socket `inode`, found once by its open descriptors.
pid_t PeerProbe::peerPid(unsigned inode) {
  if (pid_ != 0 && inode == inode_) return pid_;
  inode_ = inode;
  pid_ = -1;
  std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pid_;
  while (dirent* p = ::readdir(proc)) {
    if (!isDigits(p->d_name)) continue;
    std::string fds = std::string("/proc/") + p->d_name + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) continue;
    bool match = false;
    while (dirent* e = ::readdir(dir)) {
      if (!isDigits(e->d_name)) continue;
      char target[64];
      ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n > 0 && wanted.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
        match = true;
        break;
      }
    }
    ::closedir(dir);
    if (match) {
      pid_t pid = static_cast<pid_t>(std::atol(p->d_name));
      // A peer thread of this very process sleeps like any other while it works: not usable.
      pid_ = pid == ::getpid() ? -1 : pid;
      break;
    }
  }
  ::closedir(proc);
  return pid_;
}

PeerProbe::~PeerProbe() {
  if (netlink_ >= 0) ::close(netlink_);
}

bool PeerProbe::done() {
  std::lock_guard lock(mutex_);
  // One socket for every look: a hold looks a few times, each twice, 50 us apart.
  if (netlink_ < 0) netlink_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  Queues ours, theirs;
  Lookup mine = lookup(netlink_, ++seq_, local_, remote_, ours);
  if (mine == Lookup::Missing) return true;  // our end is closed: nothing more will come to it
  if (mine == Lookup::Failed) {
    // Whatever went wrong, the next look starts on a fresh socket.
    if (netlink_ >= 0) ::close(netlink_);
    netlink_ = -1;
    return false;
  }
  // Something of ours in flight, or an answer our reader has not taken in yet.
  if (ours.wqueue != 0 || ours.rqueue != 0) return false;
  Lookup peer = lookup(netlink_, ++seq_, remote_, local_, theirs);
  if (peer == Lookup::Failed) {
    ::close(netlink_);
    netlink_ = -1;
  }
  if (peer != Lookup::Found) return false;
  // Unread input, or output still in its kernel: an answer written but held back (small
  // segments wait there for the acknowledgement of earlier data) is on its way.
  if (theirs.rqueue != 0 || theirs.wqueue != 0) return false;
  pid_t pid = peerPid(theirs.inode);
  return pid > 0 && allAsleep(pid);
}

}  // namespace vm
