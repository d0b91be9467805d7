/*
 * Starts real programs through start_child and judges each child by what it prints on its pipes,
 * by its wait status and by whether its pid still exists. Output is read to its end, or only to
 * the first newline where the writer stays alive. Pids are noted before close, so that a test can
 * check afterwards that nothing is left under them. The last test runs a helper program whose path
 * the build must define as TALVICK_CHILD_PARENT_PEER.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace talvick::platform {
namespace {

// All of a descriptor's bytes up to its end (a guard of 20 s against a broken test).
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 20 s start anew with each chunk. A hang-up wakes poll as well, and read then returns 0,
    // which ends the loop.
    if (::poll(&p, 1, 20'000) <= 0) break;
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::unique_ptr<ChildProcess> start_sh(const std::string& script,
                                       std::vector<std::string> env = {}) {
  auto c = start_child({.program = "/bin/sh", .args = {"-c", script}, .env = std::move(env)});
  // EXPECT rather than ASSERT, which can't be used in a function that returns a value; callers
  // check for null themselves.
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return c ? std::move(*c) : nullptr;
}

// Signal 0 only tests for the pid. A refusal such as EPERM still means that it exists, and so does
// a zombie, so false means ended and reaped.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(ChildProcess, PassesArgumentsExactlyWithoutAShell) {
  // Each argument arrives as one, unchanged: no word splitting, globbing or variables.
  auto c = start_child({.program = "/usr/bin/printf",
                        .args = {"[%s]\n", "a b", "*", "$HOME", "", "'q\"", "x;y"}});
  ASSERT_TRUE(c) << c.error().message;
  auto out = (*c)->take_stdout();
  // printf repeats its format for each argument left, so the six after the format give six lines,
  // the empty one as [].
  EXPECT_EQ(read_all(out.get()), "[a b]\n[*]\n[$HOME]\n[]\n['q\"]\n[x;y]\n");
}

TEST(ChildProcess, GetsExactlyTheEnvironmentGiven) {
  auto c = start_child({.program = "/usr/bin/env", .env = {"ONE=1", "TWO=two words"}});
  ASSERT_TRUE(c) << c.error().message;
  auto out = (*c)->take_stdout();
  EXPECT_EQ(read_all(out.get()), "ONE=1\nTWO=two words\n");
}

TEST(ChildProcess, PipesCarryStdinStdoutAndStderrApart) {
  auto c = start_sh("read line; echo \"out:$line\"; echo \"err:$line\" >&2");
  ASSERT_TRUE(c);
  auto in = c->take_stdin();
  auto out = c->take_stdout();
  auto err = c->take_stderr();
  ASSERT_EQ(::write(in.get(), "hello\n", 6), 6);
  in.reset();
  EXPECT_EQ(read_all(out.get()), "out:hello\n");
  EXPECT_EQ(read_all(err.get()), "err:hello\n");
  EXPECT_FALSE(c->take_stdout().valid());  // handed over once
}

TEST(ChildProcess, HoldsNoOtherDescriptorOfOurs) {
  // A descriptor the parent left inheritable still doesn't reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // dup2 leaves close-on-exec off on the copy, so 77 would pass through exec if nothing closed it
  // in the child.
  ASSERT_EQ(::dup2(leaked, 77), 77);
  auto c = start_child({.program = "/bin/ls", .args = {"/proc/self/fd"}});
  ASSERT_TRUE(c);
  auto out = (*c)->take_stdout();
  // 0, 1, 2 and the folder ls itself opened to list.
  EXPECT_EQ(read_all(out.get()), "0\n1\n2\n3\n");
  ::close(77);
  ::close(leaked);
}

TEST(ChildProcess, RunsInItsOwnProcessGroupAndFolder) {
  test::TempDir dir;
  auto c = start_child({.program = "/bin/sh",
                        .args = {"-c", "cut -d' ' -f5 /proc/$$/stat; pwd"},
                        .env = {"PATH=/usr/bin:/bin"},
                        .cwd = dir.path()});
  ASSERT_TRUE(c);
  auto out = (*c)->take_stdout();
  auto text = read_all(out.get());
  // Field 5 of stat is the process group, which equals the pid of the group's leader; pwd prints
  // the resolved path, hence canonical.
  EXPECT_EQ(text, std::to_string((*c)->pid()) + "\n" +
                      std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_NE(::getpgid((*c)->pid()), ::getpgrp());
}

TEST(ChildProcess, StartFailuresGiveTheSystemsText) {
  struct Case {
    ChildLaunch launch;
    std::string text;
  };
  test::TempDir dir;
  const auto plain = dir.path() / "plain.txt";
  { std::ofstream(plain) << "not a program\n"; }
  // No execute bit at all, so exec refuses the file even to root.
  std::filesystem::permissions(plain, std::filesystem::perms::owner_read |
                                          std::filesystem::perms::owner_write);
  const Case cases[] = {
      {{.program = "/nonexistent/program"}, "No such file or directory"},
      {{.program = plain.string()}, "Permission denied"},
      {{.program = "/bin/true", .cwd = dir.path() / "missing"}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = start_child(c.launch);
    ASSERT_FALSE(r) << c.launch.program;
    EXPECT_EQ(r.error().message, c.text) << c.launch.program;
  }
}

TEST(ChildProcess, CloseEndsAProgramThatIgnoresSigtermAndItsGroup) {
  // The shell ignores SIGTERM and starts a second member of its group, which must go as well.
  auto c = start_sh("trap '' TERM; sleep 1000 & echo $!; wait");
  ASSERT_TRUE(c);
  auto out = c->take_stdout();
  // Read byte by byte up to the newline: the shell and sleep both hold the pipe open, so its end
  // wouldn't come while they run.
  std::string line;
  char ch;
  while (::read(out.get(), &ch, 1) == 1 && ch != '\n') line += ch;
  const pid_t sleeper = std::stoi(line);
  const pid_t pid = c->pid();
  // An ignored SIGTERM stays ignored in the sleep that the shell starts, so both outlast the 200
  // ms and it takes SIGKILL to end them.
  c->close(std::chrono::milliseconds(200));
  ASSERT_TRUE(c->try_wait());
  EXPECT_TRUE(WIFSIGNALED(*c->try_wait()));
  EXPECT_EQ(WTERMSIG(*c->try_wait()), SIGKILL);
  // Reaped: no zombie under that pid.
  EXPECT_FALSE(process_exists(pid));
  // sleep isn't our child: whoever adopts it reaps it a little later, hence the wait.
  EXPECT_TRUE(test::eventually([&] { return !process_exists(sleeper); }));
}

TEST(ChildProcess, CloseReapsAChildThatEndsOnSigterm) {
  auto c = start_child({.program = "/bin/sleep", .args = {"1000"}});
  ASSERT_TRUE(c);
  const pid_t pid = (*c)->pid();
  EXPECT_FALSE((*c)->try_wait());
  (*c)->close(kChildGrace);
  ASSERT_TRUE((*c)->try_wait());
  EXPECT_EQ(WTERMSIG(*(*c)->try_wait()), SIGTERM);
  EXPECT_FALSE(process_exists(pid));
  (*c)->close(kChildGrace);  // again: nothing happens
}

TEST(ChildProcess, TryWaitReportsTheExitCode) {
  auto c = start_sh("exit 7");
  ASSERT_TRUE(c);
  ASSERT_TRUE(test::eventually([&] { return c->try_wait().has_value(); }));
  EXPECT_TRUE(WIFEXITED(*c->try_wait()));
  EXPECT_EQ(WEXITSTATUS(*c->try_wait()), 7);
}

TEST(ChildProcess, OutlivesTheThreadThatStartedIt) {
  // The kernel's parent-death signal follows the forking thread; a child started from a thread
  // that then ends must keep running.
  std::unique_ptr<ChildProcess> child;
  std::thread([&] {
    auto c = start_child({.program = "/bin/sleep", .args = {"1000"}});
    if (c) child = std::move(*c);
  }).join();
  ASSERT_TRUE(child);
  // Gives a parent-death signal time to arrive; asked at once, try_wait could miss the death.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(child->try_wait()) << "the child died with the thread that started it";
  child->close(kChildGrace);
}

TEST(ChildProcess, AKilledParentLeavesNoChild) {
  // We adopt the orphan (as a subreaper) so that we can see how it ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto parent = start_child({.program = TALVICK_CHILD_PARENT_PEER});
  ASSERT_TRUE(parent) << parent.error().message;
  auto out = (*parent)->take_stdout();
  std::string line;
  char ch;
  while (::read(out.get(), &ch, 1) == 1 && ch != '\n') line += ch;
  const pid_t grandchild = std::stoi(line);
  ASSERT_TRUE(process_exists(grandchild));
  ASSERT_EQ(::kill((*parent)->pid(), SIGKILL), 0);
  int status = 0;
  ASSERT_TRUE(test::eventually([&] {
    // Until the parent's death hands us the grandchild, waitpid fails with ECHILD, and it gives 0
    // while the grandchild still runs; both mean try again.
    return ::waitpid(grandchild, &status, WNOHANG) == grandchild;
  }));
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  (*parent)->close(kChildGrace);
}

}  // namespace
}  // namespace talvick::platform
