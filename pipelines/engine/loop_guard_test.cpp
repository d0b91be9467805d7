/*
 * Checks the loop guard in two halves. The first tests drive remember_step_writes and
 * check_self_trigger with hand-made runs and explicit times, so window edges are hit to the
 * millisecond without waiting. The SwitchOffTest fixture then runs the switch-off against a
 * database in a temporary directory, with a manual clock, a headless app and a test host that
 * record what reaches them.
 */
#include "pipelines/engine/loop_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipelines/engine/host.h"
#include "pipelines/registry/registry.h"
#include "pipelines/store/test_support.h"
#include "pipelines/store/triggers.h"
#include "shell/headless.h"

namespace talvick::pipelines::engine {
namespace {

using core::Json;
using store::NodeKind;
using store::StepStatus;
using ::testing::UnorderedElementsAre;

constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::uint64_t kMinute = 60'000;

// The kind given here decides whether a step's texts are remembered. The id "t.gone", used further
// down, is left out of the list so that its lookup fails.
std::vector<registry::NodeType> types() {
  return {registry::new_node_type("t.trigger", "Watch channel", NodeKind::Trigger),
          registry::new_node_type("t.post", "Post", NodeKind::Action),
          registry::new_node_type("t.think", "Think", NodeKind::Ai)};
}

// The name is built from the node id, which is why the streak tests expect "Step post" from the
// node "post".
store::StepLog step(std::string node, std::string type, Json input, Json output,
                    StepStatus status = StepStatus::Succeeded) {
  auto s = store::testing::make_step(std::move(node), status);
  s.type_id = std::move(type);
  s.name = "Step " + s.node_id;
  s.input = std::move(input);
  s.output = std::move(output);
  return s;
}

// A finished run whose "post" step wrote `text`.
store::RunRecord run_that_wrote(std::string text, std::string workflow = "wf") {
  auto run = store::testing::make_run("r", std::move(workflow), kNow);
  // The action's input repeats the trigger's text and its output holds only `text`, so each
  // remembered run adds exactly one write when `text` is long enough.
  run.steps = {step("t", "t.trigger", nullptr, Json{{"text", "the item that came in"}}),
               step("post", "t.post", Json{{"text", "the item that came in"}},
                    Json{{"sent", std::move(text)}})};
  return run;
}

// Returns the texts oldest first, and nothing for a pipeline without an entry. The lock is used
// unchecked, so this must not be called on a poisoned guard.
std::vector<std::string> writes_of(LoopGuard& guard, const std::string& workflow) {
  std::vector<std::string> out;
  auto lock = guard.entries.lock();
  auto it = (*lock)->find(workflow);
  if (it == (*lock)->end()) return out;
  for (const auto& w : it->second.writes) out.push_back(w.text);
  return out;
}

TEST(LoopGuard, LongTextsAreThoseOfMoreThanSevenCharacters) {
  std::set<std::string> texts;
  // Seven "é" take 14 bytes but are 7 characters, so they separate counting characters from
  // counting bytes. The number 12345678 has eight digits but is no string, and the long key shows
  // that keys are not collected.
  collect_long_texts(Json{{"seven", "1234567"},
                          {"eight", "12345678"},
                          {"spaced", "  1234567 "},
                          {"spaced8", "  12345678  "},
                          {"unicode", "ééééééé"},
                          {"unicode8", "éééééééé"},
                          {"hidden", "token ‹hidden› here"},
                          {"a long key name that is never taken", 1},
                          {"nested", Json::array({Json{{"deep", "deeper text"}}, 12345678, true})}},
                     texts);
  EXPECT_THAT(texts, UnorderedElementsAre("12345678", "  12345678  ", "éééééééé", "deeper text"));
}

TEST(LoopGuard, RemembersOnlyWhatActionStepsWroteThemselves) {
  LoopGuard guard;
  auto run = store::testing::make_run("r", "wf", kNow);
  // Each step other than the trigger tests one reason to leave a text out: "pass" repeats its
  // input and the trigger's text beside one new text, and the others fail on status, kind or an
  // unknown type.
  run.steps = {
      step("t", "t.trigger", nullptr, Json{{"text", "from the trigger itself"}}),
      step("pass", "t.post", Json{{"text", "passed straight on"}},
           Json{{"text", "passed straight on"},
                {"echo", "from the trigger itself"},
                {"new", "a brand new text"}}),
      step("failed", "t.post", nullptr, Json{{"new", "a failed step's text"}}, StepStatus::Failed),
      step("skip", "t.post", nullptr, Json{{"new", "a skipped step's text"}}, StepStatus::Skipped),
      step("ai", "t.think", nullptr, Json{{"new", "an AI step's own text"}}),
      step("unknown", "t.gone", nullptr, Json{{"new", "an unknown step's text"}}),
  };
  remember_step_writes(guard, types(), run, kNow);
  EXPECT_THAT(writes_of(guard, "wf"), UnorderedElementsAre("a brand new text"));

  // Uses a second workflow id, so the write remembered above can't hide a wrongly stored one.
  auto waiting = run_that_wrote("written while waiting", "other");
  waiting.status = store::RunStatus::Waiting;
  remember_step_writes(guard, types(), waiting, kNow);
  EXPECT_TRUE(writes_of(guard, "other").empty());
}

TEST(LoopGuard, TheThirdMatchInARowNamesTheStep) {
  LoopGuard guard;
  remember_step_writes(guard, types(), run_that_wrote("Hello again, channel!"), kNow);
  Json echo{{"text", "Hello again, channel!"}};
  Json other{{"text", "something else entirely"}};
  EXPECT_EQ(check_self_trigger(guard, "wf", "t", echo, kNow + 1), std::nullopt);
  EXPECT_EQ(check_self_trigger(guard, "wf", "t", echo, kNow + 2), std::nullopt);
  EXPECT_EQ(check_self_trigger(guard, "wf", "t", echo, kNow + 3), "Step post");
  // The streak starts over after it fired.
  EXPECT_EQ(check_self_trigger(guard, "wf", "t", echo, kNow + 4), std::nullopt);

  // Two matches, a miss, two matches: no switch-off.
  LoopGuard broken;
  remember_step_writes(broken, types(), run_that_wrote("Hello again, channel!"), kNow);
  // The counts go 1, 2, erased by the miss, 1, 2, so the limit of 3 is never reached although four
  // items match.
  for (const auto& item : {echo, echo, other, echo, echo})
    EXPECT_EQ(check_self_trigger(broken, "wf", "t", item, kNow + 5), std::nullopt);

  // Another trigger of the pipeline keeps its own streak.
  LoopGuard two;
  remember_step_writes(two, types(), run_that_wrote("Hello again, channel!"), kNow);
  // The calls alternate between "t" and "u", and each ends at 2. A streak shared by both would
  // reach 3 on the third call and name the step.
  EXPECT_EQ(check_self_trigger(two, "wf", "t", echo, kNow), std::nullopt);
  EXPECT_EQ(check_self_trigger(two, "wf", "u", echo, kNow), std::nullopt);
  EXPECT_EQ(check_self_trigger(two, "wf", "t", echo, kNow), std::nullopt);
  EXPECT_EQ(check_self_trigger(two, "wf", "u", echo, kNow), std::nullopt);
}

TEST(LoopGuard, MatchesCountWithinThirtyMinutes) {
  Json echo{{"text", "Hello again, channel!"}};
  auto wrote = [](LoopGuard& guard, std::uint64_t at) {
    remember_step_writes(guard, types(), run_that_wrote("Hello again, channel!"), at);
  };
  const std::uint64_t t1 = kNow + 1;
  // By t2 the write made at kNow is exactly 1,800,000 ms old and is dropped, so this check can
  // match only the write added 20 minutes in.
  const std::uint64_t t2 = t1 + 1'799'999;  // just within 30 minutes of the first match
  for (bool third_in_time : {true, false}) {
    LoopGuard guard;
    wrote(guard, kNow);
    EXPECT_EQ(check_self_trigger(guard, "wf", "t", echo, t1), std::nullopt);
    wrote(guard, kNow + 20 * kMinute);  // keeps a fresh write for the later checks
    EXPECT_EQ(check_self_trigger(guard, "wf", "t", echo, t2), std::nullopt);
    if (third_in_time) {
      // No time has passed since the second match, so the count goes from 2 to 3.
      EXPECT_EQ(check_self_trigger(guard, "wf", "t", echo, t2), "Step post");
      continue;
    }
    // 30 minutes after the last match the streak starts again at 1.
    const std::uint64_t t3 = t2 + 1'800'000;
    // The 20-minute write is about 40 minutes old by t3. Without a fresh one the checks would
    // miss, and the test would no longer show a streak restarted by time alone.
    wrote(guard, t3 - 10 * kMinute);
    // The gap since the last match is 1,800,000 ms, one more than a streak allows, so this counts
    // as 1 and the step is named only two checks later.
    EXPECT_EQ(check_self_trigger(guard, "wf", "t", echo, t3), std::nullopt);
    EXPECT_EQ(check_self_trigger(guard, "wf", "t", echo, t3), std::nullopt);
    EXPECT_EQ(check_self_trigger(guard, "wf", "t", echo, t3), "Step post");
  }
  // Writes 30 minutes old never match, identical or not.
  LoopGuard old;
  wrote(old, kNow);
  EXPECT_EQ(check_self_trigger(old, "wf", "t", echo, kNow + 30 * kMinute), std::nullopt);
  // The check itself removed the expired write; the pipeline's entry remains with an empty list.
  EXPECT_TRUE(writes_of(old, "wf").empty());
}

TEST(LoopGuard, KeepsTheNewestFiveHundredWrites) {
  LoopGuard guard;
  // Each run adds one write, and the 501st pushes out the oldest, "written text #0". The equal
  // times show that the order of arrival decides, not the timestamp.
  for (int i = 0; i < 501; ++i)
    remember_step_writes(guard, types(), run_that_wrote("written text #" + std::to_string(i)),
                         kNow);
  auto writes = writes_of(guard, "wf");
  ASSERT_EQ(writes.size(), 500u);
  EXPECT_EQ(writes.front(), "written text #1");
  EXPECT_EQ(writes.back(), "written text #500");
}

TEST(LoopGuard, ABrokenLockLetsRunsStart) {
  LoopGuard guard;
  remember_step_writes(guard, types(), run_that_wrote("Hello again, channel!"), kNow);
  guard.entries.poison();
  Json echo{{"text", "Hello again, channel!"}};
  // Three matches would name the step if the lock worked. Here every check returns before it
  // compares or counts anything.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(check_self_trigger(guard, "wf", "t", echo, kNow), std::nullopt);
}

class SwitchOffTest : public ::testing::Test {
 protected:
  // Saves one pipeline, "Echo bot", through the same shared store that the tests use. The lock
  // ends with the constructor, so a test body can take it again.
  SwitchOffTest() {
    auto opened = store::open_pipelines_database(dir.db_file());
    shared =
        store::make_shared_store(store::PipelinesStore::open(std::move(*opened), std::nullopt));
    auto w = store::testing::make_workflow("wf");
    w.name = "Echo bot";
    auto lock = store::lock_open_store(*shared);
    EXPECT_TRUE(store::save_workflow(*(*lock)->db, w));
  }

