/*
 * Feeds hand-built run records to the run observer on a headless app and checks the console lines,
 * the emitted events and the state the console remembers. Observed ties these together: its
 * console emits each line into the same app that receives the run events, so one list shows the
 * order of both. The observer compares a report with what it remembers of the run, so successive
 * reports on one Observed build on each other, and a test that needs a clean start makes another.
 */
#include "pipelines/engine/run_events.h"

#include <gtest/gtest.h>

#include "pipelines/store/document.h"
#include "shell/headless.h"

namespace talvick::pipelines::engine {
namespace {

using core::Json;
using store::RunRecord;
using store::RunStatus;
using store::StepLog;
using store::StepStatus;

std::unique_ptr<shell::headless::HeadlessApp> make_app() {
  shell::Builder builder;
  builder.context.info = {"Talvick", "0.1.1", "app.talvick"};
  return std::make_unique<shell::headless::HeadlessApp>(std::move(builder));
}

// The start is fixed at 1000, so a test sets a duration through finished_at alone: 1999 reads as
// 999 ms. The id is copied, not moved, because the name is built from it afterwards.
StepLog step(std::string id, StepStatus status, std::uint32_t attempts = 1) {
  StepLog s;
  s.node_id = id;
  s.type_id = "local.notify.show";
  s.name = "Step " + id;
  s.status = status;
  s.started_at = 1000;
  s.attempts = attempts;
  return s;
}

// The same run id in every record makes successive reports count as one run. The run starts at
// 500, before its steps' 1000, so the time on a line shows whether it came from the run or from a
// step.
RunRecord run_of(std::vector<StepLog> steps, std::optional<std::uint64_t> finished = std::nullopt,
                 RunStatus status = RunStatus::Running) {
  RunRecord r;
  r.id = "run1";
  r.workflow_id = "wf";
  r.trigger_node_id = "t";
  r.started_at = 500;
  r.finished_at = finished;
  r.status = status;
  r.steps = std::move(steps);
  return r;
}

// Pushes lines into a console whose lines the test reads back, with the app's events recorded.
struct Observed {
  // Declared first because the console's callback and the observer both use it: members are
  // initialised in this order and destroyed in reverse. Both lambdas capture `this`, so an
  // Observed has to stay where it was built.
  std::unique_ptr<shell::headless::HeadlessApp> app = make_app();
  std::shared_ptr<PipelineConsole> console = std::make_shared<PipelineConsole>(
      [this](const ConsoleLine& line) { emit_console_line(*app, line); });
  // Looked up at each call, so a test can set it after the observer was made; while empty, texts
  // pass unchanged.
  RunRedaction redact;
  store::RunObserver observer = make_run_observer(*app, console, [this](auto id, auto text) {
    return redact ? redact(id, text) : std::string(text);
  });

