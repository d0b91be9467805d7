// How the operating system schedules the calling thread.
#pragma once

#include <chrono>

namespace talvick::platform {

// Asks that the calling thread get a CPU soon after it is woken, for threads that sleep most of
// the time and are waited for when they wake (a run's thread, the run-history writer): the
// thread's time slice becomes `slice`, which lets its wake-ups go ahead of busier threads without
// giving it a larger share of the CPU. Its nice value is kept; threads and programs it starts
// afterwards get the usual slice. False when the system refuses (a thread with a real-time or
// idle policy is left as it is); before Linux 6.12 the system accepts and ignores the slice.
bool prefer_prompt_wakeups(std::chrono::microseconds slice = std::chrono::microseconds(100));

}  // namespace talvick::platform
