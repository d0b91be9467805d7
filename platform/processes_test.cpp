#include "platform/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/fake/proc_tree.h"
#include "tests/support/proc_state.h"
#include "tests/support/temp_dir.h"

namespace talvick::platform {
namespace {

TEST(ProcStat, ParsesTheFieldsAroundANameWithBlanksAndParentheses) {
  struct Case {
    std::string text;
    std::optional<std::string> comm;
    std::uint32_t ppid = 0;
    std::uint64_t cpu = 0;
    bool kernel = false;
  };
  const std::string tail = " 0 -1 4194560 1 0 0 0 7 5 0 0 20 0 1 0 4242 100 3 0\n";
  const Case cases[] = {
      {"10 (bash) S 9 10 10" + tail, "bash", 9, 12, false},
      {"11 (a) (b)) R 1 11 11" + tail, "a) (b)", 1, 12, false},
      {"12 (kworker/0:1) I 2 0 0 0 -1 69238880 0 0 0 0 0 0 0 0 20 0 1 0 5 0 0\n", "kworker/0:1", 2,
       0, true},
      {"13 (short) S 1", std::nullopt},
      {"no parenthesis", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_proc_stat(c.text, 4096);
    ASSERT_EQ(got.has_value(), c.comm.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->comm, *c.comm);
    EXPECT_EQ(got->ppid, c.ppid);
    EXPECT_EQ(got->cpu_ticks, c.cpu);
    EXPECT_EQ(got->kernel_thread, c.kernel) << c.text;
  }
  auto bash = parse_proc_stat("10 (bash) S 9 10 10" + tail, 4096);
  EXPECT_EQ(bash->start_ticks, 4242u);
  EXPECT_EQ(bash->rss_bytes, 3u * 4096);
}

TEST(ProcReader, ReadsTheRunningSystem) {
  ProcReader reader;
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto pids = reader.pids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), self), pids.end());
  auto st = reader.stat(self);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ppid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_GT(st->rss_bytes, 0u);
  EXPECT_FALSE(st->kernel_thread);
  auto id = reader.identity(self);
  ASSERT_TRUE(id.exe);
  EXPECT_NE(id.exe->find("talvick_platform_tests"), std::string::npos);
  ASSERT_FALSE(id.args.empty());
  EXPECT_EQ(id.uid, ::getuid());
  EXPECT_TRUE(reader.io(self));
  auto cpu = reader.cpu_times();
  EXPECT_GE(cpu.cores, 1u);
  EXPECT_GT(cpu.total, cpu.idle);
  auto mem = reader.memory();
  EXPECT_GT(mem.total, mem.available);
  auto ifs = reader.interfaces();
  EXPECT_TRUE(std::any_of(ifs.begin(), ifs.end(), [](auto& i) { return i.name == "lo"; }));
}

TEST(ProcReader, ReadsARecordedTree) {
  test::TempDir dir;
  fake::ProcTree tree(dir.path());
  tree.login_defs(2000, 3000);
  tree.put({.pid = 40, .ppid = 1, .comm = "spinner", .utime = 300, .stime = 20,
            .rss_pages = 10, .uid = 2001, .exe = "/opt/spin/spinner", .args = {"spinner", "-x"},
            .read_bytes = 4096, .write_bytes = 8192});
  tree.put({.pid = 41, .ppid = 1, .comm = "other", .uid = 2500});
  tree.put({.pid = 42, .ppid = 1, .comm = "sandboxed", .uid = 2001,
            .exe = "/memfd:sealed-e5c75b46de7f (deleted)"});
  tree.cpu(700, 200, 100, 4);
  tree.meminfo(1000, 250, 100, 40);
  tree.interfaces({{"lo", 5, 5, false}, {"eth0", 100, 200, true}, {"docker0", 7, 8, false}});

  ProcReader reader(dir.path());
  EXPECT_EQ(reader.login_uid_min(), 2000u);
  EXPECT_EQ(reader.login_uid_max(), 3000u);
  auto pids = reader.pids();
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{40, 41, 42}));
  EXPECT_FALSE(reader.identity(42).exe);
  auto st = reader.stat(40);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->comm, "spinner");
  EXPECT_EQ(st->cpu_ticks, 320u);
  auto id = reader.identity(40);
  EXPECT_EQ(id.exe, "/opt/spin/spinner");
  EXPECT_EQ(id.args, (std::vector<std::string>{"spinner", "-x"}));
  EXPECT_EQ(id.uid, 2001u);
  EXPECT_EQ(reader.io(40)->write_bytes, 8192u);
  EXPECT_FALSE(reader.io(41));
  EXPECT_FALSE(reader.identity(41).exe);
  EXPECT_FALSE(reader.stat(99));

  auto cpu = reader.cpu_times();
  EXPECT_EQ(cpu.total, 1000u);
  EXPECT_EQ(cpu.idle, 300u);
  EXPECT_EQ(cpu.cores, 4u);
  auto mem = reader.memory();
  EXPECT_EQ(mem.total, 1000u * 1024);
  EXPECT_EQ(mem.available, 250u * 1024);
  EXPECT_EQ(mem.swap_free, 40u * 1024);
  auto ifs = reader.interfaces();
  ASSERT_EQ(ifs.size(), 3u);
  EXPECT_EQ(ifs[1].name, "eth0");
  EXPECT_EQ(ifs[1].rx_bytes, 100u);
  EXPECT_EQ(ifs[1].tx_bytes, 200u);
  EXPECT_TRUE(ifs[1].has_device);
  EXPECT_FALSE(ifs[2].has_device);
}

}  // namespace
}  // namespace talvick::platform

