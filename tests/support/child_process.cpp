#include "child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "../../host/exec_program.h"

extern char** environ;

namespace vmtest {

pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& out, Output mode,
            int input) {
  if (argv.empty()) return -1;
  std::vector<std::string> args = emulation::emulatedArgv(argv);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) {
    posix_spawn_file_actions_adddup2(&actions, input, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // Emptied here, before the child exists: under qemu-user posix_spawn returns before the child
  // has run its file actions (the emulator forks where the C library asks for a vfork), and a
  // caller that reads the output at once would read what an earlier child left in it.
  if (mode == Output::Truncate) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  int flags = O_WRONLY | O_CREAT | (mode == Output::Truncate ? O_TRUNC : O_APPEND);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), flags, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool listensOn(pid_t pid, int port) {
  // Inodes of the listening sockets on the port, from the kernel's table: "sl local rem st ...",
  // local as hex address:port, state 0A for listening, the inode tenth.
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    auto colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;
    // The port follows the colon in hex: "0100007F:1F90" gives 0x1F90, which is 8080.
    if (std::stoi(local.substr(colon + 1), nullptr, 16) == port)
      inodes.insert("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    char target[64];
    // readlinkat adds no terminator, hence the byte held back. Entries that are not links, such as
    // "." and "..", fail and are skipped.
    ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (inodes.count(target) != 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace vmtest
