// An application image that crashes at its start, whatever it is asked (a firmware that dies on
// a bad pointer before it pulses the watchdog once).
#include <cstdlib>

int main() { std::abort(); }
