// The pipelines' consoles: a short list of plain sentences per pipeline (at most 1000, oldest
// dropped first), each with a time, a level and one sequence number counted across all
// pipelines; the steps of running runs the console watches; and the "pipelines-console" thread,
// which notes a step that has been running for a long time.
//
// Writers push lines from any engine thread. Every line goes to the console's sink (the
// "pipelines_console" event in the application) after the console's lock is released, so the
// events of two lines written at once may arrive out of order: each carries its number.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/guarded.h"
#include "core/json.h"
#include "core/time.h"
#include "pipelines/store/records.h"

namespace talvick::shell {
class App;
}

namespace talvick::pipelines::engine {

enum class ConsoleLevel : std::uint8_t {
  Info = 0,      // progress
  Ok = 1,        // success
  Wait = 2,      // a planned wait (a service's wait, the next check)
  Approval = 3,  // a step waits for the user's approval
  Stall = 4,     // held up or stopped without being an error
  Error = 5,     // failure
};

// "info", "ok", "wait", "approval", "stall", "error".
[[nodiscard]] std::string_view console_level_text(ConsoleLevel level);

// Fields in declared order, also the order of the JSON keys.
struct ConsoleLine {
  std::uint64_t seq = 0;  // one counter for all pipelines; the first line of the program is 1
  std::string workflowId;
  std::uint64_t at = 0;  // Unix ms: the moment the line speaks of, given by its writer
  ConsoleLevel level = ConsoleLevel::Info;
  std::string text;
  std::optional<std::string> nodeId;
  std::optional<std::string> runId;

  friend bool operator==(const ConsoleLine&, const ConsoleLine&) = default;
};

// {"seq", "workflowId", "at", "level", "text", "nodeId", "runId"}, the level as its text; "nodeId"
// and "runId" are left out when absent (never null).
[[nodiscard]] core::OrderedJson console_line_json(const ConsoleLine& line);

// One step of a running run as the console remembers it. The run observer writes status,
// attempts, startedAt, retryAt and name; the watchdog and the approvals badge write notedAt;
// only the badge writes awaitingApproval.
struct RunningStep {
  std::string nodeId;
  std::string name;
  store::StepStatus status = store::StepStatus::Running;
  std::uint32_t attempts = 0;
  std::uint64_t startedAt = 0;
  std::optional<std::uint64_t> retryAt;  // when a service asked the step to wait
  // The last "still running" note, or the end of the step's approval wait.
  std::optional<std::uint64_t> notedAt;
  bool awaitingApproval = false;

  friend bool operator==(const RunningStep&, const RunningStep&) = default;
};

struct RunConsoleEntry {
  std::string workflowId;
  std::vector<RunningStep> steps;  // in the order the steps were first reported
};

inline constexpr std::size_t kConsoleLinesPerPipeline = 1000;

// What the console's one lock guards.
struct ConsoleState {
  std::map<std::string, std::deque<ConsoleLine>> lines;  // by pipeline id, oldest first
  std::map<std::string, RunConsoleEntry> running;        // by run id
  std::uint64_t nextSeq = 0;
};

// One per application, shared by reference counting; the watchdog holds it only weakly.
class PipelineConsole {
 public:
  using Sink = std::function<void(const ConsoleLine&)>;
  explicit PipelineConsole(Sink sink = {}) : sink_(std::move(sink)) {}

  // Hands a new line on; called with no console lock held.
  void send(const ConsoleLine& line) const {
    if (sink_) sink_(line);
  }

  core::Guarded<ConsoleState> state{"pipelines console"};

 private:
  const Sink sink_;
};

// Appends a line to its pipeline's console and hands it to the sink. A broken console lock drops
// the line: nothing is kept and nothing is sent. Never fails.
void push_console_line(PipelineConsole& console, std::string_view workflow_id, ConsoleLevel level,
                       std::optional<std::string> node_id, std::optional<std::string> run_id,
                       std::string text, std::uint64_t at);

// A copy of a pipeline's lines, oldest first (empty when the lock is broken).
[[nodiscard]] std::vector<ConsoleLine> console_lines(PipelineConsole& console,
                                                     std::string_view workflow_id);
// Empties a pipeline's lines; numbering goes on where it was.
void clear_console_lines(PipelineConsole& console, std::string_view workflow_id);

// Sends "pipelines_console" with the line's JSON to every window. The application's sink.
void emit_console_line(shell::App& app, const ConsoleLine& line);

// The watchdog's timing.
inline constexpr core::Millis kWatchdogPeriodMs = 5000;
inline constexpr core::Millis kStillRunningNoteMs = 30000;

// One pass of the watchdog at `now_ms`: every running step that waits neither for a service nor
// for its approval, and whose last note (or start) lies at least 30 s back, gets the stall line
// "{name} is still running after {duration}" with the whole time since it started.
void console_watchdog_pass(PipelineConsole& console, std::uint64_t now_ms);

// The body of the "pipelines-console" thread: a pass at once, then one every 5 s on `clock`,
// until the console no longer exists (the thread ends at its next pass after that).
void console_watchdog_thread(std::weak_ptr<PipelineConsole> console, core::Clock& clock);

// Starts the thread "pipelines-console" running the watchdog. The pipelines start-up starts it
// once and never joins it; tests join it.
[[nodiscard]] std::thread start_console_thread(std::weak_ptr<PipelineConsole> console,
                                               core::Clock& clock = core::system_clock());

}  // namespace talvick::pipelines::engine