namespace talvick::platform {
namespace {

// Stat files kept open over the real /proc: a child's file reads while it lives, fails once it
// has ended (and is closed then), and a sweep closes the files that went unread.
TEST(StatFiles, KeptOpenWhileTheProcessLivesAndWithinTheirBudget) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  ProcReader reader;
  StatFiles files(reader);
  const auto me = static_cast<std::uint32_t>(::getpid());
  const auto kid = static_cast<std::uint32_t>(child);
  auto st = files.stat(kid);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ppid, me);
  ASSERT_TRUE(files.stat(me));
  EXPECT_EQ(files.open_files(), 2u);
  EXPECT_EQ(files.stat(kid)->start_ticks, st->start_ticks);  // read again through the kept file
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(files.stat(kid));
  EXPECT_EQ(files.open_files(), 1u);
  files.sweep();
  EXPECT_EQ(files.open_files(), 1u);  // read since the last sweep
  files.sweep();
  EXPECT_EQ(files.open_files(), 0u);

  StatFiles one(reader, 1);
  ASSERT_TRUE(one.stat(me));
  ASSERT_TRUE(one.stat(1));
  EXPECT_EQ(one.open_files(), 1u);
  EXPECT_TRUE(one.stat(1));  // beyond the budget: opened per read
}

TEST(StatFiles, ARecordedTreeIsReadAfreshEachTime) {
  test::TempDir dir;
  fake::ProcTree tree(dir.path());
  tree.put({.pid = 10, .comm = "app"});
  StatFiles files{ProcReader(dir.path())};
  ASSERT_TRUE(files.stat(10));
  EXPECT_EQ(files.open_files(), 0u);
  tree.remove(10);
  EXPECT_FALSE(files.stat(10));
}

}  // namespace
}  // namespace talvick::platform

