// Network registration and PDP context services: answers and state changes reach the application
// through its callbacks, which run one at a time in the platform's callback context.
#include "netpdp.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "m2mb_net.h"
#include "m2mb_pdp.h"
#include "m2mb_socket.h"
#include "module.h"
#include "os.h"
#include "radio.h"
#include "trace.h"

struct M2MB_NET_S {
  m2mb_net_ind_callback cb = nullptr;
  void* userdata = nullptr;
  bool released = false;  // guarded by the services' mutex
  int lastStat = -1;      // the status last answered, so that the trace shows only changes
};

struct M2MB_PDP_S {
  m2mb_pdp_ind_callback cb = nullptr;
  void* userdata = nullptr;
  bool released = false;  // guarded by the services' mutex
};

namespace {

using vm::DeviceTime;

// How long the modem takes: a registration query, bringing a context up, taking it down.
constexpr DeviceTime kRegAnswerDelay = vm::ms(100);
constexpr DeviceTime kActivationDelay = vm::ms(1500);
constexpr DeviceTime kDeactivationDelay = vm::ms(200);
constexpr int kMaxCid = 6;
// Access technology reported while registered (E-UTRAN).
constexpr UINT8 kRatLte = 7;

constexpr const char* kCallbackTaskName = "M2MB_CALLBACKS";

vm::Clock& vclock() { return vm::module().clock(); }

// The platform's callback context: one thread, attached to the clock, that runs the queued
// callbacks in order. It counts as running only while a callback runs, so device time stands
// still for a callback and moves on while the context waits for work.
class CallbackContext : public vm::ServiceState {
 public:
  static constexpr vm::ServiceSlot kSlot = vm::ServiceSlot::Callbacks;

  void post(std::function<void()> fn) {
    start();
    vm::ClockLock lock(vclock().mutex());
    queue_.push_back(std::move(fn));
    if (waiting_ != nullptr) vclock().wakeLocked(*waiting_);
  }

  // Drops what a previous boot left queued (tests run boots one after another in one process).
  void clear() {
    vm::ClockLock lock(vclock().mutex());
    queue_.clear();
  }

 private:
  void start() {
    std::call_once(started_, [this] {
      // Counted as running from here, so that no device time passes before the thread waits.
      vclock().attach();
      std::thread([this] { loop(); }).detach();
    });
  }

