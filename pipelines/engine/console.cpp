/*
 * Stores console lines per pipeline and turns long-running steps into stall lines. Writers and the
 * watchdog work in two phases: they change ConsoleState under its lock, then call onward with the
 * lock released. Readers get copies, so they hold nothing that later pushes could change. When the
 * lock can't be taken, each function that needs it returns early.
 */
#include "pipelines/engine/console.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/thread.h"
#include "shell/app.h"

namespace talvick::pipelines::engine {

std::string_view console_level_text(ConsoleLevel level) {
  switch (level) {
    case ConsoleLevel::Info:
      return "info";
    case ConsoleLevel::Ok:
      return "ok";
    case ConsoleLevel::Wait:
      return "wait";
    case ConsoleLevel::Approval:
      return "approval";
    case ConsoleLevel::Stall:
      return "stall";
    case ConsoleLevel::Error:
      return "error";
  }
  // Reached only by a value outside the enum, such as one made by a cast. With no default case, a
  // compiler can still warn about a level that was added without a text.
  return "info";
}

core::OrderedJson console_line_json(const ConsoleLine& line) {
  core::OrderedJson o = core::OrderedJson::object();
  o["seq"] = line.seq;
  o["workflowId"] = line.workflowId;
  o["at"] = line.at;
  o["level"] = console_level_text(line.level);
  o["text"] = line.text;
  if (line.nodeId) o["nodeId"] = *line.nodeId;
  if (line.runId) o["runId"] = *line.runId;
  return o;
}

void push_console_line(PipelineConsole& console, std::string_view workflow_id, ConsoleLevel level,
                       std::optional<std::string> node_id, std::optional<std::string> run_id,
                       std::string text, std::uint64_t at) {
  // Declared outside the locked block, so the copy for the sink outlives the lock and any trimming
  // of the queue.
  ConsoleLine line;
  {
    auto state = console.state.lock();
    if (!state) return;
    // nextSeq holds the last number given out, so it is raised first: from 0, the first line gets
    // 1.
    line.seq = ++(*state)->nextSeq;
    line.workflowId = std::string(workflow_id);
    line.at = at;
    line.level = level;
    line.text = std::move(text);
    line.nodeId = std::move(node_id);
    line.runId = std::move(run_id);
    auto& queue = (*state)->lines[line.workflowId];
    queue.push_back(line);
    while (queue.size() > kConsoleLinesPerPipeline) queue.pop_front();
  }
  console.send(line);
}

std::vector<ConsoleLine> console_lines(PipelineConsole& console, std::string_view workflow_id) {
  auto state = console.state.lock();
  if (!state) return {};
  auto it = (*state)->lines.find(std::string(workflow_id));
  if (it == (*state)->lines.end()) return {};
  return {it->second.begin(), it->second.end()};
}

void clear_console_lines(PipelineConsole& console, std::string_view workflow_id) {
  auto state = console.state.lock();
  if (!state) return;
  // find adds no entry for an unknown pipeline, as operator[] would.
  if (auto it = (*state)->lines.find(std::string(workflow_id)); it != (*state)->lines.end())
    it->second.clear();
}

void emit_console_line(shell::App& app, const ConsoleLine& line) {
  app.emit("pipelines_console", core::Json(console_line_json(line)), shell::EventTarget::all());
}

void console_watchdog_pass(PipelineConsole& console, std::uint64_t now_ms) {
  struct Note {
    std::string workflow_id;
    std::string node_id;
    std::string run_id;
    std::string text;
  };
  // Gathered under the lock and pushed after it, because push_console_line takes the same lock.
  std::vector<Note> notes;
  {
    auto state = console.state.lock();
    if (!state) return;
    for (auto& [run_id, entry] : (*state)->running) {
      for (auto& step : entry.steps) {
        if (step.status != store::StepStatus::Running || step.retryAt || step.awaitingApproval)
          continue;
        std::uint64_t base = step.notedAt.value_or(step.startedAt);
        // Unsigned subtraction would wrap to a huge age when the clock stands before base, so such
        // a step counts as 0 ms old.
        std::uint64_t since = now_ms > base ? now_ms - base : 0;
        if (since < static_cast<std::uint64_t>(kStillRunningNoteMs)) continue;
        step.notedAt = now_ms;
        std::uint64_t running_for = now_ms > step.startedAt ? now_ms - step.startedAt : 0;
        notes.push_back({entry.workflowId, step.nodeId, run_id,
                         fmt::format("{} is still running after {}", step.name,
                                     core::duration_text(running_for))});
      }
    }
  }
  for (auto& note : notes)
    push_console_line(console, note.workflow_id, ConsoleLevel::Stall, std::move(note.node_id),
                      std::move(note.run_id), std::move(note.text), now_ms);
}

void console_watchdog_thread(std::weak_ptr<PipelineConsole> console, core::Clock& clock) {
  for (;;) {
    {
      // The strong reference ends with this block, so the sleep below doesn't keep the console
      // alive.
      auto held = console.lock();
      if (!held) return;
      auto now = clock.now_ms();
      // A negative clock reading would turn into a huge unsigned time and make steps look overdue,
      // so it counts as 0.
      console_watchdog_pass(*held, now > 0 ? static_cast<std::uint64_t>(now) : 0);
    }
    clock.sleep_for(kWatchdogPeriodMs);
  }
}

std::thread start_console_thread(std::weak_ptr<PipelineConsole> console, core::Clock& clock) {
  // The clock is captured by reference and must outlive the thread.
  return core::spawn_thread("pipelines-console", [console = std::move(console), &clock] {
    console_watchdog_thread(console, clock);
  });
}

}  // namespace talvick::pipelines::engine
