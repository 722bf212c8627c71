// Starting a peer or tool program from a test, its output in a file, and telling that it listens.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vmtest {

enum class Output { Append, Truncate };

// Starts argv (argv[0] a path, or a name looked up on the PATH) with its standard output and error
// in `out`, and its standard input from `input` (a descriptor the child reads; -1: /dev/null).
// Returns the process id, or -1 when it could not be started.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& out,
            Output mode = Output::Append, int input = -1);

// True when process `pid` itself holds a TCP socket listening on `port`. A port found free can be
// taken by another test's server before ours binds it; connecting alone would then find theirs.
bool listensOn(pid_t pid, int port);

}  // namespace vmtest