  void loop() {
    // Gives the thread a task record (a name for the log); that attaches it once more.
    vm::adoptCurrentThread(kCallbackTaskName);
    vclock().detach();
    vm::ClockLock lock(vclock().mutex());
    for (;;) {
      {
        // The thread's own waiter, reused (a wait allocates nothing), and free again for the
        // waits of the callback.
        vm::ThreadWaiter waiter;
        vm::Waiter& w = waiter.get();
        waiting_ = &w;
        vclock().waitFor(lock, w, vm::kNever, [this] { return !queue_.empty(); });
        waiting_ = nullptr;
      }
      std::function<void()> fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::once_flag started_;
  // Guarded by the clock mutex, so that a post and the wake-up of the thread go together.
  std::deque<std::function<void()>> queue_;
  vm::Waiter* waiting_ = nullptr;
};

// The module owns it: its thread runs until the process ends.
CallbackContext& callbacks() { return vm::module().service<CallbackContext>(); }

enum class State { Down, Activating, Up };

struct Context {
  State state = State::Down;
  // Bumped on every change, so that a timer set for an earlier state does nothing.
  std::uint64_t generation = 0;
  M2MB_PDP_HANDLE owner = nullptr;
  std::uint32_t address = 0;  // host byte order
};

// Lock order: the services' mutex before the clock mutex, never the other way.
struct Services : vm::ServiceState {
  static constexpr vm::ServiceSlot kSlot = vm::ServiceSlot::PdpServices;
  std::mutex mutex;
  std::filesystem::path root;  // the module root the state below belongs to
  std::array<Context, kMaxCid + 1> contexts{};
  std::vector<std::unique_ptr<M2MB_NET_S>> nets;
  std::vector<std::unique_ptr<M2MB_PDP_S>> pdps;
};

Services& services() { return vm::module().service<Services>(); }

// Locks the services, first forgetting the contexts of an earlier boot in this process.
std::unique_lock<std::mutex> lockServices() {
  Services& s = services();
  std::unique_lock lock(s.mutex);
  const std::filesystem::path& root = vm::module().root();
  if (s.root != root) {
    s.root = root;
    s.contexts = {};
    callbacks().clear();
  }
  return lock;
}

bool validCid(int cid) { return cid >= 1 && cid <= kMaxCid; }

bool registered(int stat) { return stat == vm::kHome || stat == vm::kRoaming; }

bool packetService(DeviceTime t) { return registered(vm::module().modem().radio().psStat(t)); }

std::uint32_t simHash() {
  std::uint32_t h = 2166136261u;
  for (char c : vm::module().scenario().imsi) {
    h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  return h;
}

// A private address per SIM and context, stable from run to run: 10.x.cid.z.
std::uint32_t contextAddress(int cid) {
  std::uint32_t h = simHash();
  return (10u << 24) | ((h & 0xffu) << 16) | (static_cast<std::uint32_t>(cid) << 8) |
         (1u + (h >> 16) % 254u);
}

void trace(DeviceTime t, const std::string& text) { vm::module().trace().line("net.log", t, text); }

// The first device time after `after` at which packet service may change by the scenario.
DeviceTime nextServiceChange(DeviceTime after) {
  const vm::Scenario& s = vm::module().scenario();
  DeviceTime next = vm::kNever;
  auto consider = [&](DeviceTime t) {
    if (t > after && t < next) next = t;
  };
  for (const vm::Interval& gap : s.coverageGaps) consider(gap.from);
  for (const auto& change : s.psReg.changes) consider(change.first);
  for (const auto& change : s.sim.changes) consider(change.first);
  return next;
}

void notifyPdp(M2MB_PDP_HANDLE h, M2MB_PDP_IND_E event, int cid) {
  callbacks().post([h, event, cid] {
    {
      std::lock_guard lock(services().mutex);
      if (h->released || h->cb == nullptr) return;
    }
    h->cb(h, event, static_cast<UINT8>(cid), h->userdata);
  });
}

// Takes an active context down when the packet service goes (a coverage gap, deregistration, the
// SIM pulled); the context stays down until it is activated again.
void watchService(int cid, std::uint64_t generation, DeviceTime after) {
  DeviceTime next = nextServiceChange(after);
  if (next == vm::kNever) return;
  vclock().schedule(next, [cid, generation] {
    DeviceTime t = vclock().now();
    M2MB_PDP_HANDLE owner = nullptr;
    {
      auto lock = lockServices();
      Context& c = services().contexts[cid];
      if (c.generation != generation || c.state != State::Up) return;
      if (packetService(t)) {
        lock.unlock();
        watchService(cid, generation, t);
        return;
      }
      c.state = State::Down;
      ++c.generation;
      owner = c.owner;
    }
    trace(t, "pdp context " + std::to_string(cid) + " down: packet service lost");
    notifyPdp(owner, M2MB_PDP_DOWN, cid);
  });
}

}  // namespace

namespace vm {

// Written by hand: every report's trace line names its address, and the C library's formatter
// costs more than the rest of that line.
std::string dotted(std::uint32_t hostOrder) {
  char text[16];
  char* p = text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned v = (hostOrder >> shift) & 0xffu;
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    if (shift != 0) *p++ = '.';
  }
  return std::string(text, static_cast<size_t>(p - text));
}

bool pdpContextUp(int cid, std::uint64_t now) {
  if (!validCid(cid)) return false;
  {
    auto lock = lockServices();
    if (services().contexts[cid].state != State::Up) return false;
  }
  return packetService(now);
}

}  // namespace vm

extern "C" {

M2MB_RESULT_E m2mb_net_init(M2MB_NET_HANDLE* pHandle, m2mb_net_ind_callback cb, void* userdata) {
  if (pHandle == nullptr || cb == nullptr) return M2MB_RESULT_FAIL;
  auto lock = lockServices();
  auto h = std::make_unique<M2MB_NET_S>();
  h->cb = cb;
  h->userdata = userdata;
  *pHandle = h.get();
  // Kept for the life of the process: a queued answer may still name a released handle.
  services().nets.push_back(std::move(h));
  return M2MB_RESULT_SUCCESS;
}

M2MB_RESULT_E m2mb_net_deinit(M2MB_NET_HANDLE h) {
  if (h == nullptr) return M2MB_RESULT_FAIL;
  auto lock = lockServices();
  if (h->released) return M2MB_RESULT_FAIL;
  h->released = true;
  return M2MB_RESULT_SUCCESS;
}

M2MB_RESULT_E m2mb_net_get_reg_status_info(M2MB_NET_HANDLE h) {
  if (h == nullptr) return M2MB_RESULT_FAIL;
  {
    auto lock = lockServices();
    if (h->released) return M2MB_RESULT_FAIL;
  }
  DeviceTime when = vclock().now() + kRegAnswerDelay;
  vclock().schedule(when, [h] {
    // The status is the radio's at the moment the answer is given.
    DeviceTime t = vclock().now();
    int stat = vm::module().modem().radio().psStat(t);
    M2MB_NET_REG_STATUS_T status{};
    status.stat = static_cast<M2MB_NET_STAT_E>(stat);
    if (registered(stat)) {
      std::uint32_t hash = simHash();
      status.rat = kRatLte;
      status.lac = static_cast<UINT16>(hash & 0xffff);
      status.cid = hash >> 4;
    }
    {
      std::lock_guard lock(services().mutex);
      if (h->lastStat != stat) trace(t, "net registration status " + std::to_string(stat));
      h->lastStat = stat;
    }
    callbacks().post([h, status]() mutable {
      {
        std::lock_guard lock(services().mutex);
        if (h->released) return;
      }
      h->cb(h, M2MB_NET_GET_REG_STATUS_INFO_RESP, sizeof status, &status, h->userdata);
    });
  });
  return M2MB_RESULT_SUCCESS;
}

M2MB_RESULT_E m2mb_pdp_init(M2MB_PDP_HANDLE* pHandle, m2mb_pdp_ind_callback cb, void* userdata) {
  if (pHandle == nullptr || cb == nullptr) return M2MB_RESULT_FAIL;
  auto lock = lockServices();
  auto h = std::make_unique<M2MB_PDP_S>();
  h->cb = cb;
  h->userdata = userdata;
  *pHandle = h.get();
  services().pdps.push_back(std::move(h));
  return M2MB_RESULT_SUCCESS;
}

M2MB_RESULT_E m2mb_pdp_deinit(M2MB_PDP_HANDLE h) {
  if (h == nullptr) return M2MB_RESULT_FAIL;
  auto lock = lockServices();
  if (h->released) return M2MB_RESULT_FAIL;
  h->released = true;
  return M2MB_RESULT_SUCCESS;
}

// NOLINTNEXTLINE(readability-non-const-parameter): the m2mb header's signature
M2MB_RESULT_E m2mb_pdp_activate(M2MB_PDP_HANDLE h, UINT8 cid, CHAR* apn, CHAR*, CHAR*,
                                M2MB_PDP_TYPE_E type) {
  if (h == nullptr || !validCid(cid)) return M2MB_RESULT_FAIL;
  if (type == M2MB_PDP_IPV6) return M2MB_RESULT_NOT_SUPPORTED;
  DeviceTime t = vclock().now();
  std::uint64_t generation = 0;
  {
    auto lock = lockServices();
    if (h->released) return M2MB_RESULT_FAIL;
    Context& c = services().contexts[cid];
    if (c.state != State::Down) return M2MB_RESULT_FAIL;
    c.state = State::Activating;
    c.owner = h;
    generation = ++c.generation;
  }
  trace(t, "pdp context " + std::to_string(cid) + " activating, apn \"" +
               std::string(apn != nullptr ? apn : "") + "\"");
  vclock().schedule(t + kActivationDelay, [cid, generation] {
    DeviceTime now = vclock().now();
    M2MB_PDP_HANDLE owner = nullptr;
    std::uint32_t address = 0;
    bool up = packetService(now);
    {
      auto lock = lockServices();
      Context& c = services().contexts[cid];
      if (c.generation != generation || c.state != State::Activating) return;
      // Without packet service the network never answers: the attempt ends with no callback.
      c.state = up ? State::Up : State::Down;
      c.address = up ? contextAddress(cid) : 0;
      owner = c.owner;
      address = c.address;
    }
    if (!up) {
      trace(now, "pdp context " + std::to_string(cid) + " not activated: no packet service");
      return;
    }
    trace(now, "pdp context " + std::to_string(cid) + " up, address " + vm::dotted(address));
    watchService(cid, generation, now);
    notifyPdp(owner, M2MB_PDP_UP, cid);
  });
  return M2MB_RESULT_SUCCESS;
}

M2MB_RESULT_E m2mb_pdp_deactivate(M2MB_PDP_HANDLE h, UINT8 cid) {
  if (h == nullptr || !validCid(cid)) return M2MB_RESULT_FAIL;
  DeviceTime t = vclock().now();
  {
    auto lock = lockServices();
    if (h->released) return M2MB_RESULT_FAIL;
    Context& c = services().contexts[cid];
    if (c.state == State::Down) return M2MB_RESULT_FAIL;
    c.state = State::Down;
    c.address = 0;
    ++c.generation;
  }
  trace(t, "pdp context " + std::to_string(cid) + " deactivated");
  vclock().schedule(t + kDeactivationDelay, [h, cid] { notifyPdp(h, M2MB_PDP_DOWN, cid); });
  return M2MB_RESULT_SUCCESS;
}

M2MB_RESULT_E m2mb_pdp_get_my_ip(M2MB_PDP_HANDLE h, UINT8 cid, M2MB_PDP_TYPE_E type, void* addr) {
  if (h == nullptr || addr == nullptr || !validCid(cid)) return M2MB_RESULT_FAIL;
  if (type != M2MB_PDP_IPV4) return M2MB_RESULT_NOT_SUPPORTED;
  auto lock = lockServices();
  const Context& c = services().contexts[cid];
  if (c.state != State::Up) return M2MB_RESULT_FAIL;
  UINT32 network = htonl(c.address);
  std::memcpy(addr, &network, sizeof network);
  return M2MB_RESULT_SUCCESS;
}

const CHAR* m2mb_socket_bsd_inet_ntop(INT32 af, const void* src, CHAR* dst, UINT32 size) {
  if (src == nullptr || dst == nullptr || size == 0) return nullptr;
  if (af == M2MB_SOCKET_BSD_AF_INET) {
    UINT32 network = 0;
    std::memcpy(&network, src, sizeof network);
    std::string text = vm::dotted(ntohl(network));
    if (text.size() >= size) return nullptr;
    std::memcpy(dst, text.c_str(), text.size() + 1);
    return dst;
  }
  if (af == M2MB_SOCKET_BSD_AF_INET6) {
    char text[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, src, text, sizeof text) == nullptr) return nullptr;
    size_t n = std::strlen(text);
    if (n >= size) return nullptr;
    std::memcpy(dst, text, n + 1);
    return dst;
  }
  return nullptr;
}

}  // extern "C"
