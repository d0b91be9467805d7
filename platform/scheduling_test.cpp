/*
 * Calls prefer_prompt_wakeups on threads with different nice values and policies and asks the
 * kernel afterwards what changed. Answer, nice value and policy are compared in each case; the
 * slice only where shown_slice_ns can read it, so elsewhere the test rests on the other checks.
 */
#include "platform/scheduling.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace talvick::platform {
namespace {

// On Linux the nice value belongs to a thread, and PRIO_PROCESS accepts a kernel thread id;
// getpid() would name the main thread instead.
id_t this_thread_id() { return static_cast<id_t>(syscall(SYS_gettid)); }

// The calling thread's time slice in nanoseconds, where the kernel shows it and has custom
// slices (Linux 6.12 on).
std::optional<long long> shown_slice_ns() {
  utsname name{};
  int major = 0, minor = 0;
  if (uname(&name) != 0 || std::sscanf(name.release, "%d.%d", &major, &minor) != 2) return {};
  if (major < 6 || (major == 6 && minor < 12)) return {};
  std::ifstream in("/proc/thread-self/sched");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("se.slice")) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) return {};
    return std::stoll(line.substr(colon + 1));
  }
  return {};
}

TEST(Scheduling, PromptWakeupsKeepNiceAndPolicy) {
  struct Case {
    const char* name;
    int nice;
    int policy;
    bool applies;
  };
  const Case cases[] = {
      {"ordinary thread", 0, SCHED_OTHER, true},
      {"nicer thread keeps its nice value", 5, SCHED_OTHER, true},
      {"idle-policy thread is left alone", 0, SCHED_IDLE, false},
  };
  for (const Case& c : cases) {
    // Each case gets a new thread, so that its nice value, policy and slice can't carry over into
    // the next. The join keeps `c` valid while the thread uses it.
    std::thread([&] {
      if (c.nice != 0) ASSERT_EQ(setpriority(PRIO_PROCESS, this_thread_id(), c.nice), 0);
      if (c.policy != SCHED_OTHER) {
        sched_param param{};
        ASSERT_EQ(sched_setscheduler(0, c.policy, &param), 0);
      }
      EXPECT_EQ(prefer_prompt_wakeups(std::chrono::microseconds(200)), c.applies) << c.name;
      EXPECT_EQ(getpriority(PRIO_PROCESS, this_thread_id()), c.nice) << c.name;
      // sched_getscheduler reports the reset-on-fork flag in the same number as the policy, so it
      // is masked off before comparing.
      EXPECT_EQ(sched_getscheduler(0) & ~SCHED_RESET_ON_FORK, c.policy) << c.name;
      if (c.applies) {
        if (auto slice = shown_slice_ns()) EXPECT_EQ(*slice, 200'000) << c.name;
        // A thread started from here has the usual slice again.
        std::optional<long long> started_slice;
        std::thread([&] { started_slice = shown_slice_ns(); }).join();
        if (started_slice) EXPECT_NE(*started_slice, 200'000) << c.name;
        EXPECT_TRUE(prefer_prompt_wakeups(std::chrono::microseconds(200))) << "again: " << c.name;
      }
    }).join();
  }
}

}  // namespace
}  // namespace talvick::platform
