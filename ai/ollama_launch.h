// Finding, starting and restarting Ollama: the program on PATH, the server child ("ollama serve"
// with its output in ollama.log), the wait until it answers, the "ai_launch" events, and the
// processes that hold Ollama's port, ended and started again with their own settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/ai.h"
#include "core/runtime.h"

namespace talvick::ai {

// What the launch and restart need of the application: the Ai state, the runtime (its blocking
// pool runs the process work), the event sender to every window and the data folder.
struct AiHost {
  std::shared_ptr<Ai> ai;
  core::Runtime* runtime = nullptr;
  std::function<void(std::string_view event, const core::Json& payload)> emit;
  std::optional<std::filesystem::path> data_folder;
};

// Runs `fn` on the runtime's blocking pool and resumes with its value.
template <class T>
core::asio::awaitable<T> on_blocking_pool(core::Runtime& runtime, std::function<T()> fn);

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct OllamaProgram {
  std::filesystem::path path;  // always run as "<path> serve"
};

// A name Ollama reads as one of its settings: OLLAMA_… (at least 7 characters) or one of the
// four device-choice variables, ASCII letters in any case.
[[nodiscard]] bool is_ollama_env_var(std::string_view name);
[[nodiscard]] bool ollama_host_is_local(std::string_view address);
// The first "ollama" in an absolute PATH folder that others can't write, the file itself not
// writable by others and runnable by this user.
[[nodiscard]] std::optional<OllamaProgram> find_ollama_program();
// The OLLAMA_HOST value a started server gets for `base` (none on port 11434).
[[nodiscard]] std::optional<std::string> ollama_host_value(std::string_view base);

// The environment of a new server: this process's `own` entries ("NAME=value") with
// OLLAMA_HOST set to `host`, or, with `copied` settings, Ollama's variables replaced by them.
[[nodiscard]] std::vector<std::string> ollama_child_environment(
    const std::vector<std::string>& own, const std::optional<std::string>& host,
    const std::optional<EnvPairs>& copied);

struct StartRequest {
  std::filesystem::path path;
  std::optional<std::string> host;
  std::optional<std::filesystem::path> log_file;
  std::optional<EnvPairs> copied;
};
// Starts "<path> serve" in its own session, watched by an "ollama-server" thread; the start's
// error text when the system refuses.
[[nodiscard]] core::Status spawn_ollama_program(const StartRequest& request);

void emit_ai_launch(const AiHost& host, const LaunchState& state);
[[nodiscard]] core::asio::awaitable<LaunchState> launch_ollama(AiHost host, bool force);
[[nodiscard]] core::asio::awaitable<LaunchState> start_ollama_process(
    AiHost host, OllamaProgram program, std::optional<EnvPairs> copied);
[[nodiscard]] core::asio::awaitable<LaunchState> wait_for_ollama(AiHost host, std::string path,
                                                                 std::string label);

// ---------------------------------------------------------------------------------------------
// Processes on the port

struct ProcessRecord {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> parent;
  std::string name;                    // the program file's name, else the short name
  std::optional<std::string> program;  // the program file
};

struct OllamaProcess {
  std::uint32_t pid = 0;
  std::string name;
  friend bool operator==(const OllamaProcess&, const OllamaProcess&) = default;
};

struct ServerLocation {
  enum class Kind { Free, AnotherProgram, Ollama };
  Kind kind = Kind::Free;
  std::vector<OllamaProcess> servers;   // the top Ollama processes
  std::optional<std::string> program;   // the first top's program file; none: unknown
};

[[nodiscard]] core::Result<std::uint16_t> ollama_port_from_address(std::string_view address);
[[nodiscard]] std::vector<ProcessRecord> process_list_snapshot();
[[nodiscard]] std::vector<OllamaProcess> ollama_server_processes(
    const std::vector<ProcessRecord>& snapshot, const std::vector<std::uint32_t>& listeners);
[[nodiscard]] std::vector<OllamaProcess> add_ollama_descendants(
    const std::vector<ProcessRecord>& snapshot, std::vector<OllamaProcess> list);
[[nodiscard]] ServerLocation locate_ollama_server(const std::vector<ProcessRecord>& snapshot,
                                                  const std::vector<std::uint32_t>& listeners);
// The Ollama settings of a process's environment (OLLAMA_MODELS made absolute against its
// working folder); none when unreadable or gone. Waits at most 2 s.
[[nodiscard]] std::optional<EnvPairs> read_server_environment(std::uint32_t pid);
[[nodiscard]] EnvPairs ollama_settings_of(const std::vector<std::string>& environment,
                                          const std::optional<std::string>& working_folder);

struct RestartPlan {
  std::string how;  // "start", "app" (never here) or "server"
  bool settings_readable = true;
};
[[nodiscard]] core::Result<std::string> restartable_ollama_address(const Ai& ai);
[[nodiscard]] core::Result<RestartPlan> probe_ollama_server(const std::string& address);
struct ServerStart {
  OllamaProgram program;
  std::optional<EnvPairs> copied;
};
[[nodiscard]] core::Result<std::optional<ServerStart>> stop_ollama_server(const std::string& address,
                                                                          bool defaults);
// The processes ended by the offline switch: how many were on the stop list.
[[nodiscard]] core::Result<std::size_t> stop_local_ollama_server(const std::string& address);

[[nodiscard]] core::asio::awaitable<core::Result<core::OrderedJson>> ai_restart_plan(AiHost host);
[[nodiscard]] core::asio::awaitable<core::Result<LaunchState>> ai_restart_ollama(AiHost host,
                                                                                 bool defaults);
// Whether another program than Ollama holds the port of `base`, and the port.
[[nodiscard]] std::pair<bool, std::uint16_t> probe_port_holder(const std::string& base);

// The addresses whose server this application restarted.
void add_restarted_address(const std::string& address);
[[nodiscard]] bool was_restarted(const std::string& address);

// ---------------------------------------------------------------------------------------------

template <class T>
core::asio::awaitable<T> on_blocking_pool(core::Runtime& runtime, std::function<T()> fn) {
  namespace asio = core::asio;
  // Not a coroutine itself: the work travels as an initiation argument, stored by Asio.
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [&runtime](auto handler, std::function<T()> work) {
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        runtime.spawn_blocking([shared, work = std::move(work), executor] {
          auto value = std::make_shared<T>(work());
          asio::post(executor, [shared, value] { std::move(*shared)(std::move(*value)); });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace talvick::ai