  // Reads the database afresh on each call and releases the lock on return, so the result shows
  // what was really saved and not a cached copy.
  std::optional<store::Workflow> stored() {
    auto lock = store::lock_open_store(*shared);
    return *store::load_workflow(*(*lock)->db, "wf");
  }
  // The key is spelled out instead of built with loop_note_key, so a change to the key's form
  // makes the tests fail.
  std::optional<std::string> note() {
    auto lock = store::lock_open_store(*shared);
    return *store::read_cursor(*(*lock)->db, "looped/wf/why");
  }

  // Declared before the store, so it is destroyed after it and the directory outlives the database
  // in it.
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  shell::headless::HeadlessApp app{shell::Builder{}};
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
  core::ManualClock clock{static_cast<core::Millis>(kNow + 5)};
};

// Stands in for the real scheduler and keeps every set it is handed, so a test can count the
// refreshes and see which pipelines were left.
struct RecordingScheduler final : store::TriggerScheduler {
  std::vector<store::TriggerSet> sets;
  void set_pipelines(store::TriggerSet set) override { sets.push_back(std::move(set)); }
};

TEST_F(SwitchOffTest, SwitchesThePipelineOffAndTellsEveryone) {
  auto refresh = std::make_shared<store::TriggerRefresh>(shared);
  auto scheduler = std::make_shared<RecordingScheduler>();
  refresh->set_scheduler(scheduler);
  std::vector<std::pair<std::string, std::string>> notices;
  host->on_notify_desktop = [&](const std::string& title, const std::string& body) {
    notices.emplace_back(title, body);
    return core::Status{};
  };
  auto switch_off = make_switch_off_looping_pipeline(shared, refresh, &app, host, clock);
  switch_off("wf", "Switched off: it kept starting itself.");

  auto w = stored();
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->enabled);
  // The clock stands at kNow + 5, so this value shows that the change time came from the clock
  // passed in.
  EXPECT_EQ(w->updated_at, kNow + 5);
  EXPECT_EQ(note(), "Switched off: it kept starting itself.");
  ASSERT_EQ(scheduler->sets.size(), 1u);
  // The only stored pipeline is now off, so an empty set shows that the refresh ran after the
  // switch was saved.
  EXPECT_TRUE(scheduler->sets[0].pipelines.empty());
  auto events = app.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "pipelines_changed");
  EXPECT_EQ(events[0].payload, Json("loop"));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, "Talvick switched a pipeline off");
  EXPECT_EQ(notices[0].second, "“Echo bot” kept starting itself. Open it to see why.");
}

