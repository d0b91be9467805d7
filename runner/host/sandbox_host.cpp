/*
 * Runs the code of custom steps in a separate sandbox process and talks to it over pipes, in
 * frames of a four-byte length and a body. A run comes in through the service function, which
 * turns settings into limits; the host then takes the kept process or launches one, sends the run,
 * answers file requests until the result arrives, and keeps the process for the next run. One
 * mutex is held for the whole run, so runs go one after another. A process goes back into the slot
 * after a proper result; every other way out ends it. A timer started after each finished run ends
 * a process that stays unused.
 */
#include "runner/host/sandbox_host.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/text.h"
#include "pipelines/registry/node_ops.h"

namespace talvick::runner::host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One frame read with a deadline: none when the stream ended, the deadline passed or the frame
// can't be read. A sandbox that stops halfway through a frame can't hold the desktop.
std::optional<protocol::FromRunner> read_until(int fd, Clock::time_point deadline) {
  std::string bytes;
  // The length comes first, so four bytes are wanted; once they are in, this grows to the whole
  // frame. Reads never ask for more than is still wanted, which leaves the bytes of a following
  // frame in the pipe.
  std::size_t want = 4;
  bool have_length = false;
  while (bytes.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // The cap of a minute keeps the value within an int however far off the deadline is; the loop
    // works out the time left anew on each pass.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes mean that the other side closed its end, even in the middle of a frame.
    if (n <= 0) return std::nullopt;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (!have_length && bytes.size() == 4) {
      // The length is little-endian: 2C 01 00 00 is 300, so 304 bytes are wanted in all. Reading
      // the bytes as unsigned keeps values from 0x80 up from turning negative.
      const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
      const std::uint32_t length = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
      // Checked before more is read, so a huge announced length can't make the buffer grow to
      // match.
      if (length > protocol::kMaxFrameBody) return std::nullopt;
      want = 4 + length;
      have_length = true;
    }
  }
  auto message = protocol::decode_from_runner(std::string_view(bytes).substr(4));
  if (!message) return std::nullopt;
  return *message;
}

// Kilobytes, rounded up, so that a body one byte over the limit doesn't read as the limit.
std::string kb_text(std::size_t bytes) { return std::to_string((bytes + 1023) / 1024); }

std::string input_too_large_text(std::size_t bytes) {
  return "The step's input is " + kb_text(bytes) + " KB with its code, as handed to the sandbox; custom steps take up to " +
         kb_text(protocol::kMaxFrameBody) + " KB.";
}

// A text under the file cap can still outgrow a frame: each control character is written as six.
std::string file_too_large_text(const std::string& path, std::size_t bytes) {
  return path + " is " + kb_text(bytes) + " KB as handed to the sandbox (its control characters written out); custom steps read up to " +
         kb_text(protocol::kMaxFrameBody) + " KB.";
}

}  // namespace

// A live sandbox with the host's ends of its input and output. Whoever holds it owns the process:
// dropping it ends the process, which the early returns below rely on.
struct SandboxHost::Running {
  std::unique_ptr<platform::ChildProcess> child;
  platform::OwnedFd in;
  platform::OwnedFd out;

  // Ends the whole process group and reaps it; closing its input first lets it end by itself.
  ~Running() {
    in.reset();
    if (child) child->close(std::chrono::milliseconds(200));
  }
};

std::optional<fs::path> find_sandbox_program(const fs::path& folder) {
  for (const char* name : {"talvick-sandbox", "talvick-runner"}) {
    const fs::path path = folder / name;
    struct stat st{};
    // lstat looks at the entry itself, so a link under the first name is passed over and the
    // second name is tried.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return path;
  }
  return std::nullopt;
}

