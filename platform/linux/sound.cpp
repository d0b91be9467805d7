// WAV playback through a sound-server child process that reads the file from its standard
// input.
#include "platform/sound.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

extern char** environ;

#include "platform/linux/child_io.h"

namespace talvick::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> find_program(std::string_view path_env, std::string_view name) {
  while (!path_env.empty()) {
    auto colon = path_env.find(':');
    auto dir = path_env.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / std::string(name);
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    path_env.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

using linux_impl::init_child_signals;
using linux_impl::write_to_child;

class ChildSoundPlayer final : public SoundPlayer {
 public:
  explicit ChildSoundPlayer(std::optional<SoundCommand> command) : command_(std::move(command)) {}

  bool play_wav(std::string_view bytes) override {
    if (!command_) return false;
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;

    std::vector<std::string> argv_text{command_->program.string()};
    argv_text.insert(argv_text.end(), command_->args.begin(), command_->args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    init_child_signals(attr);

    pid_t pid = 0;
    int rc;
    {
      // Registered under the lock, so that stop() never misses a player that is starting.
      std::lock_guard lock(mutex_);
      rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
      if (rc == 0) playing_.insert(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    if (rc != 0) {
      ::close(in[1]);
      return false;
    }
    write_to_child(in[1], bytes);
    ::close(in[1]);

    // Wait without reaping first: until the process is reaped its id cannot be reused, so a
    // stop() that races with the end never signals another process.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    int status = 0;
    {
      std::lock_guard lock(mutex_);
      playing_.erase(pid);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  void stop() override {
    std::lock_guard lock(mutex_);
    for (pid_t pid : playing_) ::kill(pid, SIGKILL);
  }

 private:
  const std::optional<SoundCommand> command_;
  std::mutex mutex_;
  std::set<pid_t> playing_;
};

}  // namespace

std::optional<SoundCommand> find_sound_command(std::string_view path_env) {
  if (auto paplay = find_program(path_env, "paplay"))
    return SoundCommand{*paplay, {"--client-name=Talvick"}};
  if (auto aplay = find_program(path_env, "aplay"))
    return SoundCommand{*aplay, {"-q", "-t", "wav", "-"}};
  return std::nullopt;
}

std::shared_ptr<SoundPlayer> make_sound_player(std::optional<SoundCommand> command) {
  return std::make_shared<ChildSoundPlayer>(std::move(command));
}

std::shared_ptr<SoundPlayer> make_sound_server_player() {
  const char* path = std::getenv("PATH");
  return make_sound_player(find_sound_command(path ? path : "/usr/local/bin:/usr/bin:/bin"));
}

}  // namespace talvick::platform
