// The external watchdog of the virtual module: the V24 pins, pin 2 its line, and the reset it
// gives a module whose line stays silent.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "at_commands.h"

namespace vm {

// A part of the modem, with a lock of its own: its pins are set by commands under the modem's
// lock, its chip looks on the clock's thread and the end of a boot comes from the platform.
class Watchdog final : public ModemPart {
 public:
  Watchdog(Clock& clock, Trace& trace) : clock_(clock), trace_(trace) {}

  std::span<const AtCommand> commands() const override;
  void boot(Modem& modem) override;

  // The line (V24 pin 2) set to `level` at `now`.
  void line(DeviceTime now, int level);
  // Ends the boot's record: the silence since the last pulse counts as a gap too (a hang that
  // never ends), and ROOT/trace/watchdog.log gets the boot's longest gap and the device time it
  // ended.
  void endBoot(int boot, DeviceTime now);
  // From now on, when the scenario has the watchdog reset (a tolerance, watchdog-reset on), a
  // silence of the line as long as the tolerance (from the boot's start until the first pulse) is
  // traced and `reset` called, on the clock's thread with no lock held; it is to end the boot.
  // Until the next boot of the modem.
  void armReset(std::function<void()> reset);

 private:
  void v24cfg(AtCall& c);
  void v24(AtCall& c);
  // Records a gap of the line that ends at `now`; a STARVED line when it is longer than the
  // scenario's tolerance.
  void gap(DeviceTime now, const char* until);
  // The one pending look of the chip, for the arming `arm`: a pulse only moves lastPulse_, and
  // the look, once due, resets the module or sets itself again for the last pulse's tolerance,
  // so the firmware's pulses cost no timer. The arming is 32 bits so that the look (it and
  // `this`) fits in std::function's own room of two pointers on the 32-bit ARM as well, without
  // an allocation.
  void look(DeviceTime due, std::uint32_t arm);

  Clock& clock_;
  Trace& trace_;
  std::mutex mutex_;
  const Scenario* scenario_ = nullptr;
  DeviceTime lastPulse_ = 0;
  int level_ = 0;
  DeviceTime longestGap_ = 0;  // this boot's longest time without a pulse, from boot time on
  DeviceTime longestGapEnd_ = 0;
  std::function<void()> reset_;
  std::uint32_t arm_ = 0;  // counts the armings: a look of an earlier one is dropped
};

}  // namespace vm
