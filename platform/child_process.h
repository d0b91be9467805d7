// A child program with pipes on its standard input, output and error: the base of local MCP
// servers, the sandbox host and the browser bridge.
//
// The program is run as given (no shell, no search of PATH), with exactly the arguments and the
// environment given. The child holds no other descriptor of ours, runs in a process group of its
// own and is killed by the kernel when the thread that started it goes away, so a crashed or killed
// application leaves no child behind. Closing ends the whole group and always reaps the child.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace talvick::platform {

struct ChildLaunch {
  // The program file; run as it stands.
  std::string program;
  // argv[1...]; argv[0] is the program itself.
  std::vector<std::string> args;
  // The whole environment, "NAME=value" each; nothing is inherited.
  std::vector<std::string> env;
  // The working folder; empty keeps ours.
  std::filesystem::path cwd;
};

// An owned file descriptor, closed when dropped.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  ~OwnedFd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  [[nodiscard]] virtual int pid() const = 0;

  // The parent's ends of the pipes, handed over once each (CLOEXEC, blocking); an invalid
  // descriptor after the first call.
  virtual OwnedFd take_stdin() = 0;
  virtual OwnedFd take_stdout() = 0;
  virtual OwnedFd take_stderr() = 0;

  // The exit status (as waitpid gives it) once the child has ended and been reaped; none while it
  // runs. Never blocks.
  virtual std::optional<int> try_wait() = 0;

  // Sends SIGTERM to its process group (for callers that wait for the end themselves).
  virtual void terminate() = 0;

  // Closes our end of its standard input (if still held), sends SIGTERM to its process group,
  // SIGKILL to the group after `grace`, and reaps the child. Idempotent; the destructor does it.
  virtual void close(std::chrono::milliseconds grace) = 0;
};

inline constexpr std::chrono::milliseconds kChildGrace{2000};

// Starts the child. Fails with the system's text ("No such file or directory", "Permission
// denied", ...) when it can't be started, the working folder included.
[[nodiscard]] core::Result<std::unique_ptr<ChildProcess>> start_child(const ChildLaunch& launch);

// The calling process's environment as "NAME=value" entries, for callers that pass it on changed.
[[nodiscard]] std::vector<std::string> current_environment();

}  // namespace talvick::platform
