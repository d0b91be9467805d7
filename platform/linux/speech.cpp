// Speech through espeak-ng child processes.
#include "platform/speech.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/linux/child_io.h"
#include "core/files.h"

extern char** environ;

namespace talvick::platform {

namespace fs = std::filesystem;

namespace {

using linux_impl::init_child_signals;
using linux_impl::write_to_child;

std::string read_to_end(int fd) {
  std::string out;
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // a read error keeps what came so far; EAGAIN ends a non-blocking read
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

class EspeakProcess final : public SpeechProcess {
 public:
  EspeakProcess(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  ~EspeakProcess() override {
    kill();
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  core::Result<std::optional<int>> try_wait() override {
    std::lock_guard lock(mutex_);
    if (code_) return code_;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return core::fail(core::ErrorKind::Io, core::errno_text(errno));
    if (r == 0) return std::optional<int>();
    code_ = exit_code(status);
    return code_;
  }

  void kill() override {
    std::lock_guard lock(mutex_);
    if (code_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    code_ = r == pid_ ? exit_code(status) : 128 + SIGKILL;
  }

  std::string read_output() override { return read_to_end(out_fd_); }

  std::string read_error_output() override {
    if (err_fd_ < 0) return {};
    // Only what is there: a child of the voice that still holds the pipe must not block us.
    int flags = ::fcntl(err_fd_, F_GETFL);
    if (flags >= 0) ::fcntl(err_fd_, F_SETFL, flags | O_NONBLOCK);
    return read_to_end(err_fd_);
  }

 private:
  static int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
  }

  const pid_t pid_;
  const int out_fd_;
  const int err_fd_;
  std::mutex mutex_;
  std::optional<int> code_;
};

enum class Stream { Null, Pipe };

struct Spawned {
  pid_t pid = 0;
  int in = -1;   // our end of its standard input, when piped
  int out = -1;  // our end of its standard output, when piped
  int err = -1;  // our end of its standard error, when piped
};

core::Result<Spawned> spawn(const std::vector<std::string>& args,
                            const std::vector<std::string>& extra_env, Stream in, Stream out,
                            Stream err) {
  std::vector<std::string> argv_text = args;
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra_env)
      if (std::string_view(x).substr(0, x.find('=')) == key) replaced = true;
    if (!replaced) env_text.emplace_back(entry);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  Stream modes[3] = {in, out, err};
  auto close_all = [&] {
    for (auto& p : pipes)
      for (int fd : p)
        if (fd >= 0) ::close(fd);
  };
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stream::Pipe && ::pipe2(pipes[i], O_CLOEXEC) != 0) {
      int e = errno;
      close_all();
      return core::fail(core::ErrorKind::Io, core::errno_text(e));
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stream::Pipe) {
      posix_spawn_file_actions_adddup2(&actions, i == 0 ? pipes[i][0] : pipes[i][1], i);
    } else {
      posix_spawn_file_actions_addopen(&actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  posix_spawnattr_t attr;
  init_child_signals(attr);

  Spawned s;
  int rc = ::posix_spawnp(&s.pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child's ends.
  if (pipes[0][0] >= 0) ::close(pipes[0][0]);
  if (pipes[1][1] >= 0) ::close(pipes[1][1]);
  if (pipes[2][1] >= 0) ::close(pipes[2][1]);
  if (rc != 0) {
    for (int fd : {pipes[0][1], pipes[1][0], pipes[2][0]})
      if (fd >= 0) ::close(fd);
    return core::fail(core::ErrorKind::Io, core::errno_text(rc));
  }
  s.in = pipes[0][1];
  s.out = pipes[1][0];
  s.err = pipes[2][0];
  return s;
}

class Espeak final : public SpeechEngine {
 public:
  explicit Espeak(EspeakOptions options) : options_(std::move(options)) {}

  core::Result<std::unique_ptr<SpeechProcess>> start_speaking(const SpeakRequest& r) override {
    std::vector<std::string> args{options_.program.string(), "--stdin", "-b", "1"};
    if (!r.voice.empty()) {
      args.push_back("-v");
      args.push_back(r.voice);
    }
    args.push_back("-s");
    args.push_back(std::to_string(espeak_words_per_minute(r.rate)));
    if (options_.wav_output) {
      args.push_back("-w");
      args.push_back(options_.wav_output->string());
    }
    auto s = TRY(spawn(args, {"TALVICK_VOICE=" + r.voice, "TALVICK_RATE=" + std::to_string(r.rate)},
                       Stream::Pipe, Stream::Null, Stream::Pipe));
    write_to_child(s.in, r.text);
    ::close(s.in);
    return std::make_unique<EspeakProcess>(s.pid, -1, s.err);
  }

  core::Result<std::unique_ptr<SpeechProcess>> start_listing() override {
    auto s = TRY(spawn({options_.program.string(), "--voices"}, {}, Stream::Null, Stream::Pipe,
                       Stream::Null));
    return std::make_unique<EspeakProcess>(s.pid, s.out, -1);
  }

  std::vector<SpeechVoice> read_voice_listing(std::string_view output) const override {
    return read_espeak_voices(output);
  }

 private:
  const EspeakOptions options_;
};

std::vector<std::string_view> columns(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

int espeak_words_per_minute(int rate) {
  if (rate < -10) rate = -10;
  if (rate > 10) rate = 10;
  return static_cast<int>(std::lround(175.0 * std::pow(3.0, rate / 10.0)));
}

std::vector<SpeechVoice> read_espeak_voices(std::string_view output) {
  std::vector<SpeechVoice> out;
  while (!output.empty()) {
    auto end = output.find('\n');
    auto line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    auto cols = columns(line);
    if (cols.size() < 5 || cols[0] == "Pty") continue;
    std::string name(cols[3]);
    for (char& c : name)
      if (c == '_') c = ' ';
    out.push_back({std::move(name), std::string(cols[1])});
  }
  return out;
}

std::shared_ptr<SpeechEngine> make_espeak_engine(EspeakOptions options) {
  return std::make_shared<Espeak>(std::move(options));
}

}  // namespace talvick::platform
