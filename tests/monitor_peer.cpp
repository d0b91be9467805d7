// A program for the activity sampler's tests, copied under a name of the test's choosing:
//   spin            keeps one core busy
//   write <file>    writes to the file (on a disk-backed folder) and syncs it, over and over
//   tree            starts a child that starts a grandchild, all sleeping
//   sleep [args…]   sleeps (its arguments only show on its command line)
// With "detach" before the mode it leaves its parent first (so it belongs to no app of the test's
// own) and prints "pid {pid}" after "ready".
// It prints "ready" once running and ends when killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  bool detach = argc > 1 && std::strcmp(argv[1], "detach") == 0;
  if (detach) {
    --argc;
    ++argv;
    if (fork() != 0) return 0;
    ::setsid();
  }
  const std::string mode = argc > 1 ? argv[1] : "sleep";
  if (mode == "tree") {
    // Each generation ends with the one that started it.
    pid_t child = fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      pid_t grandchild = fork();
      if (grandchild == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) pause();
      }
      for (;;) pause();
    }
  }
  std::printf("ready\n");
  if (detach) std::printf("pid %d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  if (mode == "spin") {
    volatile unsigned long x = 0;
    for (;;) ++x;
  }
  if (mode == "write" && argc > 2) {
    std::vector<char> block(256 * 1024, 'x');
    for (;;) {
      int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return 1;
      for (int i = 0; i < 4; ++i)
        if (::write(fd, block.data(), block.size()) < 0) return 1;
      ::fdatasync(fd);
      ::close(fd);
      ::usleep(50'000);
    }
  }
  for (;;) pause();
}
