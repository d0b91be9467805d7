/*
 * Checks the step walk and the run driver against a real database in a temporary directory, using
 * small node types whose behaviour is steered by the trigger item. Types registers those node
 * types and notes what ran, while StoreFixture opens the store and collects the records it is
 * given. The StepWalk tests mostly go through run_once, which walks a run on the calling thread.
 * The RunQueue tests start runs through RunDriver and hold one at the Gate, so that others queue
 * behind it in a known order. Both fixtures must outlive the driver, which points at the registry
 * and records into the store.
 */
#include "pipelines/engine/executor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pipelines/engine/invoke.h"
#include "pipelines/engine/run_queue.h"
#include "pipelines/store/test_support.h"

namespace talvick::pipelines::engine {
namespace {

using core::Json;
using registry::NodeType;
using registry::StepContext;
using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;
using store::NodeKind;
using store::RunRecord;
using store::RunStatus;
using store::StepStatus;
using store::Workflow;

// Waits for a condition another thread brings about (never a timing assertion: the limit only
// keeps a broken test from hanging).
template <class F>
bool eventually(F condition) {
  // 2000 tries with 5 ms between them give up after roughly ten seconds; the condition is then
  // checked one last time.
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Opens once and stays open, so later callers pass straight through.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  // Counts arrivals and never goes down. It is atomic so that a test can poll it without taking
  // the mutex.
  std::atomic<int> waiting{0};
  void wait() {
    std::unique_lock lock(mutex);
    // Raised while the mutex is held, so a test that sees 1 knows the run has reached the gate,
    // and release cannot slip in before the wait begins.
    ++waiting;
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      // Setting the flag under the mutex keeps a waiter from missing it between its check and its
      // sleep.
      std::lock_guard guard(mutex);
      open = true;
    }
    cv.notify_all();
  }
};

// The node functions capture this object's address, so it has to stay where it was built for as
// long as runs can call them.
struct Types {
  registry::Registry registry;
  std::mutex mutex;
  std::vector<std::string> order;  // "{pipeline}:{n}" as triggers start
  Gate gate;
  std::atomic<int> sends{0};

  // The returned reference points into the registry's vector and is good only while that vector
  // does not grow past its reserved room.
  NodeType& add(std::string_view id, std::string_view name, NodeKind kind, registry::RunFunction fn) {
    auto type = registry::new_node_type(id, name, kind);
    type.run_fn = std::move(fn);
    registry.types.push_back(std::move(type));
    return registry.types.back();
  }

  Types() {
    // Room for 16 keeps those references valid: seven types are added here and at most one more by
    // a test.
    registry.types.reserve(16);
    add("test.trigger.item", "Item trigger", NodeKind::Trigger,
        [this](const StepContext& ctx, const Json&, const Json& input) {
          {
            // Noted before the gate, so a blocked run appears in the order as well. The lock ends
            // with this block; held during the wait, it would stop other pipelines' triggers from
            // being noted.
            std::lock_guard guard(mutex);
            order.push_back(ctx.run.workflow_id + ":" + input.value("n", Json(0)).dump());
          }
          if (input.value("block", false)) gate.wait();
          return StepOutcome{StepOutput{input, {}}};
        });
    add("test.action.echo", "Echo", NodeKind::Action,
        [](const StepContext&, const Json&, const Json& input) {
          return StepOutcome{StepOutput{input, {}}};
        });
    add("test.action.fail", "Failing step", NodeKind::Action,
        [](const StepContext& ctx, const Json&, const Json&) {
          // The text is hidden before the failure that contains it is returned, so the walk can
          // redact the error.
          ctx.hidden.push_back("s3cr3t-token");
          return StepOutcome{StepFailed{{core::ErrorKind::Other,
                                         "The service refused s3cr3t-token", false, {}}}};
        });
    add("test.logic.if", "If", NodeKind::Logic,
        [](const StepContext&, const Json&, const Json& input) {
          // The port is chosen by the input's flag; a missing flag takes the "false" port.
          return StepOutcome{StepOutput{input, input.value("flag", false) ? "true" : "false"}};
        });
    add("test.action.send", "Send", NodeKind::Action,
        [this](const StepContext&, const Json&, const Json& input) {
          // Counts actual executions, so a send refused by the walk leaves it at 0.
          ++sends;
          return StepOutcome{StepOutput{input, {}}};
        })
        .sends_out = true;
    // The restriction's optional fields are left empty, so nothing in the output can lift the
    // Clipboard mark.
    add("test.trigger.clip", "Clipboard", NodeKind::Trigger,
        [](const StepContext&, const Json&, const Json&) {
          return StepOutcome{StepOutput{Json{{"text", "copied"}}, {}}};
        })
        .restricted.push_back(registry::Restriction{registry::RestrictedMark::Clipboard, {}, {}});
    // Ignores its input and writes a fixed text, which the loop test feeds back as a trigger item.
    add("test.action.write", "Write step", NodeKind::Action,
        [](const StepContext&, const Json&, const Json&) {
          return StepOutcome{StepOutput{Json{{"text", "A reply that is long enough"}}, {}}};
        });
  }
};

// Members are destroyed in reverse order, so the directory goes last, after the fixture has let go
// of its store.
struct StoreFixture {
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  std::shared_ptr<store::AppRunStore> runs;
  // Guards observed, because the driver records runs from its own threads.
  std::mutex mutex;
  std::vector<RunRecord> observed;

