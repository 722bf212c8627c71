// Character devices: GPIO lines, USB and UART ports, the real-time clock.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "clock.h"
#include "faults.h"
#include "m2mb_gpio.h"
#include "m2mb_rtc.h"
#include "m2mb_uart.h"
#include "m2mb_usb.h"
#include "module.h"
#include "trace.h"

namespace {

// Backs the firmware's GPIO, USB, UART and real-time clock calls with one table of open
// descriptors, held as module state behind a mutex. An open call checks the path and the fault
// point, then files an entry under a fresh number; later calls find that entry by number and kind.
// GPIO changes end up as trace lines, serial output goes through serialWrite to a trace file or
// the module's USB0 handling, and the clock is worked out from scenario and device time. The table
// must be reset at the start of a boot, which Module::start does.
enum class Kind { Gpio, Usb, Uart, Rtc };

struct Device {
  Kind kind;
  std::string path;
  int line = -1;  // GPIO number
  // A freshly opened line is an input, so m2mb_gpio_write returns -1 until M2MB_GPIO_IOCTL_SET_DIR
  // makes it an output.
  int direction = M2MB_GPIO_MODE_INPUT;
};

struct Devices : vm::ServiceState {
  static constexpr vm::ServiceSlot kSlot = vm::ServiceSlot::Devices;
  std::mutex mutex;
  std::map<INT32, Device> open;
  // Numbers only go up between resets, so a stale descriptor cannot hit a newer device: if 10 is
  // closed, the next open still gives 11.
  INT32 next = 10;
};

Devices& devices() { return vm::module().service<Devices>(); }

INT32 openDevice(Kind kind, const std::string& path, int line = -1) {
  Devices& d = devices();
  std::lock_guard lock(d.mutex);
  INT32 fd = d.next++;
  d.open[fd] = Device{kind, path, line};
  return fd;
}

// The caller must hold the mutex, and may use the pointer only while holding it, as a close erases
// the entry. A descriptor of another kind counts as unknown, so a UART number passed to a USB call
// fails.
Device* find(INT32 fd, Kind kind) {
  auto it = devices().open.find(fd);
  if (it == devices().open.end() || it->second.kind != kind) return nullptr;
  return &it->second;
}

// Lookup and erase share one lock, so when two threads close the same descriptor, one gets 0 and
// the other -1.
INT32 closeDevice(INT32 fd, Kind kind) {
  Devices& d = devices();
  std::lock_guard lock(d.mutex);
  if (find(fd, kind) == nullptr) return -1;
  d.open.erase(fd);
  return 0;
}

// Callers still hold the device mutex here, which keeps the log lines in the order of the changes.
void traceGpio(const Device& dev, const std::string& what) {
  vm::module().trace().line("gpio.log", vm::module().clock().now(),
                            "GPIO" + std::to_string(dev.line) + " " + what);
}

const char* pullName(MEM_W v) {
  switch (v) {
    case M2MB_GPIO_NO_PULL:
      return "none";
    case M2MB_GPIO_PULL_DOWN:
      return "down";
    case M2MB_GPIO_PULL_KEEPER:
      return "keeper";
    case M2MB_GPIO_PULL_UP:
      return "up";
    default:
      return "?";
  }
}

const char* driveName(MEM_W v) {
  switch (v) {
    case M2MB_GPIO_LOW_DRIVE:
      return "low";
    case M2MB_GPIO_MEDIUM_DRIVE:
      return "medium";
    case M2MB_GPIO_HIGH_DRIVE:
      return "high";
    default:
      return "?";
  }
}

// Serial ports other than USB0 write into trace files.
void serialWrite(const std::string& path, const void* buf, SIZE_T count) {
  // USB0 goes through the module, which picks out event lines and applies the configured capture
  // or output.
  if (path == "/dev/USB0") {
    vm::module().writeUsb0(static_cast<const char*>(buf), count);
    return;
  }
  // Keeps what follows the last slash: "/dev/USB1" gives "USB1", then "usb1.log".
  std::string name = path.substr(path.rfind('/') + 1);
  // The cast to unsigned char matters because tolower is undefined for negative char values.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  vm::module().trace().raw(name + ".log", std::string_view(static_cast<const char*>(buf), count));
}

}  // namespace

namespace vm {

void resetDevices() {
  Devices& d = devices();
  std::lock_guard lock(d.mutex);
  d.open.clear();
  d.next = 10;
}

}  // namespace vm

