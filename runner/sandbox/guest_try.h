/* Calls into the translated guest with its traps caught (C, so that no C++ frame is jumped over). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Runs body(data); 0 when it returned, else the trap code (wasm_rt_trap_t). */
int talvick_guest_try(void (*body)(void*), void* data);
const char* talvick_guest_trap_text(int code);
int talvick_guest_trap_is_exhaustion(int code);
/* Ends the guest's call from inside a host function, as a trap with this code. */
void talvick_guest_trap(int code);

#ifdef __cplusplus
}
#endif
