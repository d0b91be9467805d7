/*
 * Exercises the pipeline scheduler from schedule building to its thread, with scripted triggers in
 * place of real services. Most tests build a Scheduler on the fixture's context, hand it control
 * messages and times directly, and read back the schedule, the console lines, the health table and
 * the runs that were recorded instead of started. Triggers that look at an outside service are
 * polled on detached threads, so those tests wait for a result before checking it, while the
 * others are polled inside the call itself. A shared Script decides what each poll answers and
 * notes who was polled and when. The last tests cover the control channel and the real thread,
 * which ends when the last sender goes.
 */
#include "pipelines/engine/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "pipelines/registry/registry.h"
#include "pipelines/store/test_support.h"

namespace talvick::pipelines::engine {
namespace {

using core::Json;
using store::NodeKind;
using store::Workflow;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Scheduler times in the tests are written as offsets from this value, and the fixture's clock
// starts here too.
constexpr std::uint64_t kStart = 1'700'000'000'000;

// Waits (up to 10 s of real time) for something another thread does.
template <class F>
bool eventually(F done) {
  // Each round sleeps at least 1 ms, so a condition that never comes true costs ten seconds or
  // more before the test fails, while one that does come true ends the wait within about a
  // millisecond.
  for (int i = 0; i < 10'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // The condition may have come true during the final sleep, so it gets one more look.
  return done();
}

// Test trigger types: "every" in the settings is the period in milliseconds.
registry::NodeType trigger_type(std::string_view id, std::string_view name, bool polls,
                                bool live = false) {
  auto t = registry::new_node_type(id, name, NodeKind::Trigger);
  registry::CheckSchedule schedule;
  // A node without "every" gets no period at all rather than a default one, which is how a test
  // makes a trigger that must stay out of the schedule.
  schedule.interval = [](const Json& settings) -> std::optional<std::uint64_t> {
    if (!settings.is_object() || !settings.contains("every")) return std::nullopt;
    return settings["every"].get<std::uint64_t>();
  };
  // This flag decides where a check runs: with it the poll goes through launch_poll onto a thread
  // of its own, without it the poll runs inside the scheduler's call.
  schedule.checks_outside_service = polls;
  schedule.also_told_at_once = live;
  t.check_schedule = std::move(schedule);
  return t;
}

// The types differ just in the traits the scheduler branches on: outside service or not, told of
// live events or not, an account with its own client needed or not, pacing itself or not. The
// names matter because the expected console lines quote them.
registry::Registry test_registry() {
  registry::Registry r;
  r.types.push_back(trigger_type("test.poll", "New thing", true));
  r.types.push_back(trigger_type("test.local", "Every so often", false));
  r.types.push_back(trigger_type("test.live", "New chat message", true, true));
  auto own = trigger_type("test.own", "Starred mail", true);
  own.needs_own_client = true;
  r.types.push_back(std::move(own));
  r.types.push_back(registry::new_node_type("test.write", "Post a message", NodeKind::Action));
  // Paces itself on the "every" tick; "shown" is the period its user set.
  auto paced = trigger_type("test.paced", "New item somewhere", true);
  // The schedule still ticks on "every"; this second period is the one the console names. With
  // "every" at 60'000 and "shown" at 1'800'000 the trigger is visited each minute but described as
  // checking every 30 min.
  paced.check_schedule->shown_interval = [](const Json& settings) -> std::optional<std::uint64_t> {
    return settings.value("shown", std::uint64_t{0});
  };
  r.types.push_back(std::move(paced));
  return r;
}

// What the fake triggers were asked and answer, shared by all of a test's triggers.
struct Script {
  // Guards the fields below, which poll threads and the test thread both touch. Tests that set a
  // field without it do so before the poll that reads it is started.
  std::mutex mutex;
  std::condition_variable cv;
  // Each poll that gets this far takes one answer from the front, so the order of pushing is the
  // order of checks, not of triggers.
  std::deque<TriggerItems> answers;  // empty: nothing new
  std::optional<std::uint64_t> retry;
  std::vector<std::pair<std::string, std::uint64_t>> polls;  // (key, at)
  std::vector<std::string> started;                          // keys of states made
  bool hold = false;                                         // polls wait until released
  int inside = 0;                                            // polls running now
  bool throw_next = false;

  // The flag changes under the lock so that a poll between testing it and going to sleep can't
  // miss the wake-up. Calling this when nothing is held does no harm.
  void release() {
    {
      std::lock_guard g(mutex);
      hold = false;
    }
    cv.notify_all();
  }
  std::size_t poll_count() {
    std::lock_guard g(mutex);
    return polls.size();
  }
};

// Stands in for a trigger that fetches on every poll. It keeps no position of its own: what it
// answers comes from the shared script.
class FakeTrigger final : public TriggerState {
 public:
  FakeTrigger(std::shared_ptr<Script> script, std::string key)
      : script_(std::move(script)), key_(std::move(key)) {}
  TriggerItems poll(std::uint64_t at) override {
    std::unique_lock lock(script_->mutex);
    // The call is recorded and counted as inside before the wait below, so a test can see that a
    // poll has begun while it is still held.
    script_->polls.emplace_back(key_, at);
    ++script_->inside;
    script_->cv.notify_all();
    // Waiting gives up the mutex, which lets the test read the counts and call release()
    // meanwhile. With hold unset this returns at once.
    script_->cv.wait(lock, [&] { return !script_->hold; });
    --script_->inside;
    if (script_->throw_next) {
      // Cleared before throwing so that exactly one poll fails. The count of running polls has
      // already been lowered, and unwinding frees the lock.
      script_->throw_next = false;
      throw std::runtime_error("boom");
    }
    // An empty list is a successful check that found nothing, which differs from a failure answer
    // such as the one core::fail gives.
    if (script_->answers.empty()) return std::vector<Json>{};
    auto answer = std::move(script_->answers.front());
    script_->answers.pop_front();
    return answer;
  }
  std::optional<std::uint64_t> retry_at() override {
    std::lock_guard lock(script_->mutex);
    return script_->retry;
  }

 private:
  std::shared_ptr<Script> script_;
  std::string key_;
};

// A trigger that fetches only when its own period has passed (or Run now readied a check), as
// the web triggers do on their one-minute tick.
class PacedTrigger final : public TriggerState {
 public:
  PacedTrigger(std::shared_ptr<Script> script, std::string key, std::uint64_t period)
      : script_(std::move(script)), key_(std::move(key)), period_(period) {}
  TriggerItems poll(std::uint64_t at) override {
    // A tick that comes too early leaves before anything is recorded, so poll_count() counts real
    // fetches and not visits. next_ starts at 0, which lets the first poll through. With a period
    // of 1'800'000, a fetch at kStart + 60'000 turns away ticks until kStart + 1'860'000.
    if (at < next_) return std::vector<Json>{};
    next_ = at + period_;
    std::lock_guard lock(script_->mutex);
    script_->polls.emplace_back(key_, at);
    if (script_->answers.empty()) return std::vector<Json>{};
    auto answer = std::move(script_->answers.front());
    script_->answers.pop_front();
    return answer;
  }
  std::optional<std::uint64_t> retry_at() override { return std::nullopt; }
  // Gives the time of the next real fetch, which can lie many ticks after the schedule's own next
  // check; the console's "Waiting 30 min" depends on it.
  std::optional<std::uint64_t> next_check_at() override { return next_; }
  bool prepare_check_now(std::uint64_t now_ms) override {
    // Only times below next_ are turned away, so setting it to now lets a poll at this same moment
    // fetch. That poll then sets next_ one full period ahead, so the ticks that follow don't
    // deliver again.
    next_ = now_ms;
    return true;
  }

 private:
  std::shared_ptr<Script> script_;
  std::string key_;
  std::uint64_t period_;
  std::uint64_t next_ = 0;
};

struct StartedRun {
  std::string workflow_id;
  std::string node_id;
  Json item;
};

// Gives each test a context whose callbacks record into the fixture. The callbacks hold `this`,
// and the context holds plain pointers to the registry and the clock, so neither the context nor a
// poll may outlive the fixture.
class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() {
    catalog = test_registry();
    auto watchers = std::make_shared<TriggerWatchers>();
    watchers->add("test.paced", [this](const TriggerStart& start) -> std::unique_ptr<TriggerState> {
      // A node without "shown" gets a period of 0 here, and then each visit is a real fetch.
      return std::make_unique<PacedTrigger>(script, start.key, start.settings.value("shown", 0u));
    });
    for (auto id : {"test.poll", "test.local", "test.live", "test.own"}) {
      watchers->add(id, [this](const TriggerStart& start) -> std::unique_ptr<TriggerState> {
        {
          std::lock_guard g(script->mutex);
          script->started.push_back(start.key);
          // Notes how many position transfers the host had seen at the moment this state was made,
          // which lets a test prove that the transfers came first. In this callback the vector is
          // covered by the script's mutex, not the fixture's.
          carried_before_start.push_back(host->carried().size());
        }
        return std::make_unique<FakeTrigger>(script, start.key);
      });
    }
    auto ctx = std::make_shared<SchedulerContext>();
    ctx->host = host;
    // Keeps every list the health table publishes, so a test can check not just the content but
    // that an unchanged table publishes nothing.
    ctx->health = std::make_shared<TriggerHealthTable>([this](const std::vector<TriggerHealth>& l) {
      std::lock_guard g(mutex);
      published.push_back(l);
    });
    ctx->console = console;
    ctx->loop_guard =
        std::make_shared<LoopGuard>([this](const std::string& id, const std::string& reason) {
          std::lock_guard g(mutex);
          switched_off.emplace_back(id, reason);
        });
    // No pipeline is executed: the run is noted with its trigger node and item, in the order the
    // scheduler asked for it.
    ctx->start_run = [this](Workflow w, std::string node, Json item) {
      std::lock_guard g(mutex);
      runs.push_back({w.id, node, std::move(item)});
    };
    ctx->watchers = watchers;
    ctx->launch_poll = [this](std::function<void()> body) -> core::Status {
      {
        std::lock_guard g(mutex);
        // Counted before the thread exists. If the thread counted itself, the destructor could see
        // zero between the launch and the thread's first step and tear down the fixture under it.
        ++active_polls;
      }
      std::thread([this, body = std::move(body)] {
        body();
        std::lock_guard g(mutex);
        --active_polls;
        // Notified while the lock is still held, so the destructor can't get past its wait and
        // destroy this condition variable until the notifying thread has finished with it.
        polls_done.notify_all();
      }).detach();
      return {};
    };
    // The catalog and the clock are declared before the context member, so they are destroyed
    // after it and these pointers stay valid for as long as it holds them.
    ctx->registry = &catalog;
    ctx->clock = &clock;
    context = ctx;
  }

  // Poll threads use the fixture: wait for them before it goes.
  ~SchedulerTest() override {
    // A test that stopped early may have left polls held. Without the release they would never
    // finish and the wait below would never end.
    script->release();
    std::unique_lock g(mutex);
    polls_done.wait(g, [&] { return active_polls == 0; });
  }

  std::vector<std::string> texts(std::string_view workflow_id) {
    std::vector<std::string> out;
    for (const auto& line : console_lines(*console, workflow_id)) out.push_back(line.text);
    return out;
  }
  std::vector<StartedRun> started_runs() {
    std::lock_guard g(mutex);
    return runs;
  }

  // Puts "every" in the settings as the sole key; tests that need more add it to the config
  // afterwards.
  static store::Node trigger_node(std::string id, std::string type, std::uint64_t every) {
    auto n = store::testing::make_node(std::move(id), std::move(type), NodeKind::Trigger);
    n.config = Json{{"every", every}};
    return n;
  }
  static Workflow pipeline(std::string id, std::vector<store::Node> nodes, bool enabled = true) {
    auto w = store::testing::make_workflow(std::move(id));
    w.enabled = enabled;
    w.nodes = std::move(nodes);
    // The nodes were just replaced, so the edges go too and none can name a node the pipeline
    // doesn't have.
    w.edges.clear();
    return w;
  }

  // Direct calls to poll_due and handle get their time as an argument, so moving this clock makes
  // nothing due by itself. Tests where both must agree move it as well; only the thread test
  // relies on it to bring a check due.
  core::ManualClock clock{static_cast<core::Millis>(kStart)};
  registry::Registry catalog;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
  std::shared_ptr<PipelineConsole> console = std::make_shared<PipelineConsole>();
  std::shared_ptr<const SchedulerContext> context;
  std::mutex mutex;
  std::vector<std::vector<TriggerHealth>> published;
  std::vector<std::pair<std::string, std::string>> switched_off;
  std::vector<StartedRun> runs;
  std::vector<std::size_t> carried_before_start;
  int active_polls = 0;
  std::condition_variable polls_done;
};

// ---------------------------------------------------------------------------------------------
// Schedule entries

TEST_F(SchedulerTest, EntriesForEveryScheduledTriggerOfEnabledPipelines) {
  auto no_period = store::testing::make_node("t3", "test.poll", NodeKind::Trigger);
  auto unknown = trigger_node("t4", "nobody.knows", 1000);
  std::vector<Workflow> set = {
      pipeline("a", {trigger_node("t1", "test.poll", 60'000),
                     trigger_node("t2", "test.local", 5000), no_period, unknown}),
      pipeline("b", {trigger_node("t1", "test.poll", 1000)}, /*enabled=*/false)};
  auto schedule = schedule_entries(set, {}, kStart, *context);
  // Two of the five candidates make it: t3 has no "every", t4 has a type the registry doesn't
  // know, and pipeline b is switched off.
  ASSERT_EQ(schedule.size(), 2u);
  const auto& first = schedule.at({"a", "t1"});
  EXPECT_EQ(first.period_ms, 60'000u);
  EXPECT_EQ(first.next_due, kStart + 60'000);
  EXPECT_TRUE(first.polls);
  EXPECT_FALSE(first.live);
  EXPECT_FALSE(schedule.at({"a", "t2"}).polls);
  // States are made just for the triggers that got an entry, so the three left out never reach
  // their factory.
  EXPECT_THAT(script->started, ElementsAre("a/t1", "a/t2"));
}

TEST_F(SchedulerTest, UnchangedTriggersKeepTheirStateAndNextCheck) {
  std::vector<Workflow> set = {pipeline(
      "a", {trigger_node("t1", "test.poll", 60'000), trigger_node("t2", "test.poll", 60'000)})};
  auto first = schedule_entries(set, {}, kStart, *context);
  auto kept_state = first.at({"a", "t1"}).state;

  // Saved again 30 s later with t2's period changed.
  set[0].nodes[1].config["every"] = 90'000;
  // The old schedule is handed over so that entries can be reused. A match keeps the very same
  // state object, and with it whatever the trigger remembers.
  auto second = schedule_entries(set, std::move(first), kStart + 30'000, *context);
  EXPECT_EQ(second.at({"a", "t1"}).state, kept_state);
  EXPECT_EQ(second.at({"a", "t1"}).next_due, kStart + 60'000);
  // A changed period starts afresh from the moment of saving: 30'000 + 90'000 puts the check at
  // kStart + 120'000, not a period after the old start.
  EXPECT_EQ(second.at({"a", "t2"}).next_due, kStart + 30'000 + 90'000);
  // Two states from the first build plus one for the changed t2; t1 caused no third call to its
  // factory.
  EXPECT_EQ(script->started.size(), 3u);
}

TEST_F(SchedulerTest, SettingsCompareWholeNumbersByValue) {
  EXPECT_TRUE(json_values_equal(Json{{"n", 5}}, Json::parse(R"({"n":5})")));
  // A whole number and a fraction type count as different even when the values match, so saving 5
  // as 5.0 is a change of settings.
  EXPECT_FALSE(json_values_equal(Json{{"n", 5}}, Json{{"n", 5.0}}));
  // Both numbers have the same 64 bits, so a comparison that simply cast one to the other's type
  // would wrongly call them equal.
  EXPECT_FALSE(json_values_equal(Json{{"n", -1}}, Json{{"n", 18446744073709551615u}}));
  EXPECT_TRUE(json_values_equal(Json::array({1, "x", nullptr}), Json::array({1u, "x", nullptr})));
}

TEST_F(SchedulerTest, AChangedAccountStartsOverAndCarriesThePositionsFirst) {
  // Works on a copy of the context so that the account choice can be replaced; the host and the
  // script stay shared with the fixture.
  auto ctx = std::make_shared<SchedulerContext>(*context);
  std::string chosen = "acc-1";
  ctx->choose_account = [&](PipelineHost&, const registry::NodeType&, const Workflow&,
                            const store::Node&) {
    // The first value is the account named by the step and the second the one actually used.
    // `chosen` is captured by reference, so assigning to it below changes the next choice.
    return TriggerAccount{"acc-step", chosen};
  };
  std::vector<Workflow> set = {pipeline("a", {trigger_node("t1", "test.poll", 60'000)})};
  auto first = schedule_entries(set, {}, kStart, *ctx);
  // The step's own account differs from the chosen one: its positions go to the chosen one.
  EXPECT_EQ(host->carried().size(), 1u);

  chosen = "acc-2";
  auto second = schedule_entries(set, std::move(first), kStart + 1000, *ctx);
  EXPECT_EQ(second.at({"a", "t1"}).account, "acc-2");
  EXPECT_EQ(second.at({"a", "t1"}).next_due, kStart + 1000 + 60'000);
  using Carry = std::tuple<std::string, std::string, std::string>;
  // The first build moves the step's positions to acc-1. The second first moves from the account
  // used so far, acc-1, to acc-2, and then from the step's own account to acc-2.
  EXPECT_THAT(host->carried(),
              ElementsAre(Carry{"a/t1", "acc-step", "acc-1"}, Carry{"a/t1", "acc-1", "acc-2"},
                          Carry{"a/t1", "acc-step", "acc-2"}));
  // The new state was made only after the positions had been carried.
  EXPECT_THAT(carried_before_start, ElementsAre(1u, 3u));
}

// ---------------------------------------------------------------------------------------------
// Due checks and waits

TEST_F(SchedulerTest, DueTriggersKeepTheirRhythmAndCatchUpOnce) {
  Scheduler scheduler(context);
  scheduler.handle(PipelineSet{0,
                               {pipeline("a", {trigger_node("t1", "test.local", 60'000),
                                               trigger_node("t2", "test.local", 10'000)})}},
                   kStart);
  // The earliest entry sets the sleep: t2 is due after 10'000 ms and t1 only after 60'000.
  EXPECT_EQ(scheduler.wait_ms(kStart), 10'000);

  // Exactly due counts as due.
  EXPECT_THAT(scheduler.poll_due(kStart + 10'000), ElementsAre(ScheduleKey{"a", "t2"}));
  // Found 10 s late with a 60 s period: the next check stays on the minute.
  EXPECT_THAT(scheduler.poll_due(kStart + 70'000),
              ElementsAre(ScheduleKey{"a", "t1"}, ScheduleKey{"a", "t2"}));
  // t1 was due at +60'000, and one period later is +120'000, still ahead of the time of the pass,
  // so the lateness isn't added on.
  EXPECT_EQ(scheduler.schedule().at({"a", "t1"}).next_due, kStart + 120'000);
  // Five periods behind (the computer slept): one check, the next a period after now.
  std::uint64_t late = kStart + 70'000 + 5 * 10'000 + 3000;
  // This pass is at +123'000. t2 was due at +80'000, and +90'000 has already gone by too, so it
  // restarts at +133'000. t1 was due at +120'000, and its next step, +180'000, is still ahead, so
  // it keeps its rhythm.
  EXPECT_EQ(scheduler.poll_due(late).size(), 2u);
  EXPECT_EQ(scheduler.schedule().at({"a", "t2"}).next_due, late + 10'000);
  EXPECT_EQ(scheduler.schedule().at({"a", "t1"}).next_due, kStart + 180'000);
  // One check in the first pass and two in each of the others. These triggers are polled inside
  // poll_due, so the count is final without waiting.
  EXPECT_EQ(script->poll_count(), 5u);
}

TEST_F(SchedulerTest, DueKeysGoSortedByPipelineThenNode) {
  Scheduler scheduler(context);
  scheduler.handle(PipelineSet{0,
                               {pipeline("b", {trigger_node("x", "test.local", 1000)}),
                                pipeline("a", {trigger_node("z", "test.local", 1000),
                                               trigger_node("y", "test.local", 1000)}),
                                pipeline("ab", {trigger_node("a", "test.local", 1000)})}},
                   kStart);
  // The pipelines arrive out of order on purpose. Ids compare as strings, so "a" comes before "ab"
  // and "ab" before "b", with the node id deciding inside a pipeline.
  EXPECT_THAT(scheduler.poll_due(kStart + 1000),
              ElementsAre(ScheduleKey{"a", "y"}, ScheduleKey{"a", "z"}, ScheduleKey{"ab", "a"},
                          ScheduleKey{"b", "x"}));
  std::vector<std::string> order;
  for (const auto& [key, at] : script->polls) order.push_back(key);
  EXPECT_THAT(order, ElementsAre("a/y", "a/z", "ab/a", "b/x"));
}

TEST_F(SchedulerTest, AnEmptyScheduleSleepsTheLongestWait) {
  Scheduler scheduler(context);
  EXPECT_EQ(scheduler.wait_ms(kStart), 300'000);
  scheduler.handle(PipelineSet{0, {pipeline("a", {trigger_node("t", "test.local", 900'000)})}},
                   kStart);
  // 900'000 ms remain, but the sleep is capped at 300'000. By +800'000 the remaining 100'000 is
  // below the cap and is used as it is.
  EXPECT_EQ(scheduler.wait_ms(kStart), 300'000);
  EXPECT_EQ(scheduler.wait_ms(kStart + 800'000), 100'000);
  // The check is 1000 ms overdue. The times are unsigned, so this case has to give 0 and not a
  // wrapped, enormous wait.
  EXPECT_EQ(scheduler.wait_ms(kStart + 901'000), 0);
}

// ---------------------------------------------------------------------------------------------
// Pipeline sets and their console lines

TEST_F(SchedulerTest, SwitchingOnAndOffIsToldInTheConsole) {
  Scheduler scheduler(context);
  scheduler.handle(PipelineSet{0,
                               {pipeline("a", {trigger_node("t1", "test.poll", 90'000),
                                               trigger_node("t2", "test.live", 3'600'000),
                                               trigger_node("t3", "test.local", 5'400'000),
                                               trigger_node("t4", "test.local", 1)})}},
                   kStart);
  // 90'000 ms reads as 1 min 30 s and 5'400'000 as 1 h 30 min, while a period of 1 ms is shown as
  // 1 s. The live trigger has a period too, but is described as listening.
  EXPECT_THAT(texts("a"), ElementsAre("Switched on", "New thing checks every 1 min 30 s",
                                      "New chat message listens for new events",
                                      "Every so often checks every 1 h 30 min",
                                      "Every so often checks every 1 s"));
  auto lines = console_lines(*console, "a");
  EXPECT_EQ(lines[0].level, ConsoleLevel::Ok);
  // The "Switched on" line belongs to the pipeline as a whole and names no node; the lines after
  // it carry their trigger's id.
  EXPECT_EQ(lines[0].nodeId, std::nullopt);
  EXPECT_EQ(lines[1].nodeId, "t1");

  // A set replaces the previous one completely, so a pipeline that is missing from it counts as
  // switched off, and its schedule entries go as well.
  scheduler.handle(PipelineSet{0, {}}, kStart + 1);
  EXPECT_EQ(texts("a").back(), "Switched off");
  EXPECT_TRUE(scheduler.workflows().empty());
  EXPECT_TRUE(scheduler.schedule().empty());
}

TEST_F(SchedulerTest, AddedTriggersCountFromNowAndChangedOnesSayNothing) {
  Scheduler scheduler(context);
  auto w = pipeline("a", {trigger_node("t1", "test.poll", 60'000)});
  scheduler.handle(PipelineSet{0, {w}}, kStart);
  // Drops the lines from switching on, so that what remains comes from the second set alone.
  clear_console_lines(*console, "a");

  w.nodes[0].config["every"] = 120'000;
  w.nodes.push_back(trigger_node("t2", "test.poll", 3'600'000));
  scheduler.handle(PipelineSet{0, {w}}, kStart + 5);
  // t1's new period of 120'000 gets no line; just the newly added t2 is announced.
  EXPECT_THAT(texts("a"), ElementsAre("Settings changed: New thing checks every 1 h, counting "
                                      "from now"));
}

TEST_F(SchedulerTest, OutdatedSetsAreDropped) {
  Scheduler scheduler(context);
  scheduler.handle(PipelineSet{5, {pipeline("new", {trigger_node("t", "test.poll", 1000)})}},
                   kStart);
  // Generation 4 is below the 5 already applied, so the whole set is ignored: "old" is not added,
  // and "new" is not removed for being absent from it.
  scheduler.handle(PipelineSet{4, {pipeline("old", {trigger_node("t", "test.poll", 1000)})}},
                   kStart);
  EXPECT_TRUE(scheduler.workflows().contains("new"));
  EXPECT_FALSE(scheduler.workflows().contains("old"));
}

TEST_F(SchedulerTest, HealthOfChangedOrRemovedTriggersIsDropped) {
  Scheduler scheduler(context);
  auto a =
      pipeline("a", {trigger_node("t1", "test.poll", 1000), trigger_node("t2", "test.poll", 1000)});
  scheduler.handle(PipelineSet{0, {a}}, kStart);
  update_trigger_health(*context->health, "a", "t1", "down", std::nullopt, kStart);
  update_trigger_health(*context->health, "a", "t2", "down", std::nullopt, kStart);
  // The two updates above may have published lists of their own; clearing them makes the counts
  // below start from the set change.
  published.clear();

  a.nodes[1].config["every"] = 2000;  // t2 changed
  scheduler.handle(PipelineSet{0, {a}}, kStart + 1);
  auto health = trigger_health_snapshot(*context->health);
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].node_id, "t1");
  // Dropping t2's record changes the table and publishes one list, while t1's record survives
  // because its settings are the same.
  ASSERT_EQ(published.size(), 1u);

  scheduler.handle(PipelineSet{0, {a}}, kStart + 2);  // nothing changed: nothing published
  EXPECT_EQ(published.size(), 1u);
}

TEST_F(SchedulerTest, RecheckingAccountsKeepsUnchangedTriggersQuietly) {
  Scheduler scheduler(context);
  scheduler.handle(PipelineSet{0, {pipeline("a", {trigger_node("t1", "test.poll", 60'000)})}},
                   kStart);
  auto state = scheduler.schedule().at({"a", "t1"}).state;
  auto lines = texts("a").size();
  scheduler.handle(RecheckAccounts{}, kStart + 10'000);
  // The same state object shows that the trigger wasn't restarted, and the next check stays at
  // kStart + 60'000 although the recheck came 10 s in.
  EXPECT_EQ(scheduler.schedule().at({"a", "t1"}).state, state);
  EXPECT_EQ(scheduler.schedule().at({"a", "t1"}).next_due, kStart + 60'000);
  EXPECT_EQ(texts("a").size(), lines);
}

// ---------------------------------------------------------------------------------------------
// Runs the user asks for

TEST_F(SchedulerTest, RunNowStartsOneRunPerScheduledTrigger) {
  Scheduler scheduler(context);
  auto w = pipeline(
      "a",
      {trigger_node("t1", "test.poll", 60'000), store::testing::make_node("x", "test.write"),
       trigger_node("t2", "test.local", 60'000)},
      /*enabled=*/false);
  // No set was ever applied and the pipeline is off: the message carries the pipeline itself, so
  // the scheduler needs no entry for it. The action node x starts nothing.
  scheduler.handle(RunNow{w}, kStart);
  EXPECT_THAT(texts("a"), ElementsAre("Run now: starting New thing once",
                                      "Run now: starting Every so often once"));
  auto started = started_runs();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].node_id, "t1");
  EXPECT_EQ(started[1].node_id, "t2");
  EXPECT_TRUE(started[0].item.is_null());

  // A pipeline without a scheduled trigger produces neither a run nor a console line.
  scheduler.handle(RunNow{pipeline("b", {store::testing::make_node("x", "test.write")})}, kStart);
  EXPECT_TRUE(texts("b").empty());
  EXPECT_EQ(started_runs().size(), 2u);
}

TEST_F(SchedulerTest, RunAgainStartsFromTheEarlierEvent) {
  Scheduler scheduler(context);
  auto w = pipeline("a", {trigger_node("t1", "test.poll", 60'000)});
  scheduler.handle(RunAgain{w, "t1", Json{{"id", 7}}}, kStart);
  EXPECT_THAT(texts("a"), ElementsAre("Run again: starting New thing with an earlier run's event"));
  ASSERT_EQ(started_runs().size(), 1u);
  EXPECT_EQ(started_runs()[0].item, (Json{{"id", 7}}));
  // No node has this id, so there is no type name to show and the line falls back to "The
  // trigger".
  scheduler.handle(RunAgain{w, "gone", nullptr}, kStart);
  EXPECT_EQ(texts("a").back(), "Run again: starting The trigger with an earlier run's event");
}

TEST_F(SchedulerTest, CheckPipelineChecksOnlyOutsideServiceTriggers) {
  Scheduler scheduler(context);
  scheduler.handle(PipelineSet{0,
                               {pipeline("a", {trigger_node("t1", "test.poll", 60'000),
                                               trigger_node("t2", "test.local", 60'000)}),
                                pipeline("b", {trigger_node("t", "test.local", 60'000)})}},
                   kStart);
  scheduler.handle(CheckPipeline{"a"}, kStart + 5);
  // The poll runs on its own thread, so it has to be waited for before its key is read.
  ASSERT_TRUE(eventually([&] { return script->poll_count() == 1; }));
  EXPECT_EQ(script->polls[0].first, "a/t1");
  // Their next check stays where it was.
  EXPECT_EQ(scheduler.schedule().at({"a", "t1"}).next_due, kStart + 60'000);

  scheduler.handle(CheckPipeline{"b"}, kStart + 6);
  scheduler.handle(LiveEvents{}, kStart + 7);  // no live trigger: nothing
  // Nothing signals that a poll did not happen, so this leaves time for one started by mistake to
  // show up in the count.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(script->poll_count(), 1u);
}

TEST_F(SchedulerTest, LiveEventsCheckTheLiveTriggers) {
  Scheduler scheduler(context);
  scheduler.handle(PipelineSet{0,
                               {pipeline("a", {trigger_node("t1", "test.live", 600'000),
                                               trigger_node("t2", "test.poll", 600'000)})}},
                   kStart);
  // Neither trigger is due for another ten minutes, so the poll must come from the event. t2 looks
  // at an outside service as well but isn't live, and is passed over.
  scheduler.handle(LiveEvents{}, kStart + 3);
  ASSERT_TRUE(eventually([&] { return script->poll_count() == 1; }));
  EXPECT_EQ(script->polls[0].first, "a/t1");
  EXPECT_EQ(scheduler.schedule().at({"a", "t1"}).next_due, kStart + 600'000);
}

// ---------------------------------------------------------------------------------------------
// Checks and what they report

TEST_F(SchedulerTest, APolledCheckWithNothingNewSaysSo) {
  Scheduler scheduler(context);
  scheduler.handle(PipelineSet{0, {pipeline("a", {trigger_node("t1", "test.poll", 60'000)})}},
                   kStart);
  clear_console_lines(*console, "a");
  clock.advance(60'000);
  scheduler.poll_due(kStart + 60'000);
  // The waiting line is the last of the three the check writes, so seeing it means the report is
  // complete. The manual clock stands still during the check, which is why it took 0 ms.
  ASSERT_TRUE(eventually([&] { return texts("a").size() == 3; }));
  EXPECT_THAT(texts("a"),
              ElementsAre("Checking New thing…", "New thing: nothing new (checked in 0 ms)",
                          "Waiting 1 min until the next check…"));
  EXPECT_EQ(script->polls[0].second, kStart + 60'000);
  auto health = trigger_health_snapshot(*context->health);
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].error, std::nullopt);
  EXPECT_EQ(health[0].checked_at, kStart + 60'000);
}

// The finer tick of a trigger that paces itself fetches nothing and says nothing; the console
// names the period its user set and the wait until its next real check.
TEST_F(SchedulerTest, APacedTriggerSpeaksOnlyOfItsRealChecks) {
  Scheduler scheduler(context);
  auto node = trigger_node("t", "test.paced", 60'000);
  node.config["shown"] = 1'800'000;
  scheduler.handle(PipelineSet{0, {pipeline("a", {node})}}, kStart);
  EXPECT_THAT(texts("a"),
              ElementsAre("Switched on", "New item somewhere checks every 30 min"));
  clear_console_lines(*console, "a");
  for (std::uint64_t tick = 1; tick <= 5; ++tick) {
    clock.set_wall(static_cast<core::Millis>(kStart + tick * 60'000));
    scheduler.poll_due(kStart + tick * 60'000);
    // The first tick must finish before the second, or the second could find it still running and
    // add a line about a skipped check.
    if (tick == 1) {
      ASSERT_TRUE(eventually([&] { return texts("a").size() == 3; }));
    }
  }
  std::this_thread::sleep_for(50ms);
  // The fetch at +60'000 moved the next one to +1'860'000, and the fifth tick is only at +300'000,
  // so ticks two to five fetch nothing and write nothing.
  EXPECT_EQ(script->poll_count(), 1u);
  EXPECT_THAT(texts("a"), ElementsAre("Checking New item somewhere…",
                                      "New item somewhere: nothing new (checked in 0 ms)",
                                      "Waiting 30 min until the next check…"));
}

// Run now on a switched-on pipeline checks through the trigger's own state, so the item it
// delivers is the trigger's memory's too; a pipeline that is off still gets a test run.
TEST_F(SchedulerTest, RunNowOnASwitchedOnPacedTriggerChecksWithItsMemory) {
  Scheduler scheduler(context);
  auto node = trigger_node("t", "test.paced", 60'000);
  node.config["shown"] = 1'800'000;
  auto w = pipeline("a", {node});
  scheduler.handle(PipelineSet{0, {w}}, kStart);
  clock.set_wall(static_cast<core::Millis>(kStart + 60'000));
  scheduler.poll_due(kStart + 60'000);  // the first check
  ASSERT_TRUE(eventually([&] { return script->poll_count() == 1; }));
  clear_console_lines(*console, "a");
  {
    // Takes the script's lock because the answer is added after poll threads have begun to use the
    // script.
    std::lock_guard g(script->mutex);
    script->answers.push_back(std::vector<Json>{Json{{"id", "new"}}});
  }
  // At +90'000 an ordinary tick would be turned away, since the next fetch is at +1'860'000. Run
  // now readies the trigger first, so this poll fetches and delivers the waiting item.
  scheduler.handle(RunNow{w}, kStart + 90'000);
  ASSERT_TRUE(eventually([&] { return started_runs().size() == 1; }));
  EXPECT_EQ(started_runs()[0].item, (Json{{"id", "new"}}));
  EXPECT_EQ(script->poll_count(), 2u);
  ASSERT_TRUE(eventually([&] { return texts("a").size() >= 3; }));
  EXPECT_EQ(texts("a")[0], "Run now: checking New item somewhere at once");
  EXPECT_EQ(texts("a")[2], "New item somewhere: 1 new, starting a run");

  // The next tick is within the trigger's period: no second delivery.
  scheduler.poll_due(kStart + 120'000);
  std::this_thread::sleep_for(50ms);
  // The fetch at +90'000 moved the next one to +1'890'000, so the tick at +120'000 is turned away
  // and the item isn't delivered twice.
  EXPECT_EQ(script->poll_count(), 2u);
  EXPECT_EQ(started_runs().size(), 1u);

  // This pipeline isn't in the applied set and so has no trigger state to check through; it gets a
  // plain run with a null item.
  scheduler.handle(RunNow{pipeline("off", {node}, /*enabled=*/false)}, kStart + 130'000);
  ASSERT_TRUE(eventually([&] { return started_runs().size() == 2; }));
  EXPECT_TRUE(started_runs()[1].item.is_null());
}

TEST_F(SchedulerTest, ACheckThatFindsThePreviousOneRunningIsSkipped) {
  Scheduler scheduler(context);
  scheduler.handle(PipelineSet{0, {pipeline("a", {trigger_node("t1", "test.poll", 1000)})}},
                   kStart);
  script->hold = true;
  scheduler.poll_due(kStart + 1000);
  // Waits until the first poll is truly inside the trigger; otherwise the second check might come
  // before it and there would be nothing to skip.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(script->mutex);
    return script->inside == 1;
  }));
  clear_console_lines(*console, "a");
  scheduler.poll_due(kStart + 2000);
  ASSERT_TRUE(eventually([&] { return !texts("a").empty(); }));
  auto lines = console_lines(*console, "a");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text,
            "New thing: the previous check is still going (a slow network or service?); skipped "
            "this one");
  EXPECT_EQ(lines[0].level, ConsoleLevel::Stall);
  // A skipped check says nothing about the service, so it records no health. The held check hasn't
  // finished and has recorded none yet either.
  EXPECT_TRUE(trigger_health_snapshot(*context->health).empty());

  script->release();
  ASSERT_TRUE(eventually([&] { return trigger_health_snapshot(*context->health).size() == 1; }));
  // The first check finished and recorded its health, while the skipped one never reached the
  // trigger and isn't made up for later.
  EXPECT_EQ(script->poll_count(), 1u);
}

TEST_F(SchedulerTest, ACheckThatFailsInsideBreaksItsTrigger) {
  Scheduler scheduler(context);
  scheduler.handle(PipelineSet{0, {pipeline("a", {trigger_node("t1", "test.poll", 1000)})}},
                   kStart);
  script->throw_next = true;
  clear_console_lines(*console, "a");
  scheduler.poll_due(kStart + 1000);
  // The exception comes out of the poll on its own thread and leaves the state broken for good,
  // which is waited for here so that the next check is sure to meet it.
  ASSERT_TRUE(eventually([&] { return scheduler.schedule().at({"a", "t1"}).state->broken(); }));
  scheduler.poll_due(kStart + 2000);
  // The two lines are the first check's "Checking" line and the second one's skip line. A broken
  // state gets the same wording as a check still under way.
  ASSERT_TRUE(eventually([&] { return texts("a").size() == 2; }));
  EXPECT_THAT(texts("a")[1], HasSubstr("skipped this one"));
  EXPECT_EQ(script->poll_count(), 1u);
}

TEST_F(SchedulerTest, NewItemsStartOneRunEachInOrder) {
  Scheduler scheduler(context);
  auto w = pipeline("a", {trigger_node("t1", "test.local", 60'000)});
  scheduler.handle(PipelineSet{0, {w}}, kStart);
  // One entry per check: the first pass finds three items and the second finds one.
  script->answers.push_back(std::vector<Json>{Json{{"n", 1}}, Json{{"n", 2}}, Json{{"n", 3}}});
  script->answers.push_back(std::vector<Json>{Json{{"n", 4}}});
  clear_console_lines(*console, "a");
  scheduler.poll_due(kStart + 60'000);
  scheduler.poll_due(kStart + 120'000);
  // Checks on the scheduler thread never say "nothing new" or "Checking".
  EXPECT_THAT(
      texts("a"),
      ElementsAre("Every so often: 3 new, starting 3 runs", "Waiting 1 min until the next check…",
                  "Every so often: 1 new, starting a run", "Waiting 1 min until the next check…"));
  auto started = started_runs();
  ASSERT_EQ(started.size(), 4u);
  // The numbers run on across both checks, which shows that runs start in the order the items were
  // delivered.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(started[i].item["n"], i + 1);
}

TEST_F(SchedulerTest, FailuresAndRequestedWaitsAreReportedAndRecorded) {
  Scheduler scheduler(context);
  scheduler.handle(PipelineSet{0, {pipeline("a", {trigger_node("t1", "test.local", 2000)})}},
                   kStart);
  script->answers.push_back(core::fail("The service said no"));
  // The check happens at +2000 and the service may be asked again at +92'000, so the console names
  // the difference, 90'000 ms, as 1 min 30 s. That line takes the place of the usual waiting line.
  script->retry = kStart + 2000 + 90'000;
  clear_console_lines(*console, "a");
  scheduler.poll_due(kStart + 2000);
  EXPECT_THAT(texts("a"),
              ElementsAre("Every so often: check failed: The service said no",
                          "Every so often: the service asked Talvick to wait 1 min 30 s "
                          "before checking again"));
  EXPECT_EQ(console_lines(*console, "a")[0].level, ConsoleLevel::Error);
  auto health = trigger_health_snapshot(*context->health);
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0].error, "The service said no");
  // The fixture's clock still stands at kStart, so this time must come from the argument given to
  // poll_due.
  EXPECT_EQ(health[0].failing_since, kStart + 2000);
  EXPECT_EQ(health[0].retry_at, kStart + 92'000);
}

TEST_F(SchedulerTest, AnAccountOnTalvicksOwnClientIsNotChecked) {
  // For this outcome the fifth value in the braces decides: false on g1 stops the check before the
  // trigger is polled, true on g2 lets it go ahead.
  host->accounts["g1"] = AccountSummary{"g1", "me@example.com", {}, "google:me", false, false};
  host->accounts["g2"] = AccountSummary{"g2", "you@example.com", {}, "google:you", true, false};
  auto own1 = trigger_node("t1", "test.own", 1000);
  own1.account_ref = "g1";
  auto own2 = trigger_node("t2", "test.own", 1000);
  own2.account_ref = "g2";
  Scheduler scheduler(context);
  scheduler.handle(PipelineSet{0, {pipeline("a", {own1, own2})}}, kStart);
  clear_console_lines(*console, "a");
  scheduler.poll_due(kStart + 1000);
  ASSERT_TRUE(eventually([&] { return script->poll_count() == 1; }));
  EXPECT_EQ(script->polls[0].first, "a/t2");
  // The refusal is the first line, with no "Checking" line before it, and t1 sorts before t2, so
  // its line comes ahead of whatever t2's check writes.
  EXPECT_EQ(texts("a")[0],
            "Starred mail: check failed: Starred mail: needs an account signed in with your own "
            "Google client (me@example.com used Talvick's). Sign in with your client in Accounts → "
            "Google and choose that account in its settings, or use the email-account version.");
}

TEST_F(SchedulerTest, APollThatCannotStartIsSkippedWithADiagnostic) {
  auto ctx = std::make_shared<SchedulerContext>(*context);
  // Fails the way starting a thread can and never runs the body, so the trigger itself isn't
  // touched.
  ctx->launch_poll = [](std::function<void()>) -> core::Status {
    return core::fail("Resource temporarily unavailable");
  };
  Scheduler scheduler(ctx);
  scheduler.handle(PipelineSet{0, {pipeline("a", {trigger_node("t1", "test.poll", 1000)})}},
                   kStart);
  clear_console_lines(*console, "a");
  ::testing::internal::CaptureStderr();
  scheduler.poll_due(kStart + 1000);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "pipelines: can't start a poll: Resource temporarily unavailable\n");
  EXPECT_TRUE(texts("a").empty());
  // The entry was moved on before the launch was tried, so a failed start costs one period, from
  // +1000 to +2000, and isn't tried again at once.
  EXPECT_EQ(scheduler.schedule().at({"a", "t1"}).next_due, kStart + 2000);
}

TEST_F(SchedulerTest, TheLoopGuardSwitchesOffAPipelineThatKeepsStartingItself) {
  // The pipeline's last run posted a message; its trigger then sees that message come back.
  store::RunRecord run = store::testing::make_run("r1", "a", kStart);
  auto trigger_step = store::testing::make_step("t1");
  trigger_step.type_id = "test.local";
  trigger_step.output = Json{{"text", "a message from the world"}};
  auto post = store::testing::make_step("post");
  post.type_id = "test.write";
  post.name = "Post to #general";
  post.input = Json{{"text", "a message from the world"}};
  post.output = Json{{"posted", "Hello again, channel!"}};
  run.steps = {trigger_step, post};
  // Teaches the guard what the run's steps wrote. The post step's output holds the same text as
  // the echo below, which is what makes the trigger's items count as the pipeline's own.
  remember_step_writes(*context->loop_guard, catalog.types, run, kStart);

  Scheduler scheduler(context);
  scheduler.handle(PipelineSet{0, {pipeline("a", {trigger_node("t1", "test.local", 1000)})}},
                   kStart);
  Json echo{{"text", "Hello again, channel!"}};
  // Four matching items in a single check: two start runs, the third trips the guard, and the
  // fourth is no longer started.
  script->answers.push_back(std::vector<Json>{echo, echo, echo, echo});
  clear_console_lines(*console, "a");
  scheduler.poll_due(kStart + 1000);

  EXPECT_EQ(started_runs().size(), 2u);  // the first two matches still run
  std::string reason =
      "Switched off: it kept starting itself. Every so often saw what Post to #general had just "
      "written, 3 times in a row. Change the trigger or the step so they don't point at the same "
      "place (or filter out what the pipeline writes), then switch it on again.";
  ASSERT_EQ(switched_off.size(), 1u);
  EXPECT_EQ(switched_off[0], (std::pair<std::string, std::string>{"a", reason}));
  // The line about four runs is written before the items pass through the guard, so it names more
  // runs than were started. No waiting line follows, as the pipeline is being switched off.
  EXPECT_THAT(texts("a"), ElementsAre("Every so often: 4 new, starting 4 runs", reason));
  // The guard forgot the pipeline.
  EXPECT_FALSE(context->loop_guard->entries.lock().value()->contains("a"));
}

// ---------------------------------------------------------------------------------------------
// The channel and the thread

TEST(ControlChannel, KeepsOrderAndClosesWhenEverySenderIsGone) {
  core::ManualClock clock;
  auto [sender, receiver] = make_control_channel(clock);
  auto copy = sender;
  EXPECT_TRUE(sender.send(CheckPipeline{"1"}));
  EXPECT_TRUE(copy.send(CheckPipeline{"2"}));
  auto first = receiver.receive(0);
  auto second = receiver.receive(0);
  ASSERT_TRUE(std::holds_alternative<SchedulerControl>(first));
  EXPECT_EQ(std::get<CheckPipeline>(std::get<SchedulerControl>(first)).workflow_id, "1");
  EXPECT_EQ(std::get<CheckPipeline>(std::get<SchedulerControl>(second)).workflow_id, "2");
  // A wait of 0 takes what is queued without sleeping. The queue is now empty but senders remain,
  // so the answer is a timeout and not a closed channel.
  EXPECT_TRUE(std::holds_alternative<ControlReceiver::Timeout>(receiver.receive(0)));

  // A 300 s wait on a manual clock ends when the clock has moved and the receiver is nudged.
  std::thread mover([&, s = sender] {
    std::this_thread::sleep_for(10ms);
    clock.advance(300'000);
    // The receiver measures its wait on the manual clock, which wakes nobody when it moves. The
    // nudge makes it read the clock again and see that the 300'000 ms have passed.
    s.nudge();
  });
  EXPECT_TRUE(std::holds_alternative<ControlReceiver::Timeout>(receiver.receive(300'000)));
  // The mover's function holds a sender copy of its own. Joining ends that copy; while it lived,
  // the channel could not close.
  mover.join();

  { auto gone = std::move(sender); }
  { auto gone = std::move(copy); }
  // Nothing moves the clock any more, so this returns only because a closed channel ends the wait
  // at once.
  EXPECT_TRUE(std::holds_alternative<ControlReceiver::Closed>(receiver.receive(300'000)));
}

TEST(ControlChannel, SlotsDropWhatTheyCannotSend) {
  ControlSlot empty;
  empty.send(LiveEvents{});  // no sender: nothing happens
  core::ManualClock clock;
  auto channel = make_control_channel(clock);
  auto slot = std::make_shared<ControlSlot>(channel.first);
  // Breaks the slot's lock as a failure inside it would, so the send that follows has to drop its
  // message.
  slot->sender.poison();
  signal_live_events(*slot);
  // A timeout shows two things: the message was never queued, and the channel is still open
  // because the slot and the pair each hold a sender.
  EXPECT_TRUE(std::holds_alternative<ControlReceiver::Timeout>(channel.second.receive(0)));
  { auto receiver = std::move(channel.second); }
  EXPECT_FALSE(channel.first.send(LiveEvents{}));  // the scheduler ended
}

TEST_F(SchedulerTest, TheThreadFollowsItsControlChannel) {
  auto [sender, receiver] = make_control_channel(clock);
  // The slot takes a copy, and the original is dropped on the next line, so the slot holds the
  // last sender and can close the channel by itself.
  auto slot = std::make_shared<ControlSlot>(sender);
  { auto drop = std::move(sender); }
  std::thread thread = start_scheduler_thread(std::move(receiver), context);

  // The store's refresh reaches the scheduler through the link.
  SchedulerLink link(slot);
  auto w = pipeline("a", {trigger_node("t1", "test.poll", 60'000)});
  link.set_pipelines(store::TriggerSet{1, {w}});
  ASSERT_TRUE(eventually([&] { return texts("a").size() == 2; }));
  EXPECT_EQ(texts("a")[0], "Switched on");

  // This trigger doesn't ready itself for an immediate check, so Run now starts a run directly and
  // the poll count below stays at 0.
  slot->send(RunNow{w});
  ASSERT_TRUE(eventually([&] { return started_runs().size() == 1; }));

  // No trigger is checked before its first period has passed.
  EXPECT_EQ(script->poll_count(), 0u);
  clock.advance(60'000);
  // The thread is asleep until the check is due on a clock that only the test moves, so it must be
  // nudged after the advance to notice that a minute has gone.
  slot->nudge();
  ASSERT_TRUE(eventually([&] { return script->poll_count() == 1; }));
  EXPECT_EQ(script->polls[0].second, kStart + 60'000);

  // The last sender goes: the thread ends.
  slot->clear();
  // Returns only once the loop has seen the channel closed; with any sender still alive the test
  // would hang here. The link keeps the slot but no sender of its own.
  thread.join();
}

}  // namespace
}  // namespace talvick::pipelines::engine
