#include "netsvc/service.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "netsvc/capture.h"
#include "netsvc/server.h"
#include "netsvc/trace.h"

extern char** environ;

namespace talvick::netsvc {

namespace fs = std::filesystem;

namespace {

constexpr int kDone = 0, kWrongUse = 1, kNeedsRoot = 2, kCopyFailed = 3, kRegisterFailed = 4,
              kNotStarted = 5;
constexpr auto kPollPeriod = std::chrono::milliseconds(200);
constexpr auto kStopWait = std::chrono::seconds(10);

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop.store(true); }

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void say(std::string_view text) { std::cerr << text << '\n'; }

// The argument after the first "--<name>"; empty without one.
std::string option(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return {};
}
bool flag(const std::vector<std::string>& args, std::string_view name) {
  for (const auto& a : args)
    if (a == name) return true;
  return false;
}

// Runs a system tool and waits; its exit code, or -1 when it couldn't run.
int run_tool(std::vector<std::string> argv) {
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const int rc = ::posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// systemd is the service manager only when it runs as PID 1 and the files are the live system's.
bool systemd_manages(const Paths& p) {
  return p.root == "/" && fs::exists("/run/systemd/system");
}

bool write_file(const fs::path& path, std::string_view text, mode_t mode) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path tmp = path.string() + ".new";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::string unit_text(const Paths& p) {
  return fmt::format(
      "[Unit]\n"
      "Description=Talvick per-app network helper\n"
      "Documentation=Gives Talvick per-app network usage and connections. Reads network events "
      "only; never sends data anywhere.\n"
      "After=network.target\n\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} run\n"
      "Restart=on-failure\n\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      p.program.string());
}

bool write_allowed_users(const fs::path& file, const std::vector<std::uint32_t>& users) {
  std::string text;
  for (auto u : users) text += fmt::format("{}\n", u);
  return write_file(file, text, 0644);
}

std::optional<std::string> user_name(std::uint32_t uid) {
  if (const passwd* pw = ::getpwuid(uid)) return std::string(pw->pw_name);
  return std::nullopt;
}

bool group_exists() { return ::getgrnam(std::string(kGroup).c_str()) != nullptr; }

// Starts the service: systemd's unit on a desktop; elsewhere (a container, a test root) the same
// `run` command, detached, as systemd would run it.
bool start_service(const Paths& p) {
  if (systemd_manages(p)) {
    run_tool({"systemctl", "daemon-reload"});
    return run_tool({"systemctl", "enable", "--now", "talvick-nethelper.service"}) == 0;
  }
  std::string program = p.program.string(), command = "run", loopback = "--loopback";
  const char* count = std::getenv("TALVICK_NETHELPER_LOOPBACK");
  const bool with_loopback = p.root != "/" && count && std::string_view(count) == "1";
  char* argv[] = {program.data(), command.data(), with_loopback ? loopback.data() : nullptr,
                  nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    if (auto r = running_service(p); r && r->pid == static_cast<std::uint32_t>(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Stops the running service and waits up to ten seconds for it to end.
void stop_service(const Paths& p) {
  if (systemd_manages(p)) {
    run_tool({"systemctl", "stop", "talvick-nethelper.service"});
    return;
  }
  auto r = running_service(p);
  if (!r) return;
  ::kill(static_cast<pid_t>(r->pid), SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  while (process_alive(r->pid) && std::chrono::steady_clock::now() < deadline) {
    // Our own child (started by an install in this process) is reaped here.
    ::waitpid(static_cast<pid_t>(r->pid), nullptr, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int full_uninstall(const Paths& p) {
  stop_service(p);
  if (systemd_manages(p)) run_tool({"systemctl", "disable", "talvick-nethelper.service"});
  std::error_code ec;
  fs::remove(p.unit, ec);
  if (systemd_manages(p)) run_tool({"systemctl", "daemon-reload"});
  for (const auto& f : {p.program, p.allowed, p.socket, p.pid_file}) fs::remove(f, ec);
  // Only empty folders go.
  fs::remove(p.program.parent_path(), ec);
  fs::remove(p.allowed.parent_path(), ec);
  if (group_exists()) run_tool({"groupdel", std::string(kGroup)});
  return kDone;
}

int install(const Paths& p, const std::string& user) {
  if (!looks_like_uid(user)) {
    say("install needs --user <uid>");
    return kWrongUse;
  }
  if (::geteuid() != 0) return kNeedsRoot;
  const auto uid = static_cast<std::uint32_t>(std::stoul(user));
  auto allowed = read_allowed_users(p.allowed);
  if (std::find(allowed.begin(), allowed.end(), uid) == allowed.end()) allowed.push_back(uid);

  // An existing installation is replaced, whatever its state.
  stop_service(p);

  std::error_code ec;
  fs::create_directories(p.program.parent_path(), ec);
  if (!ec) {
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && self != p.program) {
      const fs::path tmp = p.program.string() + ".new";
      fs::copy_file(self, tmp, fs::copy_options::overwrite_existing, ec);
      if (!ec) fs::permissions(tmp, fs::perms(0755), ec);
      if (!ec) fs::rename(tmp, p.program, ec);
      if (ec) fs::remove(tmp);
    }
  }
  if (ec) {
    say(fmt::format("copy to {}: {}", p.program.string(), ec.message()));
    return ec == std::errc::permission_denied ? kNeedsRoot : kCopyFailed;
  }
  if (!write_file(p.unit, unit_text(p), 0644)) {
    say(fmt::format("create service: {}", std::strerror(errno)));
    return kRegisterFailed;
  }
  // The socket's group: its members may connect at all; the allowed list decides who is answered.
  if (!group_exists() && run_tool({"groupadd", "--system", std::string(kGroup)}) != 0) {
    say("allowed users: couldn't create the group talvick-nethelper");
    return kRegisterFailed;
  }
  auto name = user_name(uid);
  if (uid != 0 && (!name || run_tool({"gpasswd", "-a", *name, std::string(kGroup)}) != 0)) {
    say(fmt::format("allowed users: couldn't add user {} to the group talvick-nethelper", uid));
    return kRegisterFailed;
  }
  if (!write_allowed_users(p.allowed, allowed)) {
    say(fmt::format("allowed users: error {}", errno));
    return kRegisterFailed;
  }
  if (!start_service(p)) {
    say("start service: the service didn't start");
    return kNotStarted;
  }
  return kDone;
}

int uninstall(const Paths& p, const std::string& user) {
  if (user.empty()) return ::geteuid() != 0 ? kNeedsRoot : full_uninstall(p);
  if (!looks_like_uid(user)) {
    say("uninstall --user needs a uid");
    return kWrongUse;
  }
  if (::geteuid() != 0) return kNeedsRoot;
  const auto uid = static_cast<std::uint32_t>(std::stoul(user));
  auto allowed = read_allowed_users(p.allowed);
  std::erase(allowed, uid);
  if (auto name = user_name(uid); name && group_exists())
    run_tool({"gpasswd", "-d", *name, std::string(kGroup)});
  if (allowed.empty()) return full_uninstall(p);
  if (!fs::exists(p.unit)) {
    say("open service: the service isn't installed");
    return kRegisterFailed;
  }
  if (!write_allowed_users(p.allowed, allowed)) {
    say(fmt::format("allowed users: error {}", errno));
    return kRegisterFailed;
  }
  // The list is read when the service starts: a restart shuts the removed user out.
  stop_service(p);
  if (!start_service(p)) {
    say("start service: the service didn't start");
    return kNotStarted;
  }
  return kDone;
}

int status(const Paths& p) {
  if (!fs::exists(p.unit)) {
    std::cout << "not installed\n";
  } else if (auto r = running_service(p)) {
    std::cout << fmt::format("running (pid {}, capture {})\n", r->pid, r->capture);
  } else {
    std::cout << "stopped\n";
  }
  return kDone;
}

std::optional<CaptureChoice> capture_choice(const std::vector<std::string>& args) {
  const auto c = option(args, "--capture");
  if (c.empty()) return CaptureChoice::Best;
  if (c == "sock_diag") return CaptureChoice::SockDiag;
  if (c == "bpf") return CaptureChoice::Bpf;
  return std::nullopt;
}

// Prints the traffic until the time given or Enter (or, without a time, the end of the input):
// one line per kernel event with the BPF capture, one line per socket, direction and pass with
// sock_diag. It counts nothing, reads no allowed users and opens no socket.
int trace(const std::vector<std::string>& args) {
  const auto seconds = trace_seconds(args.size() > 1 ? args[1] : "");
  const auto choice = capture_choice(args);
  if (!choice) {
    say(kUsage);
    return kWrongUse;
  }
  auto capture = start_capture(*choice, CaptureEvents::On);
  if (!capture) {
    say(fmt::format("could not start capture (run as administrator?): {}", capture.error()));
    return kNeedsRoot;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  constexpr auto kTracePeriod = std::chrono::milliseconds(100);
  // What one read of the kernel's records takes at most, so Enter and the time limit are seen
  // however busy the system is; the rest waits in the ring (or, when it is full, is dropped).
  constexpr std::size_t kEventsPerRead = 4096;
  // A hundred years stands for "longer than anyone waits" without overflowing the clock.
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(seconds.value_or(0), 3'153'600'000));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Capture& source = **capture;
  const int events = source.events_fd();
  TraceDeltas deltas;
  if (events < 0) (void)deltas.pass(source.read());
  // What arrived since the last call, within one read's bound, as lines: how many records it
  // took, or none when standard output is gone.
  const auto print = [&]() -> std::optional<std::size_t> {
    std::string out;
    std::size_t taken = 0;
    if (events >= 0) {
      const auto records = source.take_events(kEventsPerRead);
      taken = records.size();
      for (const auto& e : records) out += trace_line(e);
    } else {
      for (const auto& e : deltas.pass(source.read())) out += trace_line(e);
    }
    if (!out.empty() && std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return std::nullopt;
    std::fflush(stdout);
    return taken;
  };
  bool input_open = true;
  while (!g_stop.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (seconds && now >= deadline) break;
    auto wait = kTracePeriod;
    if (seconds) wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    pollfd fds[2] = {{input_open ? 0 : -1, POLLIN, 0}, {events, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(wait.count())) > 0 && (fds[0].revents & (POLLIN | POLLHUP))) {
      char c;
      const ssize_t n = ::read(0, &c, 1);
      if (n > 0 && c == '\n') break;
      if (n <= 0) {
        // The end of the input ends an open-ended trace; a timed one runs its time.
        if (!seconds) break;
        input_open = false;
      }
    }
    if (!print()) break;
  }
  // Everything the kernel recorded before the stop: the ring is read out, in as many reads as a
  // full ring takes at most, so traffic that goes on meanwhile can't keep the trace from ending.
  if (events >= 0) {
    const std::size_t reads = source.events_held_at_most() / kEventsPerRead + 1;
    for (std::size_t i = 0; i < reads; ++i) {
      const auto taken = print();
      if (!taken || *taken < kEventsPerRead) break;
    }
  } else {
    (void)print();
  }
  if (const auto dropped = source.events_dropped(); dropped > 0)
    say(fmt::format("trace: {} events not printed (they came faster than they could be read)", dropped));
  return kDone;
}

// The service's work: capture, count and serve until a stop signal (or, for the console, Enter).
int serve_counters(const Paths& p, const std::vector<std::string>& args, bool console) {
  const auto chosen = capture_choice(args);
  if (!chosen) {
    say(kUsage);
    return kWrongUse;
  }
  const CaptureChoice choice = *chosen;
  // Loopback traffic is an app talking to itself or its neighbours on this computer: not
  // counted, unless asked for (tests measure loopback traffic, the only kind they may make).
  // The service counts it only under a test root (a whole-program test starts it so).
  const auto loopback = flag(args, "--loopback") && (console || p.root != "/") ? Loopback::Count
                                                                              : Loopback::Drop;

  auto capture = start_capture(choice);
  if (!capture) {
    say(fmt::format("could not start capture (run as administrator?): {}", capture.error()));
    return kNeedsRoot;
  }
  auto listener = bind_server_socket(p.socket);
  if (!listener) {
    say(fmt::format("could not start capture (run as administrator?): {}", listener.error()));
    return kNeedsRoot;
  }
  ServerOptions options{p.socket, {}};
  for (auto u : read_allowed_users(p.allowed)) options.allowed.insert(u);
  (void)allow_users_on_socket(p.socket, options.allowed);

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  CounterState state(loopback);
  std::mutex capture_mutex;  // the capture is polled by the loop below and before each reply
  const auto poll_capture = [&] {
    std::lock_guard lock(capture_mutex);
    (*capture)->poll(state, monotonic_seconds());
  };
  poll_capture();
  std::thread server([&] {
    serve(*listener, options, [&] {
      // A reply counts what happened up to the moment it is asked for.
      poll_capture();
      return state.reply(monotonic_seconds(), process_alive);
    }, g_stop);
  });
  if (!console)
    write_file(p.pid_file, fmt::format("{} {}\n", ::getpid(), (*capture)->kind()), 0644);
  if (console) {
    std::cout << fmt::format("Capturing. Serving counters on {}. Press Enter to stop.\n",
                             p.socket.string())
              << fmt::format("Counting with {}.\n", (*capture)->kind()) << std::flush;
  }
  while (!g_stop.load()) {
    // sock_diag's counters die with their socket: frequent passes keep what a socket moved
    // before it closed.
    poll_capture();
    if (console) {
      pollfd in{0, POLLIN, 0};
      if (::poll(&in, 1, static_cast<int>(kPollPeriod.count())) > 0) {
        char c;
        if (::read(0, &c, 1) <= 0 || c == '\n') break;
      }
    } else {
      std::this_thread::sleep_for(kPollPeriod);
    }
  }
  g_stop.store(true);
  server.join();
  ::close(*listener);
  std::error_code ec;
  fs::remove(p.socket, ec);
  if (!console) fs::remove(p.pid_file, ec);
  return kDone;
}

}  // namespace

Paths paths_under(const fs::path& root) {
  Paths p;
  p.root = root;
  p.unit = root / "etc/systemd/system/talvick-nethelper.service";
  p.program = root / "usr/local/lib/talvick/talvick-nethelper";
  p.allowed = root / "etc/talvick-nethelper/allowed-users";
  p.socket = root / "run/talvick-nethelper.sock";
  p.pid_file = root / "run/talvick-nethelper.pid";
  return p;
}

Paths current_paths() {
  const char* root = std::getenv("TALVICK_NETHELPER_ROOT");
  return paths_under(root && *root ? fs::path(root) : fs::path("/"));
}

bool looks_like_uid(std::string_view text) {
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc{} && end == text.data() + text.size() && v <= 4294967294u;
}

std::vector<std::uint32_t> read_allowed_users(const fs::path& file) {
  std::vector<std::uint32_t> users;
  std::ifstream in(file);
  std::string line;
  // A hand-edited file can't make the helper read without end.
  for (int n = 0; n < 65536 && std::getline(in, line); ++n) {
    if (looks_like_uid(line)) users.push_back(static_cast<std::uint32_t>(std::stoul(line)));
  }
  return users;
}

std::optional<Running> running_service(const Paths& paths) {
  std::ifstream in(paths.pid_file);
  Running r;
  if (!(in >> r.pid >> r.capture) || !process_alive(r.pid)) return std::nullopt;
  // A pid file left by a helper that died names a process id another program may have now.
  std::ifstream comm("/proc/" + std::to_string(r.pid) + "/comm");
  std::string name;
  if (!std::getline(comm, name) || !name.starts_with("talvick-nethelp")) return std::nullopt;
  return r;
}

int netsvc_main(const std::vector<std::string>& args) {
  const Paths p = current_paths();
  const std::string command = args.empty() ? "" : args[0];
  const std::string user = option(args, "--user");
  if (command == "install") return install(p, user);
  if (command == "uninstall") return uninstall(p, user);
  if (command == "status") return status(p);
  if (command == "stop") {
    if (::geteuid() != 0) return kNeedsRoot;
    stop_service(p);
    return kDone;
  }
  if (command == "start") {
    if (::geteuid() != 0) return kNeedsRoot;
    if (!fs::exists(p.unit)) {
      say("open service: the service isn't installed");
      return kRegisterFailed;
    }
    if (running_service(p)) return kDone;
    return start_service(p) ? kDone : kNotStarted;
  }
  if (command == "console") return serve_counters(p, args, true);
  if (command == "run") return serve_counters(p, args, false);
  if (command == "trace") return trace(args);
  say(kUsage);
  return kWrongUse;
}

}  // namespace talvick::netsvc
