/* The one place that catches the guest's traps: wasm2c unwinds a trap with longjmp to the
   innermost wasm_rt_impl_try, so the calls into the guest go through here and the C++ callers
   keep no frames of their own between the try and the trap. */
#include "runner/sandbox/guest_try.h"

#include "wasm-rt-impl.h"

int talvick_guest_try(void (*body)(void*), void* data) {
  wasm_rt_trap_t code = (wasm_rt_trap_t)wasm_rt_impl_try();
  if (code != WASM_RT_TRAP_NONE) return (int)code;
  body(data);
  return 0;
}

const char* talvick_guest_trap_text(int code) { return wasm_rt_strerror((wasm_rt_trap_t)code); }

int talvick_guest_trap_is_exhaustion(int code) { return code == WASM_RT_TRAP_EXHAUSTION; }

void talvick_guest_trap(int code) { wasm_rt_trap((wasm_rt_trap_t)code); }