// A script names a file by handle, and the handle has to be one that came with the run; a path of
// its own making finds nothing. Each refusal is a sentence for the script, and the run goes on.
std::expected<std::string, std::string> serve_file(const std::map<std::string, std::string>& handles,
                                                   const std::string& handle) {
  const auto it = handles.find(handle);
  if (it == handles.end()) return std::unexpected(std::string(kNotFromStepBefore));
  const fs::path path = it->second;
  // The folder guard comes before the first look at the disk.
  if (auto refused = pipelines::registry::guard_hidden_folders(path)) return std::unexpected(*refused);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(path.string() + " isn't there.");
  if (!S_ISREG(st.st_mode)) return std::unexpected(path.string() + " isn't a file.");
  // Judged by the size on disk, so an oversized file isn't read into memory first.
  if (st.st_size > 1'048'576)
    return std::unexpected(path.string() + " is " + std::to_string(st.st_size / 1024) +
                           " KB; custom steps read files up to 1 MB.");
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected("Couldn't read the file: " + std::string(std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::unexpected("Couldn't read the file: " + std::string(std::strerror(errno)));
  // The file may have grown between the look and the read, so the text actually read is measured
  // again.
  if (text.size() > 1'048'576)
    return std::unexpected(path.string() + " is " + std::to_string(text.size() / 1024) +
                           " KB; custom steps read files up to 1 MB.");
  if (!core::is_valid_utf8(text)) return std::unexpected(path.string() + " isn't a text file.");
  return text;
}

SandboxHost::SandboxHost(std::optional<fs::path> program, HostTimes times)
    : program_(std::move(program)), times_(times) {}

SandboxHost::~SandboxHost() = default;

// Takes the same lock as a run, so a call during a run waits for its end. A process that has ended
// counts as none, even while the slot still holds it.
std::optional<int> SandboxHost::kept_pid() {
  std::lock_guard guard(lock_);
  if (!slot_ || slot_->child->try_wait()) return std::nullopt;
  return slot_->child->pid();
}

// Starts a process and waits for its first frame, which must be a Ready that says it is sandboxed.
// It leaves the slot alone; the caller decides whether to keep the process.
core::Result<std::unique_ptr<SandboxHost::Running>> SandboxHost::launch() {
  if (!program_) return core::fail(core::ErrorKind::Unavailable, std::string(kSandboxMissing));
  platform::ChildLaunch sandbox;
  sandbox.program = program_->string();
  sandbox.cwd = "/";
  auto child = platform::start_child(sandbox);
  if (!child) return core::fail(core::ErrorKind::Unavailable, "Couldn't start the sandbox: " + child.error().message);
  auto running = std::make_unique<Running>();
  running->child = std::move(*child);
  running->in = running->child->take_stdin();
  running->out = running->child->take_stdout();
  // Its standard error holds at most one line before it exits: nobody needs to read it.
  (void)running->child->take_stderr();
  auto first = read_until(running->out.get(), Clock::now() + times_.ready_wait);
  const auto* ready = first ? std::get_if<protocol::Ready>(&*first) : nullptr;
  // No frame in time, another kind of frame and a Ready without protection all end here. Returning
  // drops the process just started, which ends it.
  if (!ready || !ready->sandboxed) return core::fail(core::ErrorKind::Unavailable, std::string(kRefusedToStart));
  return running;
}

core::Result<protocol::RunResult> SandboxHost::run_sandbox(const SandboxRequest& request) {
  std::unique_lock guard(lock_);
  // A run too large for one frame is refused before anything starts: the sandbox would take it
  // for a broken peer.
  const std::uint64_t id = runs_.load() + 1;
  const std::string run_body =
      protocol::encode(protocol::ToRunner(protocol::Run{id, request.source, request.input, request.files, request.limits}));
  if (run_body.size() > protocol::kMaxFrameBody)
    return core::fail(core::ErrorKind::Unavailable, input_too_large_text(run_body.size()));
  // The slot is emptied for the length of the run. A return on an error then destroys the process,
  // so one left in the middle of an exchange isn't handed to the next run.
  std::unique_ptr<Running> running = std::move(slot_);
  if (running && running->child->try_wait()) running.reset();  // it died since: start a new one
  if (!running) {
    auto launched = launch();
    if (!launched) return std::unexpected(launched.error());
    running = std::move(*launched);
  }
  // The number moves on once a process is at hand, so a run refused for its size or a failed
  // launch uses none up. It also tells the timers of earlier runs that the sandbox is in use
  // again.
  runs_.store(id);
  const auto stopped = [] { return core::fail(core::ErrorKind::Unavailable, std::string(kStoppedUnexpectedly)); };
  if (!protocol::write_frame(running->in.get(), run_body)) return stopped();
  // The watchdog: a runner that hasn't answered 5 s after the run's limit is ended.
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(request.limits.ms, 86'400'000)) +
                        times_.watchdog_grace;
  // One deadline covers the whole exchange, so file requests don't extend it. With a limit of 2000
  // ms and the default grace of 5000 ms, the run is given up 7 s after it was sent.
  for (;;) {
    auto message = read_until(running->out.get(), deadline);
    if (!message) return stopped();
    // A message with another run's number matches neither branch and falls through to the stop at
    // the end of the loop.
    if (const auto* read = std::get_if<protocol::ReadFile>(&*message); read && read->id == id) {
      auto text = serve_file(request.file_handles, read->handle);
      protocol::File answer{id, std::nullopt, std::nullopt};
      if (text) answer.text = std::move(*text);
      else answer.error = std::move(text).error();
      std::string body = protocol::encode(protocol::ToRunner(answer));
      // The check is on the encoded frame, since escaping can make a text far longer than its
      // file. The handle is known to be in the map here, because its text was just served, so at()
      // can't throw.
      if (answer.text && body.size() > protocol::kMaxFrameBody) {
        answer = {id, std::nullopt, file_too_large_text(request.file_handles.at(read->handle), body.size())};
        body = protocol::encode(protocol::ToRunner(answer));
      }
      if (!protocol::write_frame(running->in.get(), body)) return stopped();
      continue;
    }
    if (const auto* done = std::get_if<protocol::Done>(&*message); done && done->id == id) {
      protocol::RunResult result = done->result;
      // The result has been copied out and the exchange is complete, so the process can be kept
      // for the next run.
      slot_ = std::move(running);
      guard.unlock();
      // The timer holds a weak pointer, so it doesn't keep the host alive while it sleeps. This
      // needs a host that is owned by a shared_ptr.
      std::thread(&SandboxHost::reap_idle, weak_from_this(), id, times_.idle).detach();
      return result;
    }
    return stopped();
  }
}

// Each finished run starts a timer, and the newest one counts. If run 7 ends and run 8 follows 20
// s later, the timer of 7 finds the number 8 and leaves; the timer of 8 ends the process once its
// own wait is over.
void SandboxHost::reap_idle(std::weak_ptr<SandboxHost> weak, std::uint64_t run_id, std::chrono::milliseconds idle) {
  std::this_thread::sleep_for(idle);
  // Declared before the guard, so the mutex is released before what may be the last reference to
  // the host goes.
  auto host = weak.lock();
  if (!host || host->runs_.load() != run_id) return;
  // A lock that is taken means the host is busy, so the timer gives up instead of waiting. The
  // number is compared again under the lock because a whole run may have passed since the first
  // look.
  std::unique_lock guard(host->lock_, std::try_to_lock);
  if (!guard.owns_lock() || host->runs_.load() != run_id) return;
  host->slot_.reset();
}

// The returned function shares ownership of the host, so the host lives at least as long as the
// port.
pipelines::engine::SandboxService sandbox_service(std::shared_ptr<SandboxHost> host) {
  return [host](pipelines::engine::SandboxRun run) -> core::Result<pipelines::engine::SandboxResult> {
    // A missing setting, a fraction, a text or a negative number gives the fallback; zero is taken
    // as it is.
    const auto whole = [&](const char* key, std::uint64_t fallback) {
      const auto it = run.settings.find(key);
      if (it == run.settings.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return fallback;
      return it->get<std::uint64_t>();
    };
    SandboxRequest request;
    request.source = std::move(run.code);
    request.input = std::move(run.input);
    request.file_handles = std::move(run.file_handles);
    request.files = run.settings.value("readFiles", false) == true;
    request.limits.ms = whole("timeLimit", 2000);
    // Without a setting 32 applies, and anything above 64 is cut to 64.
    request.limits.memory_mb = static_cast<std::uint32_t>(std::min<std::uint64_t>(whole("memoryMb", 32), 64));
    // The fallback follows the time limit, which must therefore be set first: 2000 ms gives
    // 20,000,000,000.
    request.limits.fuel = whole("fuel", request.limits.ms * 10'000'000);
    auto result = host->run_sandbox(request);
    if (!result) return std::unexpected(result.error());
    if (result->failure) {
      std::string message = result->message.value_or("It failed.");
      // For a failing script the last log line is added to the message, as a hint to how far it
      // got; other kinds of failure keep their message alone.
      if (*result->failure == protocol::FailureKind::Script && !result->logs.empty())
        message += " (last log: " + result->logs.back() + ")";
      return core::fail(core::ErrorKind::Other, std::move(message));
    }
    return pipelines::engine::SandboxResult{std::move(result->output), std::move(result->logs)};
  };
}

}  // namespace talvick::runner::host
