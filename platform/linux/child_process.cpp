#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "core/thread.h"

extern char** environ;

namespace talvick::platform {

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

namespace {

std::string errno_text(int err) {
  char buf[256];
  return ::strerror_r(err, buf, sizeof buf);  // the GNU form: a pointer to the text
}

// What the child does between fork and exec: only async-signal-safe calls.
[[noreturn]] void run_child(pid_t parent, int in_r, int out_w, int err_w, int report_w,
                            const char* program, char* const* argv, char* const* envp,
                            const char* cwd) {
  auto fail = [&](int err) {
    ssize_t ignored = ::write(report_w, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  };
  // The kernel kills the child when the thread that forked it ends, the application included.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
  if (::setpgid(0, 0) != 0) fail(errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
  // Lift the pipe ends clear of 0..3 first, so the moves below never overwrite one of them.
  int high[4] = {::fcntl(in_r, F_DUPFD_CLOEXEC, 10), ::fcntl(out_w, F_DUPFD_CLOEXEC, 10),
                 ::fcntl(err_w, F_DUPFD_CLOEXEC, 10), ::fcntl(report_w, F_DUPFD_CLOEXEC, 10)};
  for (int fd : high)
    if (fd < 0) fail(errno);
  report_w = high[3];
  if (::dup2(high[0], 0) < 0 || ::dup2(high[1], 1) < 0 || ::dup2(high[2], 2) < 0) fail(errno);
  if (::dup3(report_w, 3, O_CLOEXEC) < 0) fail(errno);
  report_w = 3;
  // Nothing else of ours reaches the program.
  if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);
  }
  if (cwd && ::chdir(cwd) != 0) fail(errno);
  ::execve(program, argv, envp);
  fail(errno);
  ::_exit(127);
}

class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, OwnedFd in, OwnedFd out, OwnedFd err)
      : pid_(pid), in_(std::move(in)), out_(std::move(out)), err_(std::move(err)) {}
  ~LinuxChild() override { close(kChildGrace); }

  int pid() const override { return pid_; }
  OwnedFd take_stdin() override { return std::move(in_); }
  OwnedFd take_stdout() override { return std::move(out_); }
  OwnedFd take_stderr() override { return std::move(err_); }

  void terminate() override {
    if (!status_) ::kill(-pid_, SIGTERM);
  }

  std::optional<int> try_wait() override {
    if (status_) return status_;
    // Peek without reaping: the zombie keeps the group's id reserved until close() kills
    // whatever else is left in the group.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      return std::nullopt;
    if (info.si_pid != pid_) return std::nullopt;
    exited_ = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
    return exited_;
  }

  void close(std::chrono::milliseconds grace) override {
    if (status_) return;
    in_.reset();
    bool ended = try_wait().has_value();
    if (!ended) {
      ::kill(-pid_, SIGTERM);
      const auto until = std::chrono::steady_clock::now() + grace;
      while (!(ended = try_wait().has_value()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Whatever the program left in its group goes too; the unreaped leader still holds the id.
    ::kill(-pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = exited_ ? *exited_ : st;
    out_.reset();
    err_.reset();
  }

 private:
  pid_t pid_;
  OwnedFd in_, out_, err_;
  std::optional<int> exited_;
  std::optional<int> status_;
};

}  // namespace

namespace {

core::Result<std::unique_ptr<ChildProcess>> fork_child(const ChildLaunch& launch);

// PR_SET_PDEATHSIG fires when the *thread* that forked the child ends, not the process: a child
// started from a short-lived thread would be killed with it. Every fork therefore happens on one
// thread that lives as long as the process.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // never destroyed: its thread runs to the end
    return *s;
  }

  core::Result<std::unique_ptr<ChildProcess>> run(const ChildLaunch& launch) {
    std::packaged_task<core::Result<std::unique_ptr<ChildProcess>>()> task(
        [&launch] { return fork_child(launch); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      if (!thread_ok_) return fork_child(launch);
      jobs_.push_back(std::move(task));
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    thread_ok_ = core::spawn_detached_thread("child-spawner", [this] { loop(); }, 0);
  }

  void loop() {
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<core::Result<std::unique_ptr<ChildProcess>>()>> jobs_;
  bool thread_ok_ = false;
};

}  // namespace

core::Result<std::unique_ptr<ChildProcess>> start_child(const ChildLaunch& launch) {
  return Spawner::instance().run(launch);
}

namespace {

core::Result<std::unique_ptr<ChildProcess>> fork_child(const ChildLaunch& launch) {
  // Everything the child needs is built before the fork.
  std::vector<std::string> argv_s;
  argv_s.push_back(launch.program);
  argv_s.insert(argv_s.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = launch.env;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string cwd = launch.cwd.string();

  int in[2], out[2], err[2], report[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return core::fail(core::ErrorKind::Io, errno_text(errno));
  OwnedFd in_r(in[0]), in_w(in[1]);
  if (::pipe2(out, O_CLOEXEC) != 0) return core::fail(core::ErrorKind::Io, errno_text(errno));
  OwnedFd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) return core::fail(core::ErrorKind::Io, errno_text(errno));
  OwnedFd err_r(err[0]), err_w(err[1]);
  if (::pipe2(report, O_CLOEXEC) != 0) return core::fail(core::ErrorKind::Io, errno_text(errno));
  OwnedFd report_r(report[0]), report_w(report[1]);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return core::fail(core::ErrorKind::Io, errno_text(errno));
  if (pid == 0)
    run_child(parent, in_r.get(), out_w.get(), err_w.get(), report_w.get(), argv[0], argv.data(),
              envp.data(), cwd.empty() ? nullptr : cwd.c_str());
  // Also here, so that a kill of the group right after the start reaches the child.
  ::setpgid(pid, pid);
  in_r.reset();
  out_w.reset();
  err_w.reset();
  report_w.reset();

  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report_r.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return core::fail(core::ErrorKind::Io, errno_text(child_errno));
  }
  return std::unique_ptr<ChildProcess>(
      std::make_unique<LinuxChild>(pid, std::move(in_w), std::move(out_r), std::move(err_r)));
}

}  // namespace

}  // namespace talvick::platform
