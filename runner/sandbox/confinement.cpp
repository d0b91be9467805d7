#include "runner/sandbox/confinement.h"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

namespace talvick::runner::sandbox {
namespace {

// What enter_confinement found, for the checks that the kernel can't answer afterwards.
enum class Namespaces { Entered, NotAllowed, Missing };
Namespaces g_namespaces = Namespaces::Missing;
int g_landlock_abi = 0;      // 0: the kernel has no Landlock
bool g_landlock_up = false;
bool g_landlock_probe_refused = false;

constexpr int kLandlockCreateRuleset = 444;
constexpr int kLandlockRestrictSelf = 446;

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

int landlock_abi() {
  const long abi = ::syscall(kLandlockCreateRuleset, nullptr, 0, 1U /* VERSION */);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

// A ruleset that handles every file access the kernel knows, and (where it can) TCP and the
// scopes, with no rule allowing any: nothing on disk can be opened, made or removed.
bool restrict_with_landlock(int abi) {
  RulesetAttr attr{};
  attr.handled_access_fs = (1ULL << 13) - 1;
  if (abi >= 2) attr.handled_access_fs |= 1ULL << 13;  // refer
  if (abi >= 3) attr.handled_access_fs |= 1ULL << 14;  // truncate
  if (abi >= 5) attr.handled_access_fs |= 1ULL << 15;  // ioctl on devices
  std::size_t size = 8;
  if (abi >= 4) {
    attr.handled_access_net = 1 | 2;  // bind and connect over TCP
    size = 16;
  }
  if (abi >= 6) {
    attr.scoped = 1 | 2;  // abstract Unix sockets and signals outside the domain
    size = 24;
  }
  const long fd = ::syscall(kLandlockCreateRuleset, &attr, size, 0U);
  if (fd < 0) return false;
  const bool ok = ::syscall(kLandlockRestrictSelf, static_cast<int>(fd), 0U) == 0;
  ::close(static_cast<int>(fd));
  return ok;
}

// The system calls the runner makes once it serves: its pipes, memory, time, randomness, its
// ticker's futex, and the two queries of its own self-check. Everything else fails with EPERM.
bool install_seccomp() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (!ctx) return false;
  bool ok = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1) == 0;
  // No new privileges is a wall of its own, checked on its own: the filter doesn't set it.
  ok = ok && seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0) == 0;
  const auto allow = [&](int nr) { ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0) == 0; };
  for (int nr : {SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(close), SCMP_SYS(exit), SCMP_SYS(exit_group),
                 SCMP_SYS(futex), SCMP_SYS(clock_gettime), SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep),
                 SCMP_SYS(gettimeofday), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise),
                 SCMP_SYS(getrandom), SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigprocmask), SCMP_SYS(sched_yield),
                 SCMP_SYS(restart_syscall), SCMP_SYS(rseq), SCMP_SYS(set_robust_list), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(tgkill)})
    allow(nr);
  // Memory, but never executable: nothing is compiled at run time.
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1,
                              SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0;
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1,
                              SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0;
  // The self-check's own queries.
  for (int option : {PR_GET_SECCOMP, PR_GET_NO_NEW_PRIVS})
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, option)) == 0;
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2, SCMP_A0(SCMP_CMP_EQ, 0),
                              SCMP_A2(SCMP_CMP_EQ, 0)) == 0;
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), 1, SCMP_A1(SCMP_CMP_EQ, F_GETFD)) == 0;
  // glibc falls back from clone3 on ENOSYS; the fallback is refused like every other start.
  ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
  ok = ok && seccomp_load(ctx) == 0;
  seccomp_release(ctx);
  return ok;
}

void set_limit(int resource, rlim_t value) {
  struct rlimit limit{value, value};
  ::setrlimit(resource, &limit);
}

bool skipping(std::optional<Wall> skip, Wall wall) { return skip && *skip == wall; }

}  // namespace

std::optional<Wall> wall_named(std::string_view name) {
  if (name == "descriptors") return Wall::Descriptors;
  if (name == "limits") return Wall::Limits;
  if (name == "no-new-privs") return Wall::NoNewPrivs;
  if (name == "namespaces") return Wall::Namespaces;
  if (name == "landlock") return Wall::Landlock;
  if (name == "seccomp") return Wall::Seccomp;
  return std::nullopt;
}

void enter_confinement(std::optional<Wall> skip, const std::function<void()>& before_seccomp) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (!skipping(skip, Wall::Descriptors)) ::syscall(SYS_close_range, 3U, ~0U, 0U);
  else (void)::dup(0);  // the test build: a descriptor the start left open
  if (!skipping(skip, Wall::Limits)) {
    set_limit(RLIMIT_CORE, 0);
    set_limit(RLIMIT_NOFILE, kDescriptorLimit);
    set_limit(RLIMIT_AS, kAddressSpaceLimit);
  }
  if (!skipping(skip, Wall::Namespaces)) {
    // A user namespace first lets an unprivileged process take the others; root takes them as
    // they are. A kernel that allows neither leaves them out. No pid namespace: a process that
    // leaves its own can start no more threads, and this one starts no processes at all.
    const int others = CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS;
    if (::unshare(CLONE_NEWUSER | others) == 0 || ::unshare(others) == 0) g_namespaces = Namespaces::Entered;
    else if (errno == EPERM || errno == EINVAL || errno == ENOSPC || errno == EUSERS) g_namespaces = Namespaces::NotAllowed;
  }
  if (!skipping(skip, Wall::NoNewPrivs)) ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  g_landlock_abi = landlock_abi();
  if (!skipping(skip, Wall::Landlock) && g_landlock_abi > 0) g_landlock_up = restrict_with_landlock(g_landlock_abi);
  if (g_landlock_abi > 0) {
    // Checked now, while the file system calls themselves still work.
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    g_landlock_probe_refused = fd < 0 && errno == EACCES;
    if (fd >= 0) ::close(fd);
  }
  if (before_seccomp) before_seccomp();
  if (!skipping(skip, Wall::Seccomp)) install_seccomp();
}

std::optional<std::string> confinement_problem() {
  for (int fd = 3; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) return "started with descriptors beyond its two pipes";
  struct rlimit as{}, core{}, files{};
  if (::prlimit(0, RLIMIT_AS, nullptr, &as) != 0 || ::prlimit(0, RLIMIT_CORE, nullptr, &core) != 0 ||
      ::prlimit(0, RLIMIT_NOFILE, nullptr, &files) != 0 || as.rlim_max > kAddressSpaceLimit ||
      core.rlim_max != 0 || files.rlim_max > kDescriptorLimit)
    return "not started with its limits (a memory cap, no core files, few descriptors)";
  if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return "started without its process mitigations";
  if (::prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != 2) return "started without its process mitigations";
  if (g_namespaces == Namespaces::Missing) return "not started in its own namespaces";
  if (g_landlock_abi > 0 && (!g_landlock_up || !g_landlock_probe_refused)) return "its files aren't walled off (Landlock)";
  // The walls from inside: each of these must be refused.
  const int fd = ::open("/etc/passwd", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return "it can open files";
  }
  const int probe = ::open("talvick-runner-check", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (probe >= 0) {
    ::close(probe);
    ::unlink("talvick-runner-check");
    return "it can write files";
  }
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock >= 0) {
    ::close(sock);
    return "it can open sockets";
  }
  const int local = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (local >= 0) {
    ::close(local);
    return "it can open sockets";
  }
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child > 0) {
    ::waitpid(child, nullptr, 0);
    return "it can start processes";
  }
  return std::nullopt;
}

}  // namespace talvick::runner::sandbox
