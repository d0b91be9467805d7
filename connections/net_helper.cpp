/*
 * Tells whether the network helper's service is installed and running, from its unit file, its pid
 * file and /proc, and runs the helper program as root to change that service. A run finds the
 * program beside Talvick, checks who may change it and its folder, starts it through pkexec, polls
 * for its end and turns the exit code into a status with a sentence for the user. One process-wide
 * test setup redirects the paths and replaces pkexec with a direct start. It has no lock, so it
 * has to be set before other threads call in here.
 */
#include "connections/net_helper.h"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "core/files.h"
#include "core/paths.h"

extern char** environ;

namespace talvick::connections {

namespace fs = std::filesystem;

namespace {

// pkexec's own exit codes: the user dismissed the prompt, or was not authorised.
constexpr int kPkexecDismissed = 126;
// For a helper that did run, pkexec passes on the helper's own exit code, so the helper's codes
// must keep clear of these two numbers.
constexpr int kPkexecNotAuthorised = 127;

// Keeps no state: each state() call reads the files anew, and run_elevated blocks its caller until
// the run ends or is given up.
class SystemNetHelper final : public NetHelper {
 public:
  HelperServiceState state() override { return helper_service_state(); }
  core::Status run_elevated(std::string_view args) override { return run_helper_elevated(args); }
};

}  // namespace

namespace {
// A static inside a function is built on first use, so callers don't depend on the order in which
// globals are initialised.
std::optional<HelperTestSetup>& test_setup_slot() {
  static std::optional<HelperTestSetup> setup;
  return setup;
}
fs::path under_root(std::string_view path) {
  const auto& setup = test_setup_slot();
  if (!setup) return fs::path(path);
  // relative_path drops the leading slash; joined with an absolute path, the root would be
  // discarded and the live path returned. With root /tmp/t, /run/talvick-nethelper.pid becomes
  // /tmp/t/run/talvick-nethelper.pid.
  return setup->root / fs::path(path).relative_path();
}
}  // namespace

void set_helper_test_setup(HelperTestSetup setup) { test_setup_slot() = std::move(setup); }
void clear_helper_test_setup() { test_setup_slot().reset(); }
// The reference is to the slot itself, so a later set or clear shows through it.
const std::optional<HelperTestSetup>& helper_test_setup() { return test_setup_slot(); }
fs::path helper_unit_file() { return under_root(kHelperUnitFile); }
fs::path helper_pid_file() { return under_root(kHelperPidFile); }
fs::path helper_socket() { return under_root("/run/talvick-nethelper.sock"); }

// The unit file decides first: a helper process that runs without one is still reported as
// NotInstalled. Other is never returned from here.
HelperServiceState helper_service_state(const fs::path& unit_file, const fs::path& pid_file) {
  struct stat st {};
  if (::stat(unit_file.c_str(), &st) != 0) return HelperServiceState::NotInstalled;
  return helper_service_pid(pid_file) ? HelperServiceState::Running : HelperServiceState::Stopped;
}

// Each doubt gives none: the file, the number in it, the process and the process's name must all
// pass.
std::optional<std::uint32_t> helper_service_pid(const fs::path& pid_file) {
  // Only root's file counts: the folder is /run, where nobody else may write.
  struct stat st {};
  if (::stat(pid_file.c_str(), &st) != 0 || st.st_uid != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > 64)
    return std::nullopt;
  std::ifstream in(pid_file);
  std::uint64_t pid = 0;
  // Reading stops at the first character that isn't a digit, so the word after the pid is ignored.
  // Zero is refused because kill would then address the caller's own process group, and the upper
  // bound keeps the cast to pid_t from turning negative.
  if (!(in >> pid) || pid == 0 || pid > 0x7fffffff) return std::nullopt;
  // Signal 0 only tests that the process exists. EPERM means that it does but belongs to another
  // user, the normal answer when an ordinary user asks about root's service.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return std::nullopt;
  // A pid file left by a helper that died names a process id another program may have now.
  std::ifstream comm(fmt::format("/proc/{}/comm", pid));
  std::string name;
  // The kernel cuts this name to 15 characters, so the 17 of "talvick-nethelper" arrive as
  // "talvick-nethelp"; the full name would never match.
  if (!std::getline(comm, name) || !name.starts_with("talvick-nethelp")) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

std::string_view helper_state_word(HelperServiceState state) {
  // There is no default label, so the compiler can point out a state that was added without a
  // word.
  switch (state) {
    case HelperServiceState::NotInstalled: return "notInstalled";
    case HelperServiceState::Stopped: return "stopped";
    case HelperServiceState::Running: return "running";
    case HelperServiceState::Other: break;
  }
  return "other";
}

std::optional<fs::path> find_helper_program(const fs::path& dir) {
  fs::path helper = dir / kHelperProgram;
  struct stat st {};
  // lstat judges a symbolic link as a link, where stat would judge its target.
  if (::lstat(helper.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return std::nullopt;
  return helper;
}

std::optional<fs::path> find_helper_program() {
  if (const auto& setup = test_setup_slot()) {
    if (!find_helper_program(setup->program.parent_path())) return std::nullopt;
    return setup->program;
  }
  auto dir = core::program_dir();
  if (!dir) return std::nullopt;
  return find_helper_program(*dir);
}

namespace {

// A whole-program test already runs as root: the helper runs directly, with the test's root.
core::Status run_test_helper(const HelperTestSetup& setup, std::string_view args) {
  std::vector<std::string> argv_text{setup.program.string()};
  for (std::string_view rest = args; !rest.empty();) {
    auto space = rest.find(' ');
    if (space != 0) argv_text.emplace_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  // The pointers are taken only after the last string was added, because a growing vector may move
  // its strings and leave earlier pointers dangling. The environment below is built in the same
  // order.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back("TALVICK_NETHELPER_ROOT=" + setup.root.string());
  if (setup.count_loopback) env_text.push_back("TALVICK_NETHELPER_LOOPBACK=1");
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env.data()) != 0)
    return core::fail(core::ErrorKind::Unavailable, "couldn't start the helper");
  int status = 0;
  // A signal can interrupt the wait; without the retry the status would be read before the helper
  // had ended.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A helper ended by a signal has no exit code; -1 leads to the general sentence of
  // helper_exit_text.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 0) return {};
  return core::fail(core::ErrorKind::Other, std::string(helper_exit_text(code)));
}

}  // namespace

core::Status run_helper_elevated(std::string_view args) {
  const std::string missing = fmt::format(
      "{} wasn't found next to Talvick. Reinstall Talvick to get it.", kHelperProgram);
  auto found = find_helper_program();
  if (!found) return core::fail(core::ErrorKind::NotFound, missing);
  const fs::path helper = *found;
  // A test run leaves here, before the ownership checks, and waits without a time limit.
  if (const auto& setup = test_setup_slot()) return run_test_helper(*setup, args);
  const fs::path dir = helper.parent_path();
  struct stat st {};
  if (::lstat(helper.c_str(), &st) != 0) return core::fail(core::ErrorKind::NotFound, missing);
  // It runs as root: only a file that only root can change (in a folder only root can change)
  // is run, so that nothing this user runs can put its own program in the helper's place.
  struct stat folder {};
  const auto root_only = [](const struct stat& s) {
    // Mode 0755 passes; 0775 fails because the group may write.
    return s.st_uid == 0 && (s.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  if (!root_only(st) || ::stat(dir.c_str(), &folder) != 0 || !root_only(folder))
    return core::fail(core::ErrorKind::PermissionDenied,
                      fmt::format("{} next to Talvick can be changed by other users than root, so "
                                  "it isn't run as an administrator.",
                                  kHelperProgram));

  std::vector<std::string> argv_text{"pkexec", helper.string()};
  // Runs of spaces give no empty arguments: "a  b" becomes "a" and "b". There is no quoting, so an
  // argument can't contain a space.
  for (std::string_view rest = args; !rest.empty();) {
    auto space = rest.find(' ');
    if (space != 0) argv_text.emplace_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "pkexec", nullptr, nullptr, argv.data(), environ);
  // posix_spawnp returns the error number instead of setting errno, so the text is made from rc.
  if (rc != 0)
    return core::fail(core::ErrorKind::Unavailable,
                      fmt::format("couldn't start the helper: {}", core::errno_text(rc)));

  // waitpid has no time limit of its own, hence the polling every 50 ms. The steady clock isn't
  // moved by changes to the system time. A Timeout says only that the waiting ended; the helper
  // may still finish its change.
  const auto deadline = std::chrono::steady_clock::now() + kHelperTimeLimit;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // 0 means that the child still runs, and an interrupted call is tried again in the next round.
    if (done < 0 && errno != EINTR)
      return core::fail(core::ErrorKind::Other, "couldn't read the helper's result");
    if (std::chrono::steady_clock::now() >= deadline)
      return core::fail(core::ErrorKind::Timeout, "the helper didn't finish in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!WIFEXITED(status))
    return core::fail(core::ErrorKind::Other, "couldn't read the helper's result");
  const int code = WEXITSTATUS(status);
  if (code == 0) return {};
  return core::fail(code == kPkexecDismissed || code == kPkexecNotAuthorised
                        ? core::ErrorKind::PermissionDenied
                        : core::ErrorKind::Other,
                    std::string(helper_exit_text(code)));
}

std::string_view helper_exit_text(int code) {
  switch (code) {
    case 0: return {};
    case kPkexecDismissed:
    case kPkexecNotAuthorised: return "The administrator prompt was declined, so nothing changed.";
    case 2: return "The helper needs administrator rights";
    case 3: return "Couldn't copy the helper into its system folder";
    case 4: return "Couldn't register the system service";
    case 5: return "The service was installed but didn't start";
    default: return "The helper reported an unexpected error";
  }
}

std::unique_ptr<NetHelper> system_net_helper() { return std::make_unique<SystemNetHelper>(); }

}  // namespace talvick::connections
