// talvick-sandbox: walls itself off, checks that it is walled off, then serves the desktop's runs
// over its standard input and output until that input ends.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runner/protocol/frames.h"
#include "runner/sandbox/confinement.h"
#include "runner/sandbox/engine.h"

namespace protocol = talvick::runner::protocol;
namespace sandbox = talvick::runner::sandbox;

namespace {

constexpr int kIn = 0;
constexpr int kOut = 1;

[[noreturn]] void refuse(int code, const std::string& reason) {
  const std::string line = "talvick-runner: " + reason + "\n";
  (void)!::write(2, line.data(), line.size());
  ::_exit(code);
}

bool send(const protocol::FromRunner& message) {
  return protocol::write_frame(kOut, protocol::encode(message)).has_value();
}

// The run's file request: one ReadFile out, and the very next frame must be its File.
std::expected<std::string, std::string> request_file(std::uint64_t id, std::string_view handle) {
  auto sent = protocol::write_frame(kOut, protocol::encode(protocol::FromRunner(protocol::ReadFile{id, std::string(handle)})));
  if (!sent) return std::unexpected(sent.error().message);
  auto frame = protocol::read_frame(kIn);
  if (!frame || !*frame) ::_exit(4);
  auto message = protocol::decode_to_runner(**frame);
  if (!message) ::_exit(4);
  const auto* file = std::get_if<protocol::File>(&*message);
  if (!file || file->id != id) ::_exit(4);
  if (file->text) return *file->text;
  return std::unexpected(file->error ? *file->error : std::string("couldn't read the file"));
}

std::optional<sandbox::Wall> wall_to_skip() {
#ifdef TALVICK_SANDBOX_WALL_TESTS
  // The test build only: leave one wall out to show that the self-check refuses.
  if (const char* name = std::getenv("TALVICK_SANDBOX_SKIP_WALL")) return sandbox::wall_named(name);
#endif
  return std::nullopt;
}

#ifdef TALVICK_SANDBOX_WALL_TESTS
// The test build only: tries, with every wall up, what a script that broke out would try first,
// and reports each outcome on standard error ("open /etc/passwd: Operation not permitted").
[[noreturn]] void probe_and_exit() {
  std::string report;
  const auto outcome = [&](const char* what, long result) {
    report += what;
    report += result < 0 ? std::string(": ") + std::strerror(errno) : std::string(": succeeded");
    report += "\n";
  };
  outcome("open /etc/passwd", ::open("/etc/passwd", O_RDONLY | O_CLOEXEC));
  outcome("socket inet", ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  outcome("socket unix", ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  outcome("fork", child);
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  outcome("execve /bin/true", ::execve("/bin/true", argv, nullptr));
  (void)!::write(2, report.data(), report.size());
  ::_exit(0);
}
#endif

}  // namespace

int main() {
  std::optional<std::string> engine_problem;
  sandbox::enter_confinement(wall_to_skip(), [&] {
    if (auto ready = sandbox::prepare_engine(); !ready) engine_problem = ready.error().message;
  });
  if (auto problem = sandbox::confinement_problem()) refuse(3, *problem);
  if (engine_problem) refuse(5, *engine_problem);
#ifdef TALVICK_SANDBOX_WALL_TESTS
  if (std::getenv("TALVICK_SANDBOX_PROBE")) probe_and_exit();
#endif

  if (!send(protocol::Ready{true})) return 0;
  for (;;) {
    auto frame = protocol::read_frame(kIn);
    if (!frame || !*frame) return 0;
    auto message = protocol::decode_to_runner(**frame);
    if (!message) return 0;
    if (const auto* run = std::get_if<protocol::Run>(&*message)) {
      const std::uint64_t id = run->id;
      const sandbox::FileRequest files = [id](std::string_view handle) { return request_file(id, handle); };
      protocol::RunResult result = sandbox::run_job(*run, files);
      if (!send(protocol::Done{id, std::move(result)})) return 0;
    } else {
      protocol::RunResult stray;
      stray.failure = protocol::FailureKind::Internal;
      stray.message = "expected a run";
      if (!send(protocol::Done{0, std::move(stray)})) return 0;
    }
  }
}
