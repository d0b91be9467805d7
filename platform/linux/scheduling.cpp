#include "platform/scheduling.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace talvick::platform {
namespace {

// The kernel's struct sched_attr (linux/sched/types.h), first version.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

constexpr std::uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK

}  // namespace

bool prefer_prompt_wakeups(std::chrono::microseconds slice) {
#ifdef SYS_sched_setattr
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, tid);
  if (nice == -1 && errno != 0) return false;
  // Only ordinary threads: a real-time or idle policy someone chose stays.
  if ((sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) != SCHED_OTHER) return false;
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  // Threads and programs this thread starts get the usual slice.
  attr.sched_flags = kResetOnFork;
  attr.sched_nice = nice;
  // For an ordinary thread the runtime is its time slice (the kernel keeps it within 0.1 to
  // 100 ms); no privilege is needed, since a slice gives no more CPU time.
  attr.sched_runtime = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count());
  return syscall(SYS_sched_setattr, 0, &attr, 0U) == 0;
#else
  (void)slice;
  return false;
#endif
}

}  // namespace talvick::platform