TEST_F(SwitchOffTest, APipelineAlreadyOffOrGoneStaysAsItIs) {
  {
    // The inner block releases the store's lock before the calls below need it.
    auto w = *stored();
    w.enabled = false;
    auto lock = store::lock_open_store(*shared);
    ASSERT_TRUE(store::save_workflow(*(*lock)->db, w));
  }
  switch_off_looping_pipeline(*shared, nullptr, &app, host.get(), clock, "wf", "why");
  switch_off_looping_pipeline(*shared, nullptr, &app, host.get(), clock, "missing", "why");
  EXPECT_EQ(note(), std::nullopt);
  // An unchanged time shows that a pipeline already off is not written again, not even with the
  // same switch value.
  EXPECT_EQ(stored()->updated_at, store::testing::make_workflow("wf").updated_at);
  EXPECT_TRUE(app.emitted().empty());
  EXPECT_EQ(host->calls("notify_desktop"), 0);

  // With no open store the function returns at its first step, before the event or the notice.
  auto unavailable = store::make_shared_store(store::PipelinesStore::unavailable("no disk"));
  switch_off_looping_pipeline(*unavailable, nullptr, &app, host.get(), clock, "wf", "why");
  EXPECT_TRUE(app.emitted().empty());
}

}  // namespace
}  // namespace talvick::pipelines::engine