  StoreFixture() {
    auto opened = store::open_pipelines_database(dir.db_file());
    shared = store::make_shared_store(
        store::PipelinesStore::open(std::move(*opened), store::HistoryKey::generate()));
    runs = std::make_shared<store::AppRunStore>(shared, [this](const RunRecord& run) {
      std::lock_guard guard(mutex);
      observed.push_back(run);
    });
  }
  // Reads the database itself and not the returned record. Results come back as text, so counts
  // are compared with strings such as "4".
  std::string query(const std::string& sql) {
    auto locked = store::try_lock_open_store(*shared);
    return store::testing::query_text(*(**locked).db, sql);
  }
};

store::Node node(std::string id, std::string type, NodeKind kind, Json config = Json::object()) {
  auto n = store::testing::make_node(std::move(id), std::move(type), kind);
  n.config = std::move(config);
  return n;
}
// The counter is shared by all tests in the program, so edge ids do not repeat. The port matters
// only behind a routing step, whose edges name "true" or "false".
store::Edge edge(std::string from, std::string to, std::string port = "out") {
  static int n = 0;
  return store::Edge{"e" + std::to_string(++n), std::move(from), std::move(port), std::move(to),
                     "in"};
}

// The workflow's trigger must have the id "t". The new run is recorded before the walk begins, and
// the secrets live until the walk has returned.
RunRecord run_once(Types& types, StoreFixture& fx, TestHost& host, const Workflow& wf,
                   Json item = Json::object()) {
  RunSecrets secrets;
  RunContext ctx{types.registry, host, *fx.runs, core::system_clock(), &secrets};
  auto state = new_run_state(types.registry, wf, "t", new_random_id(), static_cast<std::uint64_t>(core::now_ms()));
  fx.runs->record_run(state.run);
  return execute_run(ctx, std::move(state), item);
}

// Points into the given record, which must outlive the result. Null means the walk left no entry,
// which is different from a skipped step.
const store::StepLog* step_of(const RunRecord& run, std::string_view id) {
  for (const auto& s : run.steps)
    if (s.node_id == id) return &s;
  return nullptr;
}

// The trigger feeds "bad" and "ok", and "after" hangs on "bad". The failure delivers nothing, so
// "after" is logged as skipped while "ok" still runs; one failed step is enough to make the run
// Failed.
TEST(StepWalk, FailedStepPassesNothingOnWhileASiblingBranchRuns) {
  Types types;
  StoreFixture fx;
  TestHost host;
  Workflow wf = store::testing::make_workflow("wf");
  wf.nodes = {node("t", "test.trigger.item", NodeKind::Trigger),
              node("bad", "test.action.fail", NodeKind::Action),
              node("after", "test.action.echo", NodeKind::Action),
              node("ok", "test.action.echo", NodeKind::Action)};
  wf.edges = {edge("t", "bad"), edge("bad", "after"), edge("t", "ok")};
  RunRecord run = run_once(types, fx, host, wf, Json{{"n", 1}});

  EXPECT_EQ(run.status, RunStatus::Failed);
  ASSERT_EQ(run.steps.size(), 4u);
  EXPECT_EQ(step_of(run, "t")->status, StepStatus::Succeeded);
  EXPECT_EQ(step_of(run, "bad")->status, StepStatus::Failed);
  // The step's secret never reaches the stored error.
  EXPECT_EQ(step_of(run, "bad")->error, "The service refused ‹hidden›");
  EXPECT_EQ(step_of(run, "ok")->status, StepStatus::Succeeded);
  EXPECT_EQ(step_of(run, "after")->status, StepStatus::Skipped);
  // Repeated against the database, since status and redaction must hold for what is stored and not
  // only for the returned record.
  EXPECT_EQ(fx.query("SELECT status FROM runs"), "failed");
  EXPECT_EQ(fx.query("SELECT error FROM steps WHERE node_id = 'bad'"),
            "The service refused ‹hidden›");
  EXPECT_EQ(fx.query("SELECT status FROM steps WHERE node_id = 'after'"), "skipped");
}

// With flag true, "if" answers on port "true". The edge to "no" is still counted down but carries
// nothing, so "no" is reached and skipped.
TEST(StepWalk, RoutedOutputGoesOnlyAlongItsPort) {
  Types types;
  StoreFixture fx;
  TestHost host;
  Workflow wf = store::testing::make_workflow("wf");
  wf.nodes = {node("t", "test.trigger.item", NodeKind::Trigger),
              node("if", "test.logic.if", NodeKind::Logic),
              node("yes", "test.action.echo", NodeKind::Action),
              node("no", "test.action.echo", NodeKind::Action),
              node("note", "test.action.echo", NodeKind::Note),
              node("behind_note", "test.action.echo", NodeKind::Action)};
  wf.edges = {edge("t", "if"), edge("if", "yes", "true"), edge("if", "no", "false"),
              edge("t", "note"), edge("note", "behind_note")};
  RunRecord run = run_once(types, fx, host, wf, Json{{"flag", true}});
  EXPECT_EQ(run.status, RunStatus::Succeeded);
  EXPECT_EQ(step_of(run, "if")->port, "true");
  EXPECT_EQ(step_of(run, "yes")->status, StepStatus::Succeeded);
  EXPECT_EQ(step_of(run, "no")->status, StepStatus::Skipped);
  // A note is not runnable, so it has no entry. It passes nothing on, yet its edge is counted,
  // which is why the node behind it is skipped and not left out.
  EXPECT_EQ(step_of(run, "note"), nullptr);
  EXPECT_EQ(step_of(run, "behind_note")->status, StepStatus::Skipped);
}

// The mark set on the trigger's output travels with the item to the sending step, which is refused
// before its function is called.
TEST(StepWalk, PrivacyGateStopsASendOfClipboardData) {
  Types types;
  StoreFixture fx;
  TestHost host;
  Workflow wf = store::testing::make_workflow("wf");
  wf.nodes = {node("t", "test.trigger.clip", NodeKind::Trigger),
              node("send", "test.action.send", NodeKind::Action)};
  wf.edges = {edge("t", "send")};
  RunRecord run = run_once(types, fx, host, wf);
  EXPECT_EQ(types.sends, 0);
  EXPECT_EQ(step_of(run, "send")->error,
            "Not sent: the input holds what you copy (copied text can hold passwords and "
            "private text).");
  // Bit 4 has no privacy row, so it gives no refusal, whereas bits 0 and 1 together join both
  // things and both reasons in one sentence.
  EXPECT_EQ(privacy_refusal(0b10000), std::nullopt);
  EXPECT_EQ(privacy_refusal(0b00011),
            "Not sent: the input holds other people's Discord, Instagram or X messages and "
            "connection data (these services let apps pass a message on only when the person "
            "who wrote it asks; connection data stays on this computer).");
}

TEST(StepWalk, SendingStepIsParkedWhileItRunsAndUnparkedAfter) {
  Types types;
  StoreFixture fx;
  TestHost host;
  Workflow wf = store::testing::make_workflow("wf");
  wf.nodes = {node("t", "test.trigger.item", NodeKind::Trigger),
              node("send", "test.action.send", NodeKind::Action)};
  wf.edges = {edge("t", "send")};
  RunRecord run = run_once(types, fx, host, wf);
  EXPECT_EQ(run.status, RunStatus::Succeeded);
  EXPECT_EQ(types.sends, 1);
  // The parked copy is removed together with the finishing record, so no row may be left behind.
  EXPECT_EQ(fx.query("SELECT count(*) FROM parked_runs"), "0");
  // The store saw the run waiting while the sending step ran.
  bool saw_waiting = false;
  for (const auto& r : fx.observed) saw_waiting |= r.status == RunStatus::Waiting;
  EXPECT_TRUE(saw_waiting);
}

// The host answers GoOn before the send and Cancelled once it has run, so only the check after the
// step sees the stop.
TEST(StepWalk, ARunStoppedWhileASendingStepWaitedEndsThereCancelled) {
  Types types;
  StoreFixture fx;
  TestHost host;
  // The user stops the run while the send waits (for a card, say).
  host.on_run_wanted = [&](const std::string&) {
    return types.sends > 0 ? RunAnswer::Cancelled : RunAnswer::GoOn;
  };
  Workflow wf = store::testing::make_workflow("wf");
  wf.nodes = {node("t", "test.trigger.item", NodeKind::Trigger),
              node("send", "test.action.send", NodeKind::Action),
              node("after", "test.action.echo", NodeKind::Action)};
  wf.edges = {edge("t", "send"), edge("send", "after")};
  RunRecord run = run_once(types, fx, host, wf);
  EXPECT_EQ(run.status, RunStatus::Cancelled);
  ASSERT_NE(step_of(run, "send"), nullptr);
  // The step's function did succeed, but the stop overrides its outcome. The walk ends before the
  // edges are passed, so "after" has no entry at all.
  EXPECT_EQ(step_of(run, "send")->status, StepStatus::Cancelled);
  EXPECT_EQ(step_of(run, "after"), nullptr);
}

TEST(StepWalk, RetryNoteIsRecordedWhileTheStepWaits) {
  Types types;
  // The counter lives inside the mutable lambda: the first call fails as retryable with a wait of
  // 1500 ms and the second succeeds.
  auto& type = types.add("test.action.flaky", "Flaky", NodeKind::Action,
                         [n = 0](const StepContext&, const Json&, const Json&) mutable {
                           if (++n == 1)
                             return StepOutcome{StepFailed{
                                 {core::ErrorKind::Busy, "Slow down", true, 1500}}};
                           return StepOutcome{StepOutput{Json("done"), {}}};
                         });
  (void)type;
  StoreFixture fx;
  // The host and the run context share one manual clock.
  core::ManualClock clock;
  TestHost host(&clock);
  Workflow wf = store::testing::make_workflow("wf");
  wf.nodes = {node("t", "test.trigger.item", NodeKind::Trigger),
              node("f", "test.action.flaky", NodeKind::Action)};
  wf.edges = {edge("t", "f")};
  // Runs without shared secrets, which the walk allows.
  RunContext ctx{types.registry, host, *fx.runs, clock, nullptr};
  auto state = new_run_state(types.registry, wf, "t", new_random_id(), static_cast<std::uint64_t>(core::now_ms()));
  fx.runs->record_run(state.run);
  RunRecord run = execute_run(ctx, std::move(state), Json::object());
  EXPECT_EQ(step_of(run, "f")->attempts, 2u);
  // The finishing entry resets the retry note, so the note has to be looked for in the records
  // observed along the way. There the 1500 ms appear as 2 s.
  EXPECT_EQ(step_of(run, "f")->error, std::nullopt);
  bool noted = false;
  for (const auto& r : fx.observed) {
    const auto* s = step_of(r, "f");
    if (s && s->error ==
                 "Attempt 1: the service asked Talvick to wait 2 s before trying again (Slow "
                 "down).") {
      noted = true;
      EXPECT_TRUE(s->retry_at.has_value());
    }
  }
  EXPECT_TRUE(noted);
  EXPECT_EQ(host.sleeps().size(), 1u);
}

TEST(RunQueue, RunsOfOnePipelineStartInOrderWhileAnotherPipelineRuns) {
  Types types;
  StoreFixture fx;
  auto host = std::make_shared<TestHost>();
  auto console = std::make_shared<PipelineConsole>();
  RunDriverParts parts;
  parts.registry = &types.registry;
  parts.host = host;
  parts.run_store = fx.runs;
  parts.console = console;
  auto driver = std::make_shared<RunDriver>(std::move(parts));

  Workflow a = store::testing::make_workflow("A");
  a.nodes = {node("t", "test.trigger.item", NodeKind::Trigger)};
  Workflow b = store::testing::make_workflow("B");
  b.nodes = {node("t", "test.trigger.item", NodeKind::Trigger)};

  driver->start_run(a, "t", Json{{"n", 1}, {"block", true}});
  // Run 1 must be at the gate before the others start; only then are the counts of one and two
  // runs ahead certain.
  ASSERT_TRUE(eventually([&] { return types.gate.waiting.load() == 1; }));
  driver->start_run(a, "t", Json{{"n", 2}});
  driver->start_run(a, "t", Json{{"n", 3}});
  driver->start_run(b, "t", Json{{"n", 10}});
  // B's run goes on beside A's blocked run.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(types.mutex);
    return std::find(types.order.begin(), types.order.end(), "B:10") != types.order.end();
  }));
  {
    std::lock_guard guard(types.mutex);
    // Runs 2 and 3 have been started, but only A's first run may have reached its trigger.
    EXPECT_EQ(std::count_if(types.order.begin(), types.order.end(),
                            [](const std::string& s) { return s.starts_with("A:"); }),
              1);
  }
  auto lines = console_lines(*console, "A");
  // The first run waits for nobody and writes no line; the second and third each write one.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "A run starts when the one before it finishes");
  EXPECT_EQ(lines[1].text, "A run starts when the 2 before it finish");
  EXPECT_EQ(lines[1].level, ConsoleLevel::Wait);
  EXPECT_TRUE(console_lines(*console, "B").empty());

  // The gate has to open before wait_idle, which would otherwise wait for a run that cannot
  // finish.
  types.gate.release();
  driver->wait_idle();
  std::vector<std::string> a_order;
  for (const auto& s : types.order)
    if (s.starts_with("A:")) a_order.push_back(s);
  EXPECT_EQ(a_order, (std::vector<std::string>{"A:1", "A:2", "A:3"}));
  // Once its runs are over, a pipeline leaves no entry in the queue.
  EXPECT_FALSE(driver->queue()->has_entry("A"));
  EXPECT_FALSE(driver->queue()->has_entry("B"));
  EXPECT_EQ(fx.query("SELECT count(*) FROM runs WHERE status = 'succeeded'"), "4");
}

