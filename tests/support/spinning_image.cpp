// An application image that spins from its start: it keeps the CPU busy and never lets device time
// move, whatever it is asked (a firmware caught in an endless loop).
int main() {
  volatile unsigned long turns = 0;
  for (;;) turns = turns + 1;
}