  // The texts of the lines written by one report.
  std::vector<std::string> report(const RunRecord& run) {
    // Lines from this index on belong to the new report, which holds as long as the console drops
    // no older line in between.
    auto before = console_lines(*console, "wf").size();
    observer(run);
    auto lines = console_lines(*console, "wf");
    std::vector<std::string> out;
    for (std::size_t i = before; i < lines.size(); ++i) out.push_back(lines[i].text);
    return out;
  }
  ConsoleLine last() { return console_lines(*console, "wf").back(); }
};

TEST(ShortDuration, MillisecondsSecondsThenWholeDurations) {
  // The pairs sit on the edges: 1049 rounds down to 1.0 and 1050 up to 1.1, while 60'000 already
  // leaves the decimal form for whole minutes.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 ms"},           {999, "999 ms"},    {1000, "1.0 s"},    {1049, "1.0 s"},
      {1050, "1.1 s"},       {12'345, "12.3 s"}, {59'949, "59.9 s"}, {60'000, "1 min"},
      {61'000, "1 min 1 s"}, {3'600'000, "1 h"}};
  for (auto [ms, text] : cases) EXPECT_EQ(short_duration_text(ms), text) << ms;
}

TEST(ConsoleErrorText, OneLineAtMostThreeHundredCharacters) {
  EXPECT_EQ(console_error_text(std::nullopt), "no reason given");
  // U+3000 is the ideographic space; together with the tab and the blanks around it, it must
  // become one plain space.
  EXPECT_EQ(console_error_text("  The server said:\r\n\n  no\tway \u3000 today\n"),
            "The server said: no way today");
  EXPECT_EQ(console_error_text(std::string(300, 'x')), std::string(300, 'x'));
  EXPECT_EQ(console_error_text(std::string(301, 'x')), std::string(300, 'x') + "\u2026");
  // Characters count, not bytes.
  std::string wide;
  // Each of these characters takes two bytes in UTF-8, so a cut that counted bytes would keep only
  // 150 of them.
  for (int i = 0; i < 301; ++i) wide += "\u00e9";
  std::string cut;
  for (int i = 0; i < 300; ++i) cut += "\u00e9";
  EXPECT_EQ(console_error_text(wide), cut + "\u2026");
  // A space at the cut counts as the 301st character.
  EXPECT_EQ(console_error_text(std::string(300, 'y') + "  z"), std::string(300, 'y') + "\u2026");
  // With nothing but white space after the 300th character, the trim leaves exactly 300, so no
  // ellipsis is added.
  EXPECT_EQ(console_error_text(std::string(300, 'y') + "  \n"), std::string(300, 'y'));
}

TEST(RunEvents, AWholeRunTellsItsStoryInOrder) {
  Observed o;
  auto running = step("a", StepStatus::Running);
  EXPECT_EQ(o.report(run_of({running})), (std::vector<std::string>{"Run started", "Step a\u2026"}));
  auto first = console_lines(*o.console, "wf")[0];
  EXPECT_EQ(first.nodeId, "t");  // the trigger
  EXPECT_EQ(first.at, 500u);
  EXPECT_EQ(first.runId, "run1");
  EXPECT_EQ(first.level, ConsoleLevel::Info);

  auto done = step("a", StepStatus::Succeeded);
  done.finished_at = 1999;
  done.port = "yes";
  auto b = step("b", StepStatus::Skipped);
  // Step a took 1999 - 1000 = 999 ms and the run 2500 - 500 = 2000 ms. The skipped step b adds no
  // line.
  EXPECT_EQ(o.report(run_of({done, b}, 2500, RunStatus::Succeeded)),
            (std::vector<std::string>{"Step a: done in 999 ms (took \u201cyes\u201d)",
                                      "Run finished in 2.0 s"}));
  auto lines = console_lines(*o.console, "wf");
  // Indexes 0 and 1 are the first report's lines, so 2 is the step's end and 3 the run's end.
  EXPECT_EQ(lines[2].at, 1999u);
  EXPECT_EQ(lines[2].level, ConsoleLevel::Ok);
  // Unlike the start line, which points at the trigger, the end line belongs to no node.
  EXPECT_EQ(lines[3].nodeId, std::nullopt);
  EXPECT_EQ(lines[3].at, 2500u);
  EXPECT_EQ(lines[3].runId, "run1");

  // The event follows the lines of each report.
  auto events = o.app->emitted();
  std::vector<std::string> names;
  for (auto& e : events) names.push_back(e.event);
  EXPECT_EQ(names,
            (std::vector<std::string>{"pipelines_console", "pipelines_console", "pipelines_run",
                                      "pipelines_console", "pipelines_console", "pipelines_run"}));
  EXPECT_EQ(events.back().payload,
            Json(store::run_record_json(run_of({done, b}, 2500, RunStatus::Succeeded))));

  // An ended run is forgotten: a further report starts over.
  EXPECT_EQ(
      o.report(run_of({done}, 2500, RunStatus::Succeeded)),
      (std::vector<std::string>{"Run started", "Step a: done in 999 ms (took \u201cyes\u201d)",
                                "Run finished in 2.0 s"}));
  // The second ending also removed the run's entry, so nothing remembered piles up from ended
  // runs.
  EXPECT_TRUE(o.console->state.lock().value()->running.empty());
}

TEST(RunEvents, StepLinesByStatus) {
  struct Case {
    StepStatus status;
    std::optional<std::string> error;
    std::optional<std::string> text;
    ConsoleLevel level = ConsoleLevel::Info;
  };
  // The two Expired rows with a reason differ only in the final full stop: the first text is
  // repeated in the line, the second gives way to the wording about nobody answering.
  const Case cases[] = {
      {StepStatus::Waiting,
       {},
       "Step a: waiting for your approval (Approvals)",
       ConsoleLevel::Approval},
      {StepStatus::Failed, "boom\nagain", "Step a failed: boom again", ConsoleLevel::Error},
      {StepStatus::Failed, {}, "Step a failed: no reason given", ConsoleLevel::Error},
      {StepStatus::Skipped, {}, std::nullopt},
      {StepStatus::Rejected,
       {},
       "Step a: you turned it down; the run stops here",
       ConsoleLevel::Stall},
      {StepStatus::Expired, "Waited more than 24 hours for the local AI",
       "Step a: waited more than 24 hours for the local AI; Run again is in run history",
       ConsoleLevel::Stall},
      {StepStatus::Expired, "Waited more than 24 hours for the local AI.",
       "Step a: nobody answered in time; Run again is in run history", ConsoleLevel::Stall},
      {StepStatus::Interrupted,
       {},
       "Step a: interrupted (Talvick quit while it ran)",
       ConsoleLevel::Error},
      {StepStatus::Cancelled,
       {},
       "Step a: cancelled in the Work Queue; the run stops here",
       ConsoleLevel::Stall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(store::step_status_name(c.status)));
    // A new console for each case, so that every status is a first report and follows "Run
    // started".
    Observed o;
    auto s = step("a", c.status);
    s.error = c.error;
    // A waiting step has no end yet, so its line carries the start, 1000, instead of 1500.
    if (c.status != StepStatus::Waiting) s.finished_at = 1500;
    auto lines = o.report(run_of({s}));
    if (!c.text) {
      EXPECT_EQ(lines, (std::vector<std::string>{"Run started"}));
      // Remembered all the same: it is not reported again.
      EXPECT_EQ(o.report(run_of({s})), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"Run started", *c.text}));
    EXPECT_EQ(o.last().level, c.level);
    EXPECT_EQ(o.last().nodeId, "a");
    EXPECT_EQ(o.last().at, c.status == StepStatus::Waiting ? 1000u : 1500u);
  }
}

TEST(RunEvents, RetriesAndServiceWaits) {
  Observed o;
  EXPECT_EQ(o.report(run_of({step("a", StepStatus::Running, 1)})),
            (std::vector<std::string>{"Run started", "Step a\u2026"}));
  // The same report again: no line, the event all the same.
  auto events_before = o.app->emitted().size();
  EXPECT_EQ(o.report(run_of({step("a", StepStatus::Running, 1)})), std::vector<std::string>{});
  EXPECT_EQ(o.app->emitted().size(), events_before + 1);
  EXPECT_EQ(o.app->emitted().back().event, "pipelines_run");

  EXPECT_EQ(o.report(run_of({step("a", StepStatus::Running, 2)})),
            (std::vector<std::string>{"Step a: trying again (attempt 2)"}));
  EXPECT_EQ(o.last().level, ConsoleLevel::Stall);

  auto waiting = step("a", StepStatus::Running, 2);
  // retry_at is a point in time, not a length: 62'000 less the start at 1000 leaves 61 s. The
  // attempt named is the coming one, 2 + 1.
  waiting.retry_at = 1000 + 61'000;
  EXPECT_EQ(o.report(run_of({waiting})),
            (std::vector<std::string>{
                "Step a: the service asked to wait; trying again in 1 min 1 s (attempt 3)"}));
  EXPECT_EQ(o.last().level, ConsoleLevel::Wait);
  // The wait counts from the later of start and end.
  waiting.finished_at = 31'000;
  // Counted from the end at 31'000, 9 s remain; from the start it would be 39 s. The attempts are
  // unchanged, yet the new wait is told.
  waiting.retry_at = 40'000;
  EXPECT_EQ(o.report(run_of({waiting})),
            (std::vector<std::string>{
                "Step a: the service asked to wait; trying again in 9 s (attempt 3)"}));
  // The wait over and the same attempts: not a new attempt, and still running: no line.
  EXPECT_EQ(o.report(run_of({step("a", StepStatus::Running, 2)})), std::vector<std::string>{});
  // First reported at attempt 2.
  Observed fresh;
  EXPECT_EQ(fresh.report(run_of({step("a", StepStatus::Running, 2)})),
            (std::vector<std::string>{"Run started", "Step a: trying again (attempt 2)"}));
}

TEST(RunEvents, BackFromWaitingToRunningSaysSoAgain) {
  Observed o;
  o.report(run_of({step("a", StepStatus::Running, 1)}));
  EXPECT_EQ(o.report(run_of({step("a", StepStatus::Waiting, 1)})),
            (std::vector<std::string>{"Step a: waiting for your approval (Approvals)"}));
  // The attempts stay at 1, so the change of status alone brings back the start line, not the
  // retry line.
  EXPECT_EQ(o.report(run_of({step("a", StepStatus::Running, 1)})),
            (std::vector<std::string>{"Step a\u2026"}));
}

TEST(RunEvents, DurationsOfStepsAndRunEnds) {
  struct Case {
    std::uint64_t took;
    const char* text;
  };
  for (auto c : {Case{999, "999 ms"}, Case{1000, "1.0 s"}, Case{61'000, "1 min 1 s"}}) {
    Observed o;
    auto s = step("a", StepStatus::Succeeded);
    s.finished_at = 1000 + c.took;
    // Index 0 is "Run started"; the step's line follows it.
    EXPECT_EQ(o.report(run_of({s}))[1], std::string("Step a: done in ") + c.text);
  }
  struct End {
    RunStatus status;
    const char* text;
    ConsoleLevel level;
  };
  // Running and Waiting are here because a set finished_at ends the run whatever its status says;
  // they get the neutral wording. The others measure 2000 - 500 = 1.5 s.
  const End ends[] = {
      {RunStatus::Running, "Run ended", ConsoleLevel::Info},
      {RunStatus::Waiting, "Run ended", ConsoleLevel::Info},
      {RunStatus::Succeeded, "Run finished in 1.5 s", ConsoleLevel::Ok},
      {RunStatus::Failed, "Run failed after 1.5 s", ConsoleLevel::Error},
      {RunStatus::Rejected, "Run stopped after 1.5 s", ConsoleLevel::Stall},
      {RunStatus::Expired, "Run expired after 1.5 s", ConsoleLevel::Stall},
      {RunStatus::Interrupted, "Run interrupted", ConsoleLevel::Error},
      {RunStatus::Cancelled, "Run cancelled after 1.5 s", ConsoleLevel::Stall},
  };
  for (const auto& e : ends) {
    Observed o;
    EXPECT_EQ(o.report(run_of({}, 2000, e.status)),
              (std::vector<std::string>{"Run started", e.text}));
    EXPECT_EQ(o.last().level, e.level);
  }
  // An end before the start reads 0.
  Observed o;
  // The times are unsigned, so a plain 100 - 500 would wrap round to a huge duration.
  EXPECT_EQ(o.report(run_of({}, 100, RunStatus::Failed))[1], "Run failed after 0 ms");
}

TEST(RunEvents, KeepsTheApprovalMarkOnlyWhileTheStepRuns) {
  Observed o;
  o.report(run_of({step("a", StepStatus::Running)}));
  {
    // The lock is held only inside this block, because the next report needs the console's state
    // too.
    auto state = o.console->state.lock();
    auto& s = (*state)->running["run1"].steps[0];
    s.awaitingApproval = true;
    // No report supplies this value, so finding it later proves that it was carried over from the
    // remembered step.
    s.notedAt = 777;
  }
  o.report(run_of({step("a", StepStatus::Running, 1)}));
  {
    auto state = o.console->state.lock();
    const auto& s = (*state)->running["run1"].steps[0];
    EXPECT_TRUE(s.awaitingApproval);
    EXPECT_EQ(s.notedAt, 777u);
  }
  auto failed = step("a", StepStatus::Failed);
  failed.name = "Renamed";
  // The failed step leaves the run without an end, so its entry is still there to inspect: name
  // and status come from the new record, notedAt survives and the approval mark is cleared.
  o.report(run_of({failed}));
  auto state = o.console->state.lock();
  const auto& s = (*state)->running["run1"].steps[0];
  EXPECT_FALSE(s.awaitingApproval);
  EXPECT_EQ(s.notedAt, 777u);
  EXPECT_EQ(s.name, "Renamed");
  EXPECT_EQ(s.status, StepStatus::Failed);
}

TEST(RunEvents, ABrokenConsoleStillSendsTheRun) {
  Observed o;
  o.console->state.poison();
  // Calls the observer directly, since report() would also read the lines of the broken console.
  o.observer(run_of({step("a", StepStatus::Running)}));
  auto events = o.app->emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "pipelines_run");
}

TEST(RunEvents, HiddenTextsNeverLeaveInLinesOrTheRun) {
  Observed o;
  o.redact = [](std::string_view run_id, std::string_view text) {
    EXPECT_EQ(run_id, "run1");
    std::string out(text);
    // The second text contains a line break, so redaction has to come before white space is
    // collapsed; afterwards "hunter2 line" would no longer match.
    for (std::string_view secret : {"s3cr3t-token", "hunter2\nline"}) {
      // The search restarts from the beginning after each replacement and ends because the
      // replacement contains neither text.
      for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret))
        out.replace(at, secret.size(), "\u2039hidden\u203a");
    }
    return out;
  };
  auto failed = step("a", StepStatus::Failed);
  failed.error = "401 for key s3cr3t-token; password hunter2\nline";
  failed.finished_at = 1200;
  o.report(run_of({failed}));
  EXPECT_EQ(o.last().text,
            "Step a failed: 401 for key \u2039hidden\u203a; password \u2039hidden\u203a");
  for (const auto& e : o.app->emitted()) {
    auto text = e.payload.dump();
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    // Searches for the part before the line break, because dump() writes the break as an escape
    // and the whole text would never match.
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
  auto run = o.app->emitted().back().payload;
  EXPECT_EQ(run["steps"][0]["error"],
            "401 for key \u2039hidden\u203a; password \u2039hidden\u203a");
}

}  // namespace
}  // namespace talvick::pipelines::engine
