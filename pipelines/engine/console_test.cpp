/*
 * Checks the line store, the JSON form and the stall notes, mostly by passing explicit times
 * instead of waiting. SinkRecord collects what reaches the sink behind its own mutex, since in the
 * thread test the lines come from another thread. add_run and step put steps straight into
 * ConsoleState, so console_watchdog_pass can be called with chosen times. Only the last test runs
 * the real thread, on a ManualClock that it advances itself.
 */
#include "pipelines/engine/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/text.h"
#include "shell/headless.h"

namespace talvick::pipelines::engine {
namespace {

using core::Json;
using store::StepStatus;
using namespace std::chrono_literals;

// The lines the sink saw, in order.
struct SinkRecord {
  std::mutex mutex;
  std::vector<ConsoleLine> lines;
  // The returned function captures this, so the record must outlive the console that uses it; the
  // tests declare it first.
  PipelineConsole::Sink sink() {
    return [this](const ConsoleLine& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
  }
  std::vector<ConsoleLine> copy() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

TEST(ConsoleLine, JsonKeepsItsKeyOrderAndLeavesOutAbsentIds) {
  ConsoleLine full{7, "wf", 1234, ConsoleLevel::Approval, "Send: waiting", "n1", "r1"};
  EXPECT_EQ(core::to_json_text(console_line_json(full)),
            R"({"seq":7,"workflowId":"wf","at":1234,"level":"approval","text":"Send: waiting",)"
            R"("nodeId":"n1","runId":"r1"})");
  ConsoleLine bare{1, "wf", 5, ConsoleLevel::Info, "Run now", std::nullopt, std::nullopt};
  EXPECT_EQ(core::to_json_text(console_line_json(bare)),
            R"({"seq":1,"workflowId":"wf","at":5,"level":"info","text":"Run now"})");
  const std::pair<ConsoleLevel, const char*> levels[] = {
      {ConsoleLevel::Info, "info"},   {ConsoleLevel::Ok, "ok"},
      {ConsoleLevel::Wait, "wait"},   {ConsoleLevel::Approval, "approval"},
      {ConsoleLevel::Stall, "stall"}, {ConsoleLevel::Error, "error"}};
  for (auto [level, text] : levels) EXPECT_EQ(console_level_text(level), text);
}

TEST(Console, KeepsAThousandLinesAPipelineNumberedAcrossPipelines) {
  SinkRecord sent;
  PipelineConsole console(sent.sink());
  for (int i = 0; i < 1001; ++i) {
    push_console_line(console, "a", ConsoleLevel::Info, std::nullopt, std::nullopt,
                      "a" + std::to_string(i), 100 + i);
    // True for i = 0, 100, ..., 1000, so "b" gets 11 lines, each numbered right after the line of
    // "a" with the same i.
    if (i % 100 == 0)
      push_console_line(console, "b", ConsoleLevel::Ok, "n", "r", "b" + std::to_string(i), 7);
  }
  auto a = console_lines(console, "a");
  ASSERT_EQ(a.size(), 1000u);
  // The 1001st line of "a" dropped its first; the numbers rise but leave gaps for "b"'s lines.
  EXPECT_EQ(a.front().text, "a1");
  EXPECT_EQ(a.front().seq, 3u);  // a0=1, b0=2, a1=3
  EXPECT_EQ(a.back().text, "a1000");
  EXPECT_EQ(a.back().seq, 1001u + 10u);  // b1000 comes after it
  for (std::size_t i = 1; i < a.size(); ++i) EXPECT_LT(a[i - 1].seq, a[i].seq);
  auto b = console_lines(console, "b");
  ASSERT_EQ(b.size(), 11u);
  EXPECT_EQ(b[1].seq, 103u);  // after a0..a100 and b0
  EXPECT_EQ(b[1].nodeId, "n");
  EXPECT_EQ(b[1].runId, "r");
  EXPECT_TRUE(console_lines(console, "c").empty());

  // Every line went to the sink, the dropped one too.
  auto all = sent.copy();
  // 1001 lines of "a" and 11 of "b".
  ASSERT_EQ(all.size(), 1012u);
  // With a single pushing thread the sink's order matches the numbering, without gaps.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].seq, i + 1);
}

TEST(Console, ClearingKeepsTheNumbering) {
  PipelineConsole console;
  push_console_line(console, "a", ConsoleLevel::Info, {}, {}, "one", 1);
  push_console_line(console, "a", ConsoleLevel::Info, {}, {}, "two", 2);
  clear_console_lines(console, "a");
  EXPECT_TRUE(console_lines(console, "a").empty());
  push_console_line(console, "a", ConsoleLevel::Info, {}, {}, "three", 3);
  auto a = console_lines(console, "a");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].seq, 3u);
}

TEST(Console, TheSinkIsCalledWithoutTheLock) {
  std::vector<std::size_t> seen_sizes;
  std::shared_ptr<PipelineConsole> console;
  // The lambda captures the pointer by reference and runs only on a push, after this assignment
  // has given it its value.
  console = std::make_shared<PipelineConsole>([&](const ConsoleLine& line) {
    // Reading the console from the sink would deadlock if the lock were held.
    seen_sizes.push_back(console_lines(*console, line.workflowId).size());
  });
  push_console_line(*console, "a", ConsoleLevel::Info, {}, {}, "one", 1);
  push_console_line(*console, "a", ConsoleLevel::Info, {}, {}, "two", 2);
  // Sizes 1 and 2 show that a line is already stored when the sink hears of it.
  EXPECT_EQ(seen_sizes, (std::vector<std::size_t>{1, 2}));
}

TEST(Console, ABrokenLockDropsTheLine) {
  SinkRecord sent;
  PipelineConsole console(sent.sink());
  // With the lock broken, the push returns before it numbers, stores or sends anything.
  console.state.poison();
  push_console_line(console, "a", ConsoleLevel::Error, {}, {}, "lost", 1);
  EXPECT_TRUE(sent.copy().empty());
  EXPECT_TRUE(console_lines(console, "a").empty());
  console_watchdog_pass(console, 1'000'000);  // skipped, no crash
}

TEST(Console, LinesGoToEveryWindowAsPipelinesConsole) {
  shell::Builder builder;
  builder.context.info = {"Talvick", "0.1.1", "app.talvick"};
  shell::headless::HeadlessApp app(std::move(builder));
  PipelineConsole console([&](const ConsoleLine& line) { emit_console_line(app, line); });
  push_console_line(console, "wf", ConsoleLevel::Stall, "n", std::nullopt, "held", 9);
  auto events = app.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "pipelines_console");
  // No target means the event goes to all windows. The payload below has no "runId", because the
  // line was pushed without one.
  EXPECT_FALSE(events[0].target);
  EXPECT_EQ(events[0].payload, (Json{{"seq", 1},
                                     {"workflowId", "wf"},
                                     {"at", 9},
                                     {"level", "stall"},
                                     {"text", "held"},
                                     {"nodeId", "n"}}));
}

TEST(DurationText, RoundsUpToWholeSeconds) {
  // A part that is zero is left out, and from one hour on the seconds are dropped. 59001 ms rounds
  // up to 60 s and reads "1 min"; 3659000 ms is 1 h, 0 min and 59 s and reads "1 h".
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 s"},         {1, "1 s"},
      {59'001, "1 min"},  {61'000, "1 min 1 s"},
      {3'659'000, "1 h"}, {3'660'000, "1 h 1 min"},
      {59'000, "59 s"},   {7'200'000, "2 h"}};
  for (auto [ms, text] : cases) EXPECT_EQ(core::duration_text(ms), text) << ms;
}

// A console with one run of one pipeline whose steps are as given.
void add_run(PipelineConsole& console, std::string run_id, std::vector<RunningStep> steps) {
  auto state = console.state.lock();
  // A failed ASSERT_TRUE returns from this helper only, so the calling test would run on without
  // the run.
  ASSERT_TRUE(state);
  (*state)->running[run_id] = RunConsoleEntry{"wf", std::move(steps)};
}

// Leaves retryAt, notedAt and awaitingApproval at their defaults, so a Running step made here is
// due for a note once it is 30 s old.
RunningStep step(std::string id, StepStatus status, std::uint64_t started) {
  RunningStep s;
  s.nodeId = id;
  s.name = "Step " + id;
  s.status = status;
  s.attempts = 1;
  s.startedAt = started;
  return s;
}

TEST(ConsoleWatchdog, NotesOnlyStepsThatReallyRun) {
  SinkRecord sent;
  PipelineConsole console(sent.sink());
  auto retrying = step("retry", StepStatus::Running, 0);
  // The watchdog asks only whether retryAt is set, not whether its time has passed.
  retrying.retryAt = 100'000;
  auto asking = step("ask", StepStatus::Running, 0);
  asking.awaitingApproval = true;
  add_run(console, "r1",
          {step("long", StepStatus::Running, 0), step("young", StepStatus::Running, 10'001),
           step("done", StepStatus::Succeeded, 0), step("wait", StepStatus::Waiting, 0), retrying,
           asking});
  // At 40000 "young" is 29999 ms old, one short of the limit. "done", "wait", "retry" and "ask"
  // are old enough, but their status, retryAt or awaitingApproval rules them out.
  console_watchdog_pass(console, 40'000);
  auto lines = sent.copy();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Step long is still running after 40 s");
  EXPECT_EQ(lines[0].level, ConsoleLevel::Stall);
  EXPECT_EQ(lines[0].at, 40'000u);
  EXPECT_EQ(lines[0].workflowId, "wf");
  EXPECT_EQ(lines[0].nodeId, "long");
  EXPECT_EQ(lines[0].runId, "r1");

  // Each step's first note comes 30 s after its start, the next 30 s after the last note, with
  // the whole time since the start.
  console_watchdog_pass(console, 40'001);
  // "long" was noted at 40000, so at 69999 its note is 29999 ms old and nothing is added; the new
  // second line came from the pass at 40001, when "young" turned exactly 30000 ms old.
  console_watchdog_pass(console, 69'999);
  lines = sent.copy();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].text, "Step young is still running after 30 s");
  console_watchdog_pass(console, 70'000);
  // "young" was noted at 40001 and is due again at 70001, which is 60000 ms after its start at
  // 10001.
  console_watchdog_pass(console, 70'001);
  lines = sent.copy();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].text, "Step long is still running after 1 min 10 s");
  EXPECT_EQ(lines[3].text, "Step young is still running after 1 min");
}

TEST(ConsoleWatchdog, AnApprovalWaitRestartsTheClock) {
  SinkRecord sent;
  PipelineConsole console(sent.sink());
  auto s = step("ask", StepStatus::Running, 0);
  s.notedAt = 50'000;  // the approval wait ended here
  add_run(console, "r1", {s});
  // The age is measured from notedAt: 79999 - 50000 = 29999 is too young, and 80000 gives exactly
  // 30000. The text still counts from the start at 0, hence 80 s.
  console_watchdog_pass(console, 79'999);
  EXPECT_TRUE(sent.copy().empty());
  console_watchdog_pass(console, 80'000);
  ASSERT_EQ(sent.copy().size(), 1u);
  EXPECT_EQ(sent.copy()[0].text, "Step ask is still running after 1 min 20 s");
  // A clock behind the start notes nothing.
  add_run(console, "r2", {step("future", StepStatus::Running, 900'000)});
  // For "future" the base lies ahead of the clock, so its age counts as 0; the step of "r1" was
  // noted only 1 ms ago.
  console_watchdog_pass(console, 80'001);
  EXPECT_EQ(sent.copy().size(), 1u);
}

TEST(ConsoleWatchdog, TheThreadRunsOnItsClockAndEndsWithTheConsole) {
  core::ManualClock clock(0);
  SinkRecord sent;
  auto console = std::make_shared<PipelineConsole>(sent.sink());
  add_run(*console, "r1", {step("long", StepStatus::Running, 0)});
  auto thread = start_console_thread(console, clock);
  // The first pass runs at once; then the thread sleeps on the clock, and nothing is 30 s old.
  while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(sent.copy().empty());

  // One jump ends the first 5 s sleep, and the next pass reads 30000, the first moment at which
  // the step is due.
  clock.advance(30'000);
  while (sent.copy().empty()) std::this_thread::sleep_for(1ms);
  auto lines = sent.copy();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Step long is still running after 30 s");
  EXPECT_EQ(lines[0].at, 30'000u);

  // A run that has ended is no longer watched; without its console the thread ends at its next
  // pass.
  console->state.lock().value()->running.clear();
  std::weak_ptr<PipelineConsole> weak = console;
  console.reset();
  EXPECT_TRUE(weak.expired());
  while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
  // The thread must already be asleep here: time moved before its sleep began would not end that
  // sleep, and the join would wait forever.
  clock.advance(kWatchdogPeriodMs);
  thread.join();
  EXPECT_EQ(sent.copy().size(), 1u);
}

}  // namespace
}  // namespace talvick::pipelines::engine
