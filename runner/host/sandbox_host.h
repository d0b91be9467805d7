// The desktop's one door to talvick-sandbox: at most one sandbox process for the application,
// started on first use, handed one run at a time, serving the files a run may read, replaced when
// it dies and ended after a minute without runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "pipelines/engine/sandbox_port.h"
#include "platform/child_process.h"
#include "runner/protocol/frames.h"

namespace talvick::runner::host {

inline constexpr std::string_view kSandboxMissing =
    "Talvick's sandbox (talvick-sandbox) is missing from this installation.";
inline constexpr std::string_view kRefusedToStart =
    "The sandbox couldn't start (it refuses to run without its OS protection).";
inline constexpr std::string_view kStoppedUnexpectedly =
    "The sandbox stopped unexpectedly (Talvick is fine; the next run starts a new one).";
inline constexpr std::string_view kUnavailable = "the sandbox is unavailable";
inline constexpr std::string_view kNotFromStepBefore = "That isn't a file from the step before.";

struct SandboxRequest {
  std::string source;
  core::Json input;
  std::map<std::string, std::string> file_handles;  // handle → path
  protocol::Limits limits;
  bool files = false;
};

struct HostTimes {
  std::chrono::milliseconds watchdog_grace{5000};  // beyond a run's time limit
  std::chrono::milliseconds ready_wait{10000};     // for the first frame
  std::chrono::milliseconds idle{60000};           // before an unused sandbox is ended
};

// talvick-sandbox (or talvick-runner) in the folder of the running program: the first that is a
// non-empty regular file, not a link.
[[nodiscard]] std::optional<std::filesystem::path> find_sandbox_program(const std::filesystem::path& folder);

// The answer to one file request: the text, or the sentence the script gets.
[[nodiscard]] std::expected<std::string, std::string> serve_file(
    const std::map<std::string, std::string>& handles, const std::string& handle);

class SandboxHost : public std::enable_shared_from_this<SandboxHost> {
 public:
  explicit SandboxHost(std::optional<std::filesystem::path> program, HostTimes times = {});
  ~SandboxHost();

  // Blocks the caller for the whole run; every wait has a deadline.
  [[nodiscard]] core::Result<protocol::RunResult> run_sandbox(const SandboxRequest& request);

  // The process id of the kept sandbox, if any (for tests).
  [[nodiscard]] std::optional<int> kept_pid();

 private:
  struct Running;
  core::Result<std::unique_ptr<Running>> launch();
  static void reap_idle(std::weak_ptr<SandboxHost> host, std::uint64_t run_id, std::chrono::milliseconds idle);

  std::optional<std::filesystem::path> program_;
  HostTimes times_;
  std::mutex lock_;
  std::unique_ptr<Running> slot_;
  std::atomic<std::uint64_t> runs_{0};
};

// The engine's sandbox port over a host: settings to limits, failures to errors.
[[nodiscard]] pipelines::engine::SandboxService sandbox_service(std::shared_ptr<SandboxHost> host);

}  // namespace talvick::runner::host
