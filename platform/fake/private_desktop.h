// A private desktop session for tests of the session-bus facilities: a D-Bus session bus of its
// own (activating no services) in a temporary folder with HOME and the XDG folders, and, when
// asked for, dunst as its notification server on a private Xvfb display, with a rule that logs
// every notification it receives to a file.
//
// GLib reads the session bus address once per process, so tests run their scenarios in a fresh
// copy of the test program (run_self) with the session's environment.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace talvick::platform::fake {

namespace desktop_detail {

// The pointers aim into the strings of `v`, so `v` must outlive the result and stay unchanged
// while it is used. The closing null marks the end of the array for exec.
inline std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Our environment with `env` laid over it. Inherited entries whose name is in `env` are left out:
// with HOME=/a inherited and HOME=/b given, only HOME=/b comes out.
inline std::vector<std::string> environment_with(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (!env.contains(std::string(entry.substr(0, entry.find('='))))) out.emplace_back(entry);
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace desktop_detail

// Whether `program` is in a folder of PATH.
inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  // With /usr/bin:/bin the first colon is at 8: /usr/bin is tried, 9 characters go, then /bin is
  // tried and the loop ends as no colon is left. An empty entry between colons gives an empty
  // folder, so the bare name is tried in the working folder.
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::filesystem::path dir(std::string(rest.substr(0, colon)));
    if (::access((dir / program).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// Runs argv with extra environment variables and waits for it: its standard output (standard
// error goes to ours), and its wait status in `status` (-1 when it could not start).
inline std::string run_program(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env, int* status) {
  auto env_text = desktop_detail::environment_with(env);
  auto envp = desktop_detail::c_strings(env_text);
  // A copy, because c_strings needs strings it can point into as char*; like env_text, it has to
  // live until the spawn is done.
  auto args_text = argv;
  auto args = desktop_detail::c_strings(args_text);
  // Close-on-exec keeps both ends out of the child; the dup2 onto descriptor 1 clears the flag on
  // that copy, the one the child writes to.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    *status = -1;
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (rc == 0) {
    char buf[4096];
    // Reads to the end before waiting, because a child with more output than the pipe holds would
    // block in write and never exit. The end can only come because our own write end is closed
    // above.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(out[0]);
  if (rc != 0) {
    *status = -1;
    return {};
  }
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
  return text;
}

// Empty lines are kept, but a final newline adds none: a, newline, newline, b, newline gives a, an
// empty line and b. A last line without a newline counts too.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The constructor starts the bus and then, for Server::Dunst, the display and dunst. A server that
// doesn't start leaves a text in problem_ and ends the setup there, so check problem() first:
// until the bus is up env_ is empty, and run would use the caller's own session.
class PrivateDesktop {
 public:
  enum class Server { Dunst, None };

  explicit PrivateDesktop(Server server) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvick-desktop-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      problem_ = "couldn't make a temporary folder";
      return;
    }
    dir_ = tmpl;
    for (auto sub : {"home", "data", "config", "cache", "runtime"})
      std::filesystem::create_directories(dir_ / sub);
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n"
        << "  <listen>unix:dir=" << dir_.string() << "</listen>\n"
        << "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
           "  </policy>\n</busconfig>\n";
    int status = 0;
    // With --fork the started process exits once the bus is set up, so run_program can return. The
    // address and the pid are expected as the first two lines.
    auto out = run_program({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(),
                            "--fork", "--print-address=1", "--print-pid=1"},
                           {}, &status);
    auto lines = lines_of(out);
    if (status != 0 || lines.size() < 2) {
      problem_ = "dbus-daemon didn't start: " + out;
      return;
    }
    env_ = {{"HOME", (dir_ / "home").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_CACHE_HOME", (dir_ / "cache").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
            {"DBUS_SESSION_BUS_ADDRESS", lines[0]},
            {"NO_AT_BRIDGE", "1"}};
    bus_pid_ = std::atoi(lines[1].c_str());
    if (server == Server::Dunst) start_dunst();
  }

  ~PrivateDesktop() {
    for (pid_t pid : {dunst_pid_, xvfb_pid_}) {
      // 0 means never started, and kill with 0 would signal our whole process group. dunst comes
      // first in the list, so it ends while its display is still there.
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);  // forked itself away: not our child
    // Takes the errors of remove_all, which would otherwise throw out of the destructor. dir_ is
    // empty when mkdtemp failed.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  PrivateDesktop(const PrivateDesktop&) = delete;
  PrivateDesktop& operator=(const PrivateDesktop&) = delete;

  [[nodiscard]] const std::string& problem() const { return problem_; }
  [[nodiscard]] const std::map<std::string, std::string>& env() const { return env_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  // The lines dunst's rule logged: one "app=…|summary=…|body=…|desktop=…" line a notification.
  [[nodiscard]] std::vector<std::string> logged() const {
    std::ifstream file(dir_ / "notifications.log");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return lines_of(text);
  }

  // Runs a program in the session; its standard output.
  std::string run(const std::vector<std::string>& argv, int* status = nullptr) {
    int ignored = 0;
    return run_program(argv, env_, status ? status : &ignored);
  }

  // This test program again, in the session, with `variable` set to `scenario`: its lines.
  std::vector<std::string> run_self(const std::string& variable, const std::string& scenario,
                                    std::map<std::string, std::string> extra = {}) {
    auto env = env_;
    env[variable] = scenario;
    for (auto& [k, v] : extra) env[k] = v;
    int status = 0;
    // In the spawned child /proc/self/exe still names our own program until exec replaces it, so
    // the same binary runs again.
    auto lines = lines_of(run_program({"/proc/self/exe"}, env, &status));
    // The raw wait status is shown, so exit code 1 reads as 256 and a failed start as -1. As an
    // extra line it reaches callers that only compare lines.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      lines.push_back("exit status " + std::to_string(status));
    return lines;
  }

 private:
  // Needs dir_, env_ and a running bus. Returns once dunst owns its name on the bus, or with
  // problem_ set.
  void start_dunst() {
    // Xvfb picks a free display and writes its number to the pipe.
    int display_pipe[2];
    // Not close-on-exec, unlike the pipe in run_program: Xvfb must inherit the write end under the
    // very number given on its command line.
    if (::pipe(display_pipe) != 0) {
      problem_ = "no pipe";
      return;
    }
    std::vector<std::string> xvfb_args{"Xvfb",      "-displayfd", std::to_string(display_pipe[1]),
                                       "-nolisten", "tcp",        "-screen",
                                       "0",         "640x480x24"};
    auto xvfb_argv = desktop_detail::c_strings(xvfb_args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, display_pipe[0]);
    int rc = ::posix_spawnp(&xvfb_pid_, "Xvfb", &actions, nullptr, xvfb_argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(display_pipe[1]);
    // Our write end is closed by now, so if Xvfb dies early, read returns 0 and the display stays
    // empty instead of hanging. A line of 99 becomes DISPLAY=:99.
    std::string display;
    if (rc == 0) {
      char c;
      while (::read(display_pipe[0], &c, 1) == 1 && c != '\n') display.push_back(c);
    }
    ::close(display_pipe[0]);
    if (rc != 0 || display.empty()) {
      problem_ = "Xvfb didn't start";
      return;
    }
    env_["DISPLAY"] = ":" + display;

    auto log_script = dir_ / "log.sh";
    // The temporary stream closes at the end of the statement, so the script is written out before
    // dunst can run it.
    std::ofstream(log_script) << "#!/bin/sh\n"
                                 "printf 'app=%s|summary=%s|body=%s|desktop=%s\\n' "
                                 "\"$DUNST_APP_NAME\" \"$DUNST_SUMMARY\" \"$DUNST_BODY\" "
                                 "\"$DUNST_DESKTOP_ENTRY\" >> '"
                              << (dir_ / "notifications.log").string() << "'\n";
    std::filesystem::permissions(log_script, std::filesystem::perms::owner_all);
    std::ofstream(dir_ / "dunstrc") << "[global]\n    font = Monospace 8\n"
                                       "[log_everything]\n    summary = \"*\"\n    script = "
                                    << log_script.string() << "\n";
    // Built after DISPLAY went into env_, so that dunst connects to the private display as well as
    // the private bus.
    auto env_text = desktop_detail::environment_with(env_);
    auto envp = desktop_detail::c_strings(env_text);
    std::vector<std::string> dunst_args{"dunst", "-config", (dir_ / "dunstrc").string()};
    auto dunst_argv = desktop_detail::c_strings(dunst_args);
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "dunst.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    rc = ::posix_spawnp(&dunst_pid_, "dunst", &actions, nullptr, dunst_argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      problem_ = "dunst didn't start";
      return;
    }
    // Up to 200 tries 50 ms apart: 10 s, plus the time the calls take. The bus itself answers
    // NameHasOwner, so asking needs no reply from dunst.
    for (int i = 0; i < 200; ++i) {
      auto reply = run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:org.freedesktop.Notifications"});
      if (reply.find("boolean true") != std::string::npos) return;
      ::usleep(50'000);
    }
    problem_ = "dunst didn't take the notification service";
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
  std::string problem_;
  pid_t bus_pid_ = 0;
  pid_t xvfb_pid_ = 0;
  pid_t dunst_pid_ = 0;
};

}  // namespace talvick::platform::fake