// A run that ends hands its thread to its pipeline's next run, so none is woken for it; a run
// that starts another pipeline's run and waits for it still has that run go on beside it.
TEST(RunQueue, AFinishedRunHandsItsThreadToItsPipelinesNextRun) {
  Types types;
  StoreFixture fx;
  // Written on the step threads under types.mutex.
  std::map<std::string, std::thread::id> threads;  // "{pipeline}:{n}" → the step's thread
  // Declared before it is built, because the node function below captures it by reference and
  // starts runs through it.
  std::shared_ptr<RunDriver> driver;
  Workflow inner = store::testing::make_workflow("Inner");
  std::atomic<bool> inner_ran{false};
  types.add("test.action.thread", "Thread", NodeKind::Action,
            [&](const StepContext& ctx, const Json&, const Json& input) {
              {
                // Let go before the inner run is started: that run's step takes the same mutex, so
                // holding it here would block the inner run until the wait gave up.
                std::lock_guard guard(types.mutex);
                threads[ctx.run.workflow_id + ":" + input.value("n", Json(0)).dump()] =
                    std::this_thread::get_id();
              }
              if (ctx.run.workflow_id == "Inner") inner_ran = true;
              if (input.value("startInner", false)) {
                driver->start_run(inner, "t", Json{{"n", 0}});
                // Keeps A's third run inside its step until the inner run has reached its own,
                // which shows that the inner run cannot be using this thread.
                EXPECT_TRUE(eventually([&] { return inner_ran.load(); }));
              }
              return StepOutcome{StepOutput{input, {}}};
            });
  RunDriverParts parts;
  parts.registry = &types.registry;
  parts.host = std::make_shared<TestHost>();
  parts.run_store = fx.runs;
  driver = std::make_shared<RunDriver>(std::move(parts));
  Workflow a = store::testing::make_workflow("A");
  for (Workflow* wf : {&a, &inner}) {
    wf->nodes = {node("t", "test.trigger.item", NodeKind::Trigger),
                 node("s", "test.action.thread", NodeKind::Action)};
    wf->edges = {edge("t", "s")};
  }

  driver->start_run(a, "t", Json{{"n", 1}, {"block", true}});
  // With run 1 held at the gate, runs 2 and 3 are sure to be queued when it ends, so its thread
  // has a next run to take.
  ASSERT_TRUE(eventually([&] { return types.gate.waiting.load() == 1; }));
  driver->start_run(a, "t", Json{{"n", 2}});
  driver->start_run(a, "t", Json{{"n", 3}, {"startInner", true}});
  types.gate.release();
  driver->wait_idle();

  std::lock_guard guard(types.mutex);
  // Three runs of A and one of Inner, each under its own key.
  ASSERT_EQ(threads.size(), 4u);
  EXPECT_EQ(threads["A:2"], threads["A:1"]);
  EXPECT_EQ(threads["A:3"], threads["A:1"]);
  EXPECT_NE(threads["Inner:0"], threads["A:3"]);
  EXPECT_EQ(fx.query("SELECT count(*) FROM runs WHERE status = 'succeeded'"), "4");
}

