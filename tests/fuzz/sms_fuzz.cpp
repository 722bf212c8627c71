// Fuzz target for the SMS read: whatever the modem answers to AT+CMGR goes through the answer
// parser to a sender and a text, and those through the command interpreter, as a pass does.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "M2MB_main.h"
#include "commands.h"
#include "sms.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// The device state a command may change, as after a start-up without stored settings.
void freshState() {
  txSleepTime = 10;
  start = 1;
  std::memset(mobNo, 0xFF, sizeof mobNo);
  std::memset(otaPath, 0, sizeof otaPath);
  std::strcpy(lastData, "356938035643809$GPRMC,080000.000,A,2836.8340,N,07712.5400,E");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // What the AT layer keeps of an answer: at most the buffer less its terminator.
  size_t len = size < sizeof(rsp) - 1 ? size : sizeof(rsp) - 1;
  std::vector<char> answer(data, data + len);
  char sender[20];
  char text[SMS_BODY_CHARS + 1];
  std::memset(sender, 'x', sizeof sender);
  std::memset(text, 'x', sizeof text);
  int found =
      smsParseRead(answer.data(), static_cast<int>(len), sender, sizeof sender, text, sizeof text);
  if (!found) return 0;
  check(std::memchr(sender, '\0', sizeof sender) != nullptr);
  size_t senderLen = std::strlen(sender);
  check(senderLen <= SMS_NUMBER_CHARS);
  check(senderLen == 0 || isPhoneNumber(sender, static_cast<int>(senderLen)));
  check(std::memchr(text, '\0', sizeof text) != nullptr);

  freshState();
  parseCommand(sender, text);
  check(txSleepTime >= TX_SLEEP_MIN && txSleepTime <= TX_SLEEP_MAX);
  check(std::memchr(otaPath, '\0', sizeof otaPath) != nullptr);
  // A stop is recorded only for a listed sender, and then holds exactly its number.
  if (start == 0) {
    check(senderAuthorized(sender, static_cast<int>(senderLen)));
    check(std::memcmp(mobNo, sender, senderLen + 1) == 0);
  } else {
    check(mobNo[0] == 0xFF);
  }
  return 0;
}