extern "C" {

INT32 m2mb_gpio_open(const CHAR* path, INT32) {
  int line = -1;
  // Catches anything after the digits: "/dev/GPIO5" converts one item and passes, "/dev/GPIO5x"
  // converts two and is refused. "/dev/GPIO-3" also converts one, so the sign is checked
  // separately.
  char tail = 0;
  // NOLINTNEXTLINE(cert-err34-c): a tail or no digits is no GPIO
  if (path == nullptr || std::sscanf(path, "/dev/GPIO%d%c", &line, &tail) != 1 || line < 0)
    return -1;
  // A path listed here fails at every open, unlike a fault rule, which is used up by counting.
  if (vm::module().scenario().gpioFail.count(path) != 0) return -1;
  if (vm::faultHit()) return -1;
  return openDevice(Kind::Gpio, path, line);
}

INT32 m2mb_gpio_ioctl(INT32 fd, INT32 request, MEM_W arg) {
  std::lock_guard lock(devices().mutex);
  Device* dev = find(fd, Kind::Gpio);
  if (dev == nullptr) return -1;
  // Asked after the descriptor check, so a call on a bad descriptor does not use up an armed
  // fault's count.
  if (vm::faultHit()) return -1;
  switch (request) {
    case M2MB_GPIO_IOCTL_SET_DIR:
      if (arg != M2MB_GPIO_MODE_INPUT && arg != M2MB_GPIO_MODE_OUTPUT) return -1;
      dev->direction = static_cast<int>(arg);
      traceGpio(*dev, arg == M2MB_GPIO_MODE_OUTPUT ? "dir output" : "dir input");
      return 0;
    case M2MB_GPIO_IOCTL_SET_PULL:
      // Pull and drive are only traced, not stored; an unknown value is logged as "?" and still
      // succeeds.
      traceGpio(*dev, std::string("pull ") + pullName(arg));
      return 0;
    case M2MB_GPIO_IOCTL_SET_DRIVE:
      traceGpio(*dev, std::string("drive ") + driveName(arg));
      return 0;
    case M2MB_GPIO_IOCTL_GET_DIR:
      if (arg == 0) return -1;
      // NOLINTNEXTLINE(performance-no-int-to-ptr): the ioctl argument is a pointer
      *reinterpret_cast<UINT32*>(arg) = static_cast<UINT32>(dev->direction);
      return 0;
    default:
      return -1;
  }
}

INT32 m2mb_gpio_write(INT32 fd, M2MB_GPIO_VALUE_E value) {
  std::lock_guard lock(devices().mutex);
  Device* dev = find(fd, Kind::Gpio);
  if (dev == nullptr || dev->direction != M2MB_GPIO_MODE_OUTPUT) return -1;
  traceGpio(*dev, value == M2MB_GPIO_HIGH_VALUE ? "write 1" : "write 0");
  return 0;
}

INT32 m2mb_gpio_read(INT32 fd, M2MB_GPIO_VALUE_E* value) {
  std::lock_guard lock(devices().mutex);
  if (find(fd, Kind::Gpio) == nullptr || value == nullptr) return -1;
  *value = M2MB_GPIO_LOW_VALUE;
  return 0;
}

INT32 m2mb_gpio_close(INT32 fd) { return closeDevice(fd, Kind::Gpio); }

INT32 m2mb_usb_open(const CHAR* path, INT32) {
  if (path == nullptr) return -1;
  if (std::strcmp(path, "/dev/USB0") != 0 && std::strcmp(path, "/dev/USB1") != 0) return -1;
  if (vm::faultHit()) return -1;
  return openDevice(Kind::Usb, path);
}

SSIZE_T m2mb_usb_write(INT32 fd, const void* buf, SIZE_T count) {
  // The path is copied so that the lock can be released before the output, which may be slow; the
  // Device pointer must not be used after that.
  std::string path;
  {
    std::lock_guard lock(devices().mutex);
    Device* dev = find(fd, Kind::Usb);
    if (dev == nullptr || buf == nullptr) return -1;
    path = dev->path;
  }
  serialWrite(path, buf, count);
  return static_cast<SSIZE_T>(count);
}

INT32 m2mb_usb_close(INT32 fd) { return closeDevice(fd, Kind::Usb); }

INT32 m2mb_uart_open(const CHAR* path, INT32) {
  if (path == nullptr) return -1;
  if (std::strcmp(path, "/dev/tty0") != 0 && std::strcmp(path, "/dev/tty1") != 0) return -1;
  if (vm::faultHit()) return -1;
  return openDevice(Kind::Uart, path);
}

SSIZE_T m2mb_uart_write(INT32 fd, const void* buf, SIZE_T count) {
  std::string path;
  {
    std::lock_guard lock(devices().mutex);
    Device* dev = find(fd, Kind::Uart);
    if (dev == nullptr || buf == nullptr) return -1;
    path = dev->path;
  }
  serialWrite(path, buf, count);
  return static_cast<SSIZE_T>(count);
}

INT32 m2mb_uart_close(INT32 fd) { return closeDevice(fd, Kind::Uart); }

INT32 m2mb_rtc_open(const CHAR* path, INT32) {
  if (path == nullptr || std::strcmp(path, "/dev/rtc0") != 0) return -1;
  if (vm::faultHit()) return -1;
  return openDevice(Kind::Rtc, path);
}

INT32 m2mb_rtc_ioctl(INT32 fd, INT32 request, void* arg) {
  {
    // The lock covers only the check, since the time does not depend on the table entry.
    std::lock_guard lock(devices().mutex);
    if (find(fd, Kind::Rtc) == nullptr) return -1;
  }
  if (request != M2MB_RTC_IOCTL_GET_SYSTEM_TIME || arg == nullptr) return -1;
  if (vm::faultHit()) return -1;
  // Device time is in microseconds and the world start in seconds, so 90500000 adds 90 seconds and
  // the fraction is dropped.
  std::time_t world = vm::module().scenario().worldStart +
                      static_cast<std::time_t>(vm::module().clock().now() / 1000000);
  std::tm tm{};
  gmtime_r(&world, &tm);
  auto* t = static_cast<M2MB_RTC_TIME_T*>(arg);
  t->sec = static_cast<UINT8>(tm.tm_sec);
  t->min = static_cast<UINT8>(tm.tm_min);
  t->hour = static_cast<UINT8>(tm.tm_hour);
  t->day = static_cast<UINT8>(tm.tm_mday);
  // struct tm counts months from 0 and years from 1900: tm_mon 0 and tm_year 124 become 1 and
  // 2024.
  t->mon = static_cast<UINT8>(tm.tm_mon + 1);
  t->year = static_cast<UINT16>(tm.tm_year + 1900);
  // The fields come from gmtime_r and are UTC, hence no zone or daylight offset.
  t->tz = 0;
  t->dlst = 0;
  return 0;
}

INT32 m2mb_rtc_close(INT32 fd) { return closeDevice(fd, Kind::Rtc); }

}  // extern "C"
