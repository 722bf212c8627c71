// AT interface instances, connected to the virtual modem.
#include <algorithm>
#include <cstring>

#include "clock.h"
#include "faults.h"
#include "m2mb_ati.h"
#include "modem.h"

// Connects AT handles to the virtual modem: init allocates a handle holding its instance number,
// and send and receive pass that number to the shared modem together with the module clock's
// current time. Replies are fetched by a separate receive call, and deinit frees the handle, which
// must not be used afterwards.
struct M2MB_ATI_S {
  UINT16 instance;
  m2mb_ati_callback callback;
  void* userdata;
};

extern "C" {

M2MB_RESULT_E m2mb_ati_init(M2MB_ATI_HANDLE* pHandle, UINT16 instance, m2mb_ati_callback cb,
                            void* userdata) {
  if (pHandle == nullptr || instance >= M2MB_ATI_INSTANCES) return M2MB_RESULT_INVALID_ARG;
  // Tested only after the arguments pass; on either failure *pHandle keeps its old value.
  if (vm::faultHit()) return M2MB_RESULT_FAIL;
  *pHandle = new M2MB_ATI_S{instance, cb, userdata};
  return M2MB_RESULT_SUCCESS;
}

M2MB_RESULT_E m2mb_ati_deinit(M2MB_ATI_HANDLE h) {
  if (h == nullptr) return M2MB_RESULT_INVALID_ARG;
  delete h;
  return M2MB_RESULT_SUCCESS;
}

M2MB_RESULT_E m2mb_ati_send_cmd(M2MB_ATI_HANDLE h, void* buf, SIZE_T len) {
  if (h == nullptr || buf == nullptr || len == 0) return M2MB_RESULT_INVALID_ARG;
  if (vm::faultHit()) return M2MB_RESULT_FAIL;
  // The view takes its length from len, so the command needs no terminating zero.
  vm::module().modem().send(h->instance, std::string_view(static_cast<const char*>(buf), len),
                            vm::module().clock().now());
  return M2MB_RESULT_SUCCESS;
}

SSIZE_T m2mb_ati_rcv_resp(M2MB_ATI_HANDLE h, void* buf, SIZE_T len) {
  // Here -1 marks a null argument, unlike the M2MB_RESULT_E codes of the other calls; a zero len
  // still goes to the modem.
  if (h == nullptr || buf == nullptr) return -1;
  return static_cast<SSIZE_T>(vm::module().modem().received(h->instance, vm::module().clock().now(),
                                                            static_cast<char*>(buf), len));
}

}  // extern "C"
