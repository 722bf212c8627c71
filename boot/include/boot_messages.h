// The fork server's messages (boot_protocol.h) as both ends send and take them, and the CPU time of
// a boot as both ends read it.
#pragma once

#include <sys/types.h>

#include <span>
#include <string_view>

namespace vm {

// One message on a SOCK_SEQPACKET connection, with a descriptor passed along (SCM_RIGHTS) when
// `passFd` is one. False when the message did not go out whole.
bool sendMessage(int fd, std::string_view text, int passFd = -1);

// Waits for one message into `buffer` and returns its length (0: the peer is gone; -1: the call
// failed); a longer one is cut to the buffer. A descriptor that came with it goes to `passed` when
// given (-1: none), to be closed by the caller; any other one is closed here.
ssize_t receiveMessage(int fd, std::span<char> buffer, int* passed = nullptr);

// CPU time (user and system, every thread, ended ones included) a process of ours has used so
// far, as /proc counts it: in microseconds, to the clock tick; 0 when it cannot be read.
unsigned long long cpuTicksUs(pid_t pid);

// The same, with the threads that still run counted to the nanosecond (a boot in virtual time often
// uses less than a tick in all).
unsigned long long cpuSoFarUs(pid_t pid);

}  // namespace vm