namespace talvick::platform {
namespace {

// A child that waits on a pipe, and for each byte spins ~0.3 s of CPU and then answers.
struct Spinner {
  pid_t pid = -1;
  int go = -1, done = -1;
  Spinner() {
    int a[2], b[2];
    if (::pipe(a) != 0 || ::pipe(b) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(a[1]);
      ::close(b[0]);
      char c;
      while (::read(a[0], &c, 1) == 1) {
        timespec start{}, now{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
        do ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000 < 300);
        if (::write(b[1], &c, 1) != 1) break;
      }
      ::_exit(0);
    }
    go = a[1];
    done = b[0];
    ::close(a[0]);
    ::close(b[1]);
  }
  void spin() const {
    char c = 'x';
    ASSERT_EQ(::write(go, &c, 1), 1);
    ASSERT_EQ(::read(done, &c, 1), 1);
  }
  ~Spinner() {
    ::close(go);
    ::close(done);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// While an idle one-thread process's schedstat stays the same, its previous stat is given
// again; once it runs, or at the refresh, the file is read afresh.
TEST(StatFiles, AnIdleProcessIsNotReadAgainUntilItRuns) {
  Spinner child;
  ASSERT_GT(child.pid, 0);
  // The new child still runs until it blocks on its pipe; counted from then on. Its state says
  // 'S' as it starts to block, before it is off the CPU and its run time is last added to, so
  // its schedstat is waited on too, until it stays the same.
  const auto schedstat = [&] { return test::proc_file(child.pid, "schedstat"); };
  std::string sched;
  for (int i = 0; i < 500; ++i) {
    if (test::process_state(child.pid) == 'S') {
      if (!sched.empty() && schedstat() == sched) break;
      sched = schedstat();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(test::process_state(child.pid), 'S');
  ASSERT_EQ(schedstat(), sched);
  ProcReader reader;
  const auto kid = static_cast<std::uint32_t>(child.pid);
  const auto me = static_cast<std::uint32_t>(::getpid());
  // A kept process's first fresh read falls at its pid's place in the refresh period, to spread
  // them over the ticks; a period past the child's pid keeps it out of these few passes.
  StatFiles files(reader, 0, kid + 100);
  const auto pass = [&] {
    auto st = files.stat(kid);
    (void)files.stat(me);  // the parent, as a tick reads it
    files.sweep();
    return st;
  };
  auto first = pass();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->threads, 1u);
  (void)pass();
  const auto repeated = files.repeated_reads();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pass()->cpu_ticks, first->cpu_ticks);
  EXPECT_GE(files.repeated_reads(), repeated + 5);

  child.spin();
  const auto before = files.repeated_reads();
  auto after = pass();
  ASSERT_TRUE(after);
  EXPECT_GT(after->cpu_ticks, first->cpu_ticks);
  EXPECT_EQ(files.repeated_reads(), before);  // its schedstat moved for the child only

  // At most `refresh_every` - 1 reads in a row are given again.
  StatFiles often(reader, 0, 3);
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(often.stat(kid));
    ASSERT_TRUE(often.stat(me));
  }
  EXPECT_GT(often.repeated_reads(), 0u);
  EXPECT_LE(often.repeated_reads(), 16u);  // of 24 reads of two processes
}

// A kept one-thread process that starts a thread gives up its schedstat file, so that the budget
// it used serves another process's stat file.
TEST(StatFiles, AProcessThatGainsAThreadGivesUpItsSchedstatFile) {
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(1);
    std::thread([] {
      for (;;) ::pause();
    }).detach();
    if (::write(done[1], &c, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  ::close(go[0]);
  ::close(done[1]);
  ProcReader reader;
  const auto kid = static_cast<std::uint32_t>(child);
  const auto me = static_cast<std::uint32_t>(::getpid());
  StatFiles files(reader, 2);  // the child's stat and schedstat files fill it
  auto st = files.stat(kid);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->threads, 1u);
  char c = 'x';
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  ASSERT_EQ(::read(done[0], &c, 1), 1);
  st = files.stat(kid);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->threads, 2u);
  ASSERT_TRUE(files.stat(me));
  EXPECT_EQ(files.open_files(), 2u);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(go[1]);
  ::close(done[0]);
}

// A child whose parent ended gets a new parent without running itself: the change shows
// within two passes.
TEST(StatFiles, ANewParentShowsThoughTheChildStaysIdle) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t parent = ::fork();
  if (parent == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      for (;;) ::pause();
    }
    const auto g = static_cast<std::int32_t>(grandchild);
    if (::write(report[1], &g, sizeof g) != sizeof g) ::_exit(1);
    for (;;) ::pause();
  }
  std::int32_t g = 0;
  ASSERT_EQ(::read(report[0], &g, sizeof g), static_cast<ssize_t>(sizeof g));
  ::close(report[0]);
  ::close(report[1]);
  const auto grandchild = static_cast<std::uint32_t>(g);
  ProcReader reader;
  StatFiles files(reader, 0, 1000);
  const auto pass = [&] {
    auto st = files.stat(grandchild);  // before its parent, as a listing may order them
    (void)files.stat(static_cast<std::uint32_t>(parent));
    files.sweep();
    return st;
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pass()->ppid, static_cast<std::uint32_t>(parent));
  EXPECT_GT(files.repeated_reads(), 0u);
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  (void)pass();
  EXPECT_EQ(pass()->ppid, static_cast<std::uint32_t>(::getpid()));
  ::kill(static_cast<pid_t>(grandchild), SIGKILL);
  ::waitpid(static_cast<pid_t>(grandchild), nullptr, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace talvick::platform
