/*
 * Turns each recorded state of a run into console lines and one "pipelines_run" event for the
 * application. on_run_event compares the record with what the console last knew of that run, so a
 * record that changes nothing adds no line. The table of running runs in the console's state is
 * that memory: an entry appears with a run's first record and goes when the run has finished.
 * Lines are collected while the state is locked and pushed after it is released, with redaction
 * applied to the finished text.
 */
#include "pipelines/engine/run_events.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>

#include "core/text.h"
#include "pipelines/store/document.h"
#include "shell/app.h"

namespace talvick::pipelines::engine {

using store::RunRecord;
using store::RunStatus;
using store::StepLog;
using store::StepStatus;

namespace {

using core::decode_utf8;

std::string redacted(const RunRedaction& redact, std::string_view run_id, std::string text) {
  if (!redact) return text;
  return redact(run_id, text);
}

struct PendingLine {
  std::string text;
  std::optional<std::string> node_id;
  ConsoleLevel level;
  std::uint64_t at;
};

// The step as last seen is in known, null the first time. No result means the change isn't worth a
// line; the caller still remembers the new state.
std::optional<PendingLine> step_line(const StepLog& step, const RunningStep* known) {
  auto line = [&](std::string text, ConsoleLevel level) {
    return PendingLine{std::move(text), step.node_id, level,
                       step.finished_at.value_or(step.started_at)};
  };
  const std::string& name = step.name;
  switch (step.status) {
    case StepStatus::Running: {
      if (step.retry_at) {
        // The wait counts from the later of start and finish: started at 1000, finished at 5000
        // and due at 65000 gives 60000 ms. A due time already past gives 0 instead of wrapping
        // around. The attempt shown is the coming one, so one more than the count.
        std::uint64_t from = std::max(step.started_at, step.finished_at.value_or(0));
        std::uint64_t wait = *step.retry_at > from ? *step.retry_at - from : 0;
        return line(
            fmt::format("{}: the service asked to wait; trying again in {} (attempt {})", name,
                        core::duration_text(wait), static_cast<std::uint64_t>(step.attempts) + 1),
            ConsoleLevel::Wait);
      }
      // Announced once per attempt: going from 1 to 2 gives a line, a further record with 2 does
      // not.
      if (step.attempts >= 2 && (!known || known->attempts != step.attempts))
        return line(fmt::format("{}: trying again (attempt {})", name, step.attempts),
                    ConsoleLevel::Stall);
      if (!known || known->status != StepStatus::Running)
        return line(name + "\u2026", ConsoleLevel::Info);
      // Still running with no new attempt, for example when only the retry time was cleared.
      return std::nullopt;
    }
    case StepStatus::Waiting:
      return line(name + ": waiting for your approval (Approvals)", ConsoleLevel::Approval);
    case StepStatus::Succeeded: {
      std::uint64_t end = step.finished_at.value_or(step.started_at);
      std::string branch = step.port ? fmt::format(" (took \u201c{}\u201d)", *step.port) : "";
      return line(
          fmt::format("{}: done in {}{}", name,
                      short_duration_text(end > step.started_at ? end - step.started_at : 0),
                      branch),
          ConsoleLevel::Ok);
    }
    case StepStatus::Failed:
      return line(fmt::format("{} failed: {}", name, console_error_text(step.error)),
                  ConsoleLevel::Error);
    case StepStatus::Skipped:
      return std::nullopt;
    case StepStatus::Rejected:
      return line(name + ": you turned it down; the run stops here", ConsoleLevel::Stall);
    case StepStatus::Expired:
      // The error is compared as a whole, so this wording must stay equal to the one the step is
      // expired with; any other text gets the general line below.
      if (step.error && *step.error == "Waited more than 24 hours for the local AI")
        return line(
            name + ": waited more than 24 hours for the local AI; Run again is in run history",
            ConsoleLevel::Stall);
      return line(name + ": nobody answered in time; Run again is in run history",
                  ConsoleLevel::Stall);
    case StepStatus::Interrupted:
      return line(name + ": interrupted (Talvick quit while it ran)", ConsoleLevel::Error);
    case StepStatus::Cancelled:
      return line(name + ": cancelled in the Work Queue; the run stops here", ConsoleLevel::Stall);
  }
  return std::nullopt;
}

// The run must have a finish time, which is read without a check; on_run_event calls this only
// when there is one.
PendingLine run_end_line(const RunRecord& run) {
  std::uint64_t end = *run.finished_at;
  std::string d = short_duration_text(end > run.started_at ? end - run.started_at : 0);
  auto line = [&](std::string text, ConsoleLevel level) {
    return PendingLine{std::move(text), std::nullopt, level, end};
  };
  switch (run.status) {
    // A finish time with an unfinished status still closes the run in the console, with a neutral
    // line.
    case RunStatus::Running:
    case RunStatus::Waiting:
      return line("Run ended", ConsoleLevel::Info);
    case RunStatus::Succeeded:
      return line("Run finished in " + d, ConsoleLevel::Ok);
    case RunStatus::Failed:
      return line("Run failed after " + d, ConsoleLevel::Error);
    case RunStatus::Rejected:
      return line("Run stopped after " + d, ConsoleLevel::Stall);
    case RunStatus::Expired:
      return line("Run expired after " + d, ConsoleLevel::Stall);
    case RunStatus::Interrupted:
      return line("Run interrupted", ConsoleLevel::Error);
    case RunStatus::Cancelled:
      return line("Run cancelled after " + d, ConsoleLevel::Stall);
  }
  return line("Run ended", ConsoleLevel::Info);
}

}  // namespace

std::string short_duration_text(std::uint64_t ms) {
  if (ms < 1000) return fmt::format("{} ms", ms);
  if (ms < 60'000) {
    // Rounds to the nearest tenth in whole numbers: 1249 ms gives 12 tenths, "1.2 s", and 1250 ms
    // gives 13, "1.3 s".
    std::uint64_t tenths = (ms + 50) / 100;
    return fmt::format("{}.{} s", tenths / 10, tenths % 10);
  }
  return core::duration_text(ms);
}

// Makes an error fit one console line: each run of white space becomes one space, the ends are
// trimmed, and at most 300 characters stay before the ellipsis. Characters are code points, not
// bytes, so a cut never splits a UTF-8 sequence.
std::string console_error_text(const std::optional<std::string>& error) {
  if (!error) return "no reason given";
  const std::string& text = *error;
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  bool cut = false;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_utf8(text, i);
    if (u_isUWhiteSpace(static_cast<UChar32>(cp))) {
      // A space is only noted here and written once another visible character follows. So trailing
      // white space is dropped, and 300 characters followed by a line break are not marked as cut.
      pending_space = !out.empty();
    } else {
      if (pending_space) {
        if (chars == 300) {
          cut = true;
          break;
        }
        out.push_back(' ');
        ++chars;
        pending_space = false;
      }
      if (chars == 300) {
        cut = true;
        break;
      }
      out.append(text, i, len);
      ++chars;
    }
    i += len;
  }
  if (cut) out += "\u2026";
  return out;
}

