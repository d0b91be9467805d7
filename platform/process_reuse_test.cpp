// A pid handed to another process between the moment a process was chosen and the moment it is
// ended must not be signalled. The reuse is real: inside a pid namespace of its own the test
// sets the namespace's last pid, so the next process gets exactly the pid of the one that ended.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/processes.h"

namespace talvick::platform {
namespace {

pid_t start_sleep() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "300", nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 400; ++i) {
    auto key = read_process_key(static_cast<std::uint32_t>(pid));
    if (key && key->name == "sleep") break;
    ::usleep(5000);
  }
  return pid;
}

bool alive_after_a_while(pid_t pid) {
  ::usleep(200'000);
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Runs as pid 1 of a new pid namespace with its own /proc. Exit codes name the failed step.
int reuse_scenario() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const pid_t first = start_sleep();
    auto key = read_process_key(static_cast<std::uint32_t>(first));
    if (!key || !key->start_ticks || key->exe != "/usr/bin/sleep" && key->exe != "/bin/sleep") return 10;
    // Ended through the checked path itself, then reaped: its pid is free again.
    if (!end_process_checked(*key, EndSignal::Kill)) return 11;
    ::waitpid(first, nullptr, 0);
    ::usleep(50'000);  // a later start time than the first one's, in clock ticks
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << (first - 1);
      if (!last.flush()) return 12;
    }
    const pid_t second = start_sleep();
    if (second != first) {  // another fork took the pid; try again
      ::kill(second, SIGKILL);
      ::waitpid(second, nullptr, 0);
      continue;
    }
    // The same program under the same pid, started later: not the process the key names.
    if (!end_process_checked(*key, EndSignal::Kill)) return 13;
    if (!alive_after_a_while(second)) return 14;
    // Another program file under the same start time isn't it either.
    auto now = read_process_key(static_cast<std::uint32_t>(second));
    if (!now) return 15;
    ProcessKey other = *now;
    other.exe = "/usr/bin/other";
    if (!end_process_checked(other, EndSignal::Kill)) return 16;
    if (!alive_after_a_while(second)) return 17;
    // Its own key ends it.
    if (!end_process_checked(*now, EndSignal::Kill)) return 18;
    ::waitpid(second, nullptr, 0);
    return 0;
  }
  return 19;
}

TEST(EndProcessChecked, APidReusedByAnotherProcessIsNotEnded) {
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(77);
    const pid_t init = ::fork();
    if (init == 0) {
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(78);
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        ::_exit(79);
      ::_exit(reuse_scenario());
    }
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  if (code == 77 || code == 78 || code == 79)
    GTEST_SKIP() << "no pid and mount namespace for this user (step " << code << ")";
  EXPECT_EQ(code, 0) << "failed at step " << code;
}

}  // namespace
}  // namespace talvick::platform
