// The external watchdog of the virtual module: the V24 pins and the watchdog chip.
#include "watchdog.h"

#include <string>

#include "clock.h"
#include "trace.h"

namespace vm {

std::span<const AtCommand> Watchdog::commands() const {
  static constexpr AtCommand kCommands[] = {
      {"#V24CFG", partHandler<Watchdog, &Watchdog::v24cfg>},
      {"#V24", partHandler<Watchdog, &Watchdog::v24>},
  };
  return kCommands;
}

void Watchdog::boot(Modem& modem) {
  std::lock_guard lock(mutex_);
  scenario_ = &modem.scenario();
  lastPulse_ = modem.bootTime();
  level_ = 0;
  longestGap_ = 0;
  longestGapEnd_ = modem.bootTime();
  reset_ = nullptr;
  ++arm_;
}

// AT#V24CFG=<pin>,<mode>[,<dir>]: pin 2 as an output is the watchdog line.
void Watchdog::v24cfg(AtCall& c) {
  if (c.kind != AtCall::Set) return c.error();
  auto p = c.params();
  trace_.line("watchdog.log", c.now, "V24CFG " + std::string(c.args));
  c.ok();
}

// AT#V24=<pin>,<level>. The watchdog pulse of every pass comes here: its arguments are taken in
// place, not split into strings.
void Watchdog::v24(AtCall& c) {
  if (c.kind != AtCall::Set) return c.error();
  size_t comma = c.args.find(',');
  if (comma == std::string_view::npos) return c.error();
  std::string_view pin = c.args.substr(0, comma);
  std::string_view level = c.args.substr(comma + 1);
  if (pin.find('"') != std::string_view::npos || (level != "0" && level != "1")) {
    return c.error();
  }
  if (pin == "2") {
    line(c.now, level == "1" ? 1 : 0);
  } else {
    trace_.line("watchdog.log", c.now, "V24_" + std::string(pin) + " " + std::string(level));
  }
  c.ok();
}

void Watchdog::gap(DeviceTime now, const char* until) {
  DeviceTime gap = now - lastPulse_;
  if (gap > longestGap_) {
    longestGap_ = gap;
    longestGapEnd_ = now;
  }
  DeviceTime tolerance = scenario_->watchdogTolerance;
  if (tolerance != 0 && gap > tolerance) {
    trace_.line("watchdog.log", now,
                "STARVED " + formatDeviceTime(gap) + " s without a pulse (tolerance " +
                    formatDeviceTime(tolerance) + " s)" + until);
  }
}

void Watchdog::line(DeviceTime now, int level) {
  std::lock_guard lock(mutex_);
  trace_.line("watchdog.log", now, "V24_2 " + std::to_string(level));
  if (level == 1 && level_ == 0) {
    gap(now, "");
    lastPulse_ = now;
  }
  level_ = level;
}

void Watchdog::armReset(std::function<void()> reset) {
  DeviceTime due = 0;
  std::uint32_t arm = 0;
  {
    std::lock_guard lock(mutex_);
    if (scenario_ == nullptr || scenario_->watchdogTolerance == 0 || !scenario_->watchdogReset) {
      return;
    }
    reset_ = std::move(reset);
    arm = ++arm_;
    due = lastPulse_ + scenario_->watchdogTolerance;
  }
  look(due, arm);
}

void Watchdog::look(DeviceTime due, std::uint32_t arm) {
  // Never under the watchdog's lock: the clock's mutex is not taken under it anywhere, so the two
  // have no order to keep.
  clock_.schedule(due, [this, arm] {
    std::function<void()> reset;
    DeviceTime next = 0;
    {
      std::lock_guard lock(mutex_);
      if (arm != arm_ || !reset_) return;
      DeviceTime now = clock_.now();
      DeviceTime tolerance = scenario_->watchdogTolerance;
      next = lastPulse_ + tolerance;
      if (now >= next) {
        DeviceTime gap = now - lastPulse_;
        trace_.line("watchdog.log", now,
                    "STARVED " + formatDeviceTime(gap) + " s without a pulse (tolerance " +
                        formatDeviceTime(tolerance) + " s): the watchdog reset the module");
        if (gap > longestGap_) {
          longestGap_ = gap;
          longestGapEnd_ = now;
        }
        // The silence is told: the end of the boot the reset brings adds none of its own.
        lastPulse_ = now;
        reset.swap(reset_);
      }
    }
    if (reset) {
      reset();
    } else {
      look(next, arm);
    }
  });
}

void Watchdog::endBoot(int boot, DeviceTime now) {
  std::lock_guard lock(mutex_);
  if (scenario_ == nullptr) return;
  gap(now, " until the end of the boot");
  lastPulse_ = now;
  trace_.line("watchdog.log", now,
              "boot " + std::to_string(boot) + " longest gap " + formatDeviceTime(longestGap_) +
                  " s ended at " + formatDeviceTime(longestGapEnd_));
}

}  // namespace vm