// The first launch fails and the later ones use the real launcher. Run 1 never reaches its
// trigger, and if its turn were not given back, run 2 would wait behind it for good.
TEST(RunQueue, AThreadThatCannotStartGivesItsTurnBack) {
  Types types;
  StoreFixture fx;
  RunDriverParts parts;
  parts.registry = &types.registry;
  parts.host = std::make_shared<TestHost>();
  parts.run_store = fx.runs;
  auto real = detached_thread_launcher();
  int launches = 0;
  parts.launch = [&](std::string name, std::function<void()> body, std::size_t stack) {
    if (++launches == 1) return core::Status(core::fail(core::ErrorKind::Other, "no threads"));
    return real(std::move(name), std::move(body), stack);
  };
  auto driver = std::make_shared<RunDriver>(std::move(parts));
  Workflow a = store::testing::make_workflow("A");
  a.nodes = {node("t", "test.trigger.item", NodeKind::Trigger)};
  driver->start_run(a, "t", Json{{"n", 1}});
  driver->start_run(a, "t", Json{{"n", 2}});
  driver->wait_idle();
  EXPECT_EQ(types.order, (std::vector<std::string>{"A:2"}));
  EXPECT_FALSE(driver->queue()->has_entry("A"));
}

// The guard stands in for the run store and watches the records passing through. A record without
// steps keeps the turn; one whose delay step is running gives it up, so a long delay does not hold
// back the pipeline's next run.
TEST(RunQueue, TurnGuardReleasesOnWaitingAndOnARunningDelay) {
  StoreFixture fx;
  auto queue = std::make_shared<RunQueue>();
  auto first = queue->take_ticket("A");
  auto second = queue->take_ticket("A");
  // The ticket tells how many runs are before it, here only the first.
  EXPECT_EQ(second.ahead, 1u);
  TurnGuard guard(*fx.runs, RunTurn("A", queue, first.number));
  RunRecord run = store::testing::make_run("r1", "A", 1000);
  run.steps.clear();
  guard.record_run(run);
  EXPECT_TRUE(guard.holds_turn());
  run.steps.push_back(store::testing::make_step("d", StepStatus::Running));
  run.steps.back().type_id = "logic.delay";
  guard.record_run(run);
  EXPECT_FALSE(guard.holds_turn());
  queue->wait_for_turn("A", second.number);  // returns: the turn moved on
  // The second ticket has no guard, so its turn is released by hand; after that the queue drops
  // the pipeline.
  queue->release("A");
  EXPECT_FALSE(queue->has_entry("A"));
}

