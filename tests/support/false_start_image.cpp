// An application image that answers the loader's version question as the version its manifest
// promised, then fails at its start: it aborts (FALSE_START_ABORT) or spins (FALSE_START_SPIN)
// before the firmware would pulse the watchdog once. Only boot counting can tell it from a good
// one.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", FALSE_START_VERSION);
    return 0;
  }
#ifdef FALSE_START_SPIN
  volatile unsigned long turns = 0;
  for (;;) turns = turns + 1;
#else
  std::abort();
#endif
}
