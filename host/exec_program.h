// Starting a program of the build: directly where the CPU runs it, through the build's emulator in
// a tree built for another CPU (the ARM tree under qemu-user, with no binfmt handler to do it).
#pragma once

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace emulation {

// The emulator's words, separated by spaces ("" in a native tree): what the build's CMake gives.
#ifdef TRACKER_EXEC_EMULATOR
inline constexpr const char* kEmulator = TRACKER_EXEC_EMULATOR;
#else
inline constexpr const char* kEmulator = "";
#endif

#if defined(__arm__)
inline constexpr unsigned kOwnMachine = EM_ARM;
#elif defined(__aarch64__)
inline constexpr unsigned kOwnMachine = EM_AARCH64;
#elif defined(__x86_64__)
inline constexpr unsigned kOwnMachine = EM_X86_64;
#else
inline constexpr unsigned kOwnMachine = EM_NONE;
#endif

// True when `path` (a path, not a name looked up on the PATH) is an ELF program of this build's
// CPU and the build runs under an emulator: then the host kernel cannot start it itself. Scripts,
// the host's own programs and missing files are started as they are. Only open, read and close:
// safe between fork and exec.
inline bool needsEmulator(const char* path) {
  if (kEmulator[0] == '\0' || path == nullptr || std::strchr(path, '/') == nullptr) return false;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char header[EI_NIDENT + 4];
  ssize_t n = ::read(fd, header, sizeof header);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, ELFMAG, SELFMAG) != 0)
    return false;
  // e_machine follows e_type, in the file's own byte order.
  unsigned machine = header[EI_DATA] == ELFDATA2MSB ? (header[18] << 8) | header[19]
                                                    : header[18] | (header[19] << 8);
  return machine == kOwnMachine;
}

// execve(path, argv, envp), through the emulator when the program needs it; the program still sees
// argv[0] as given; `envp` null: this process's environment. Returns only when it failed, as execv
// does. The argument list is built on the stack: safe between fork and exec.
inline int execProgram(const char* path, char* const argv[], char* const envp[] = nullptr) {
  char* const* env = envp != nullptr ? envp : environ;
  if (!needsEmulator(path)) return ::execve(path, argv, env);
  char words[256];
  std::strncpy(words, kEmulator, sizeof words - 1);
  words[sizeof words - 1] = '\0';
  constexpr size_t kMaxArgs = 96;
  char* args[kMaxArgs];
  size_t n = 0;
  for (char* w = std::strtok(words, " "); w != nullptr && n < kMaxArgs;
       w = std::strtok(nullptr, " "))
    args[n++] = w;
  if (n + 3 >= kMaxArgs) {
    errno = E2BIG;
    return -1;
  }
  args[n++] = const_cast<char*>("-0");
  args[n++] = argv[0] != nullptr ? argv[0] : const_cast<char*>(path);
  args[n++] = const_cast<char*>(path);
  for (size_t i = 1; argv[0] != nullptr && argv[i] != nullptr; ++i) {
    if (n + 1 >= kMaxArgs) {
      errno = E2BIG;
      return -1;
    }
    args[n++] = argv[i];
  }
  args[n] = nullptr;
  return ::execve(args[0], args, env);
}

// This process's environment with some variables set, made before a fork: a child of a process
// with several threads may not change its own environment between fork and exec.
class EnvironmentWith {
 public:
  explicit EnvironmentWith(const std::vector<std::pair<std::string, std::string>>& set) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const auto& [name, value] : set) replaced |= entry.rfind(name + "=", 0) == 0;
      if (!replaced) entries_.push_back(std::move(entry));
    }
    for (const auto& [name, value] : set) {
      std::string entry;
      entry.reserve(name.size() + 1 + value.size());
      entry += name;
      entry += '=';
      entry += value;
      entries_.push_back(std::move(entry));
    }
    // Taken once every entry is in place: a later push_back could move the strings.
    pointers_.reserve(entries_.size() + 1);
    for (std::string& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
  }
  EnvironmentWith(const EnvironmentWith&) = delete;
  EnvironmentWith& operator=(const EnvironmentWith&) = delete;
  char* const* envp() const { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

// argv (argv[0] the program) with the emulator's words before it when the program needs them.
inline std::vector<std::string> emulatedArgv(std::vector<std::string> argv) {
  if (argv.empty() || !needsEmulator(argv[0].c_str())) return argv;
  std::vector<std::string> out;
  std::string words = kEmulator;
  for (size_t at = 0; at < words.size();) {
    size_t end = words.find(' ', at);
    if (end == std::string::npos) end = words.size();
    if (end > at) out.push_back(words.substr(at, end - at));
    at = end + 1;
  }
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// A shell command whose first word is a program (bare or in single quotes), with the emulator's
// words before it when that program needs them.
inline std::string emulatedCommand(const std::string& command) {
  std::string program;
  if (!command.empty() && command[0] == '\'') {
    size_t end = command.find('\'', 1);
    if (end == std::string::npos) return command;
    program = command.substr(1, end - 1);
  } else {
    program = command.substr(0, command.find(' '));
  }
  return needsEmulator(program.c_str()) ? std::string(kEmulator) + " " + command : command;
}

}  // namespace emulation