// The trigger item carries the same text that the write step produces, as if the pipeline had been
// started by its own output.
TEST(LoopGuard, APipelineThatKeepsStartingItselfIsCaughtOnTheThirdMatch) {
  Types types;
  StoreFixture fx;
  auto guard = std::make_shared<LoopGuard>();
  RunDriverParts parts;
  parts.registry = &types.registry;
  parts.host = std::make_shared<TestHost>();
  parts.run_store = fx.runs;
  parts.loop_guard = guard;
  auto driver = std::make_shared<RunDriver>(std::move(parts));
  Workflow wf = store::testing::make_workflow("wf");
  wf.nodes = {node("t", "test.trigger.item", NodeKind::Trigger),
              node("w", "test.action.write", NodeKind::Action)};
  wf.edges = {edge("t", "w")};
  const Json item{{"text", "A reply that is long enough"}};
  std::vector<std::optional<std::string>> verdicts;
  // This first run has a different item and serves to get the text written once before the first
  // check.
  driver->start_run(wf, "t", Json{{"n", 0}});
  driver->wait_idle();
  for (int i = 0; i < 3; ++i) {
    auto now = static_cast<std::uint64_t>(core::now_ms());
    // The check comes before the run is started, and wait_idle lets that run finish writing before
    // the next check. The first two matches pass; the third returns the name of the step that
    // wrote the text.
    verdicts.push_back(check_self_trigger(*guard, "wf", "t", item, now));
    driver->start_run(wf, "t", item);
    driver->wait_idle();
  }
  EXPECT_EQ(verdicts[0], std::nullopt);
  EXPECT_EQ(verdicts[1], std::nullopt);
  EXPECT_EQ(verdicts[2], "Write step");
}

}  // namespace
}  // namespace talvick::pipelines::engine