void on_run_event(shell::App& app, PipelineConsole& console, const RunRedaction& redact,
                  const RunRecord& recorded) {
  // The step errors are redacted before anything is made of them: a hidden value that spans a
  // line break would no longer match once the line is tidied.
  RunRecord run = recorded;
  if (redact) {
    for (auto& step : run.steps)
      if (step.error) step.error = redact(run.id, *step.error);
  }
  std::vector<PendingLine> lines;
  // If the state can't be had, no lines are written, but the event at the end is still sent.
  if (auto state = console.state.lock()) {
    auto& running = (*state)->running;
    auto it = running.find(run.id);
    // No entry means the run hasn't been announced yet. A run whose first record is already
    // finished gets its start, step and end lines in this one call.
    if (it == running.end()) {
      lines.push_back({"Run started", run.trigger_node_id, ConsoleLevel::Info, run.started_at});
      it = running.emplace(run.id, RunConsoleEntry{run.workflow_id, {}}).first;
    }
    auto& steps = it->second.steps;
    for (const StepLog& step : run.steps) {
      auto known = std::find_if(steps.begin(), steps.end(),
                                [&](const RunningStep& s) { return s.nodeId == step.node_id; });
      const RunningStep* before = known == steps.end() ? nullptr : &*known;
      // Name and start time are refreshed below but don't count as a change, so they cause no
      // line.
      bool changed = !before || before->status != step.status ||
                     before->attempts != step.attempts || before->retryAt != step.retry_at;
      if (changed) {
        // This has to come before the update below: before points at the remembered step itself,
        // and the old values would be gone.
        if (auto line = step_line(step, before)) lines.push_back(std::move(*line));
      }
      if (!before) {
        steps.push_back(RunningStep{step.node_id, step.name, step.status, step.attempts,
                                    step.started_at, step.retry_at, std::nullopt, false});
      } else {
        known->status = step.status;
        known->attempts = step.attempts;
        known->retryAt = step.retry_at;
        known->name = step.name;
        known->startedAt = step.started_at;
        if (known->status != StepStatus::Running) known->awaitingApproval = false;
      }
    }
    if (run.finished_at) {
      // Erasing the entry also destroys the steps referred to above, so it has to follow the loop.
      running.erase(it);
      lines.push_back(run_end_line(run));
    }
  }
  // The whole line is redacted, not just the error, since step names and branch names can hold
  // hidden texts too.
  for (auto& line : lines)
    push_console_line(console, run.workflow_id, line.level, std::move(line.node_id), run.id,
                      redacted(redact, run.id, std::move(line.text)), line.at);

  app.emit("pipelines_run", core::Json(store::run_record_json(run)), shell::EventTarget::all());
}

store::RunObserver make_run_observer(shell::App& app, std::shared_ptr<PipelineConsole> console,
                                     RunRedaction redact) {
  // The observer shares ownership of the console but only refers to the app, which must outlive
  // it.
  return [&app, console = std::move(console), redact = std::move(redact)](const RunRecord& run) {
    on_run_event(app, *console, redact, run);
  };
}

}  // namespace talvick::pipelines::engine
