/*
 * Checks run_again_event alone, with a table of cases, and then run_again against a started
 * pipelines state. The table needs no store: small builders make the catalog, the nodes, the
 * trigger step and the run. The second half works through World, which stores pipelines and runs
 * and reads back what the scheduler was sent. The builders share fixed ids (run "r1", pipeline
 * "wf", trigger node "t", action node "a"), so a test provokes a refusal by changing one of these
 * links, the run's status or the stored value.
 */
#include "pipelines/service/history.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipelines/engine/scheduler.h"
#include "pipelines/engine/startup.h"
#include "pipelines/store/run_store.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "platform/fake/notifications.h"

namespace talvick::pipelines::service {
namespace {

using core::Json;
using registry::NodeType;
using registry::StepContext;
using registry::StepOutcome;
using registry::StepOutput;
using store::NodeKind;
using store::RunRecord;
using store::RunStatus;
using store::StepLog;
using store::StepStatus;
using store::testing::make_node;
using store::testing::make_step;

// The tests compare the refusals whole, so a change of wording in the service has to be made here
// too.
constexpr std::string_view kOnlySome =
    "Only a run that expired, was interrupted or was cancelled can be run again.";
constexpr std::string_view kTriggerGone = "The trigger of that run is no longer in the pipeline.";
constexpr std::string_view kNothingKept = "Run history doesn't have what that run started with.";
constexpr std::string_view kKeptOut =
    "Its text was kept out of run history, so Talvick can't run it again.";

// A trigger the scheduler checks (it never comes due: no interval).
NodeType checked_trigger(std::string_view type_id, std::string_view name) {
  // The check schedule sets this type apart from test.trigger.unchecked, which the table expects
  // to be refused as if the trigger were gone.
  NodeType t = registry::new_node_type(type_id, name, NodeKind::Trigger);
  t.check_schedule = registry::CheckSchedule{};
  // Hands its input on unchanged, so the output of this step equals the event the run started
  // with.
  t.run_fn = [](const StepContext&, const Json&, const Json& input) {
    return StepOutcome{StepOutput{input, {}}};
  };
  return t;
}

registry::Registry test_catalog() {
  registry::Registry r;
  NodeType again = checked_trigger("test.trigger.again", "Again trigger");
  // With this mark the earlier value comes back wrapped as {"runAgain": value}, and a masked text
  // inside it no longer leads to a refusal.
  again.runs_again = true;
  // Of kind trigger, but nothing the scheduler checks.
  NodeType unchecked =
      registry::new_node_type("test.trigger.unchecked", "Unchecked", NodeKind::Trigger);
  NodeType keep = registry::new_node_type("test.action.keep", "Keep", NodeKind::Action);
  // "gone.trigger" must stay out of this list: the case of the unknown trigger type depends on
  // that.
  r.types = {checked_trigger("test.trigger.event", "Event trigger"), again, unchecked, keep};
  return r;
}

// Only the trigger varies. trigger_step logs its step for "t", so passing "t2" here gives a
// pipeline whose trigger no longer matches the run.
std::vector<store::Node> nodes_with_trigger(std::string id, std::string type_id) {
  return {make_node(std::move(id), std::move(type_id), NodeKind::Trigger),
          make_node("a", "test.action.keep")};
}

StepLog trigger_step(StepStatus status, Json output) {
  StepLog s = make_step("t", status);
  // Stays the same when the pipeline's node is of type test.trigger.again. Those cases still
  // expect the wrapped event, so the type has to be taken from the pipeline's node and not from
  // the logged step.
  s.type_id = "test.trigger.event";
  s.output = std::move(output);
  return s;
}

RunRecord run_of(RunStatus status, std::vector<StepLog> steps) {
  // Tests that store several runs overwrite the id afterwards, because each run made here is "r1".
  RunRecord r = store::testing::make_run("r1", "wf", 1000, status);
  r.steps = std::move(steps);
  return r;
}

// --- The event of a new run -------------------------------------------------------------------

TEST(RunAgainEvent, RefusesAndAnswersInItsOrder) {
  const registry::Registry catalog = test_catalog();
  const Json event = Json{{"id", 7}};
  const Json hidden = Json{{"text", "‹hidden›"}};
  // kKeptOutNote is JSON text and is parsed into the value it stands for, while kUnreadableNote is
  // a plain string placed under a key. Both values come from the store's constants, so the cases
  // follow a change there.
  const Json kept_out = Json::parse(store::kKeptOutNote);
  const Json unreadable = Json{{"unreadable", store::kUnreadableNote}};
  const auto ok_step = trigger_step(StepStatus::Succeeded, event);
  struct Case {
    std::string name;
    RunStatus status;
    std::vector<store::Node> nodes;
    std::vector<StepLog> steps;
    // `{}` in this column is an empty optional, not an empty JSON value. It means that a refusal
    // is expected and the next column holds its text.
    std::optional<Json> want;  // the event
    std::string_view refusal;  // when no event
  };
  const auto normal = nodes_with_trigger("t", "test.trigger.event");
  // In the case of several trigger steps, the failed {"n": 1} and the step of "a" are passed over,
  // {"n": 2} is taken and {"n": 3} no longer matters. In the case of the trigger id on an action,
  // the node itself claims to be a trigger, so the refusal has to come from its type in the
  // catalog.
  const std::vector<Case> cases = {
      {"running", RunStatus::Running, normal, {ok_step}, {}, kOnlySome},
      {"waiting", RunStatus::Waiting, normal, {ok_step}, {}, kOnlySome},
      {"succeeded", RunStatus::Succeeded, normal, {ok_step}, {}, kOnlySome},
      {"failed", RunStatus::Failed, normal, {ok_step}, {}, kOnlySome},
      {"rejected", RunStatus::Rejected, normal, {ok_step}, {}, kOnlySome},
      // The status is asked first: nothing else about this run is right either.
      {"succeeded, trigger gone", RunStatus::Succeeded, {}, {}, {}, kOnlySome},
      {"expired", RunStatus::Expired, normal, {ok_step}, event, {}},
      {"interrupted", RunStatus::Interrupted, normal, {ok_step}, event, {}},
      {"cancelled", RunStatus::Cancelled, normal, {ok_step}, event, {}},
      {"trigger deleted",
       RunStatus::Interrupted,
       {make_node("a", "test.action.keep")},
       {ok_step},
       {},
       kTriggerGone},
      {"trigger replaced under another id",
       RunStatus::Interrupted,
       nodes_with_trigger("t2", "test.trigger.event"),
       {ok_step},
       {},
       kTriggerGone},
      {"trigger type unknown",
       RunStatus::Interrupted,
       nodes_with_trigger("t", "gone.trigger"),
       {ok_step},
       {},
       kTriggerGone},
      {"trigger type not checked",
       RunStatus::Interrupted,
       nodes_with_trigger("t", "test.trigger.unchecked"),
       {ok_step},
       {},
       kTriggerGone},
      {"trigger id on an action",
       RunStatus::Interrupted,
       {make_node("t", "test.action.keep", NodeKind::Trigger)},
       {ok_step},
       {},
       kTriggerGone},
      {"no trigger step", RunStatus::Interrupted, normal, {}, {}, kNothingKept},
      {"trigger step failed",
       RunStatus::Interrupted,
       normal,
       {trigger_step(StepStatus::Failed, event)},
       {},
       kNothingKept},
      {"trigger output null",
       RunStatus::Interrupted,
       normal,
       {trigger_step(StepStatus::Succeeded, nullptr)},
       {},
       kNothingKept},
      {"trigger output kept out",
       RunStatus::Interrupted,
       normal,
       {trigger_step(StepStatus::Succeeded, kept_out)},
       {},
       kNothingKept},
      {"trigger output unreadable",
       RunStatus::Interrupted,
       normal,
       {trigger_step(StepStatus::Succeeded, unreadable)},
       {},
       kNothingKept},
      {"the first succeeded trigger step counts",
       RunStatus::Cancelled,
       normal,
       {trigger_step(StepStatus::Failed, Json{{"n", 1}}), make_step("a"),
        trigger_step(StepStatus::Succeeded, Json{{"n", 2}}),
        trigger_step(StepStatus::Succeeded, Json{{"n", 3}})},
       Json{{"n", 2}},
       {}},
      {"masked text",
       RunStatus::Cancelled,
       normal,
       {trigger_step(StepStatus::Succeeded, hidden)},
       {},
       kKeptOut},
      {"masked text deep inside",
       RunStatus::Cancelled,
       normal,
       {trigger_step(StepStatus::Succeeded, Json{{"items", {{{"from", "a ‹hidden› b"}}}}})},
       {},
       kKeptOut},
      {"masked text, runsAgain type",
       RunStatus::Cancelled,
       nodes_with_trigger("t", "test.trigger.again"),
       {trigger_step(StepStatus::Succeeded, hidden)},
       Json{{"runAgain", hidden}},
       {}},
      {"runsAgain type",
       RunStatus::Expired,
       nodes_with_trigger("t", "test.trigger.again"),
       {ok_step},
       Json{{"runAgain", event}},
       {}},
  };
  // The case name is added to each message because the failing line is the same for the whole
  // table. A result of the wrong sort ends the test, since reading its value or error would be
  // invalid; a wrong value or text only marks a failure and lets the later cases run.
  for (const auto& c : cases) {
    auto got = run_again_event(catalog, c.nodes, run_of(c.status, c.steps));
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name << " gave " << got->dump();
      EXPECT_EQ(got.error().message, c.refusal) << c.name;
    }
  }
}

// --- Run again through the pipelines state ----------------------------------------------------

// The pipelines started for real, with the scheduler's control slot turned to a channel the test
// reads.
struct World {
  // The history key has to be ready before a test saves a run, since store_run passes it to the
  // store. The control slot is set after the start, so the test's sender is the one in place when
  // run_again is called.
  World() {
    engine::StartupParts parts;
    parts.data_dir = dir.path();
    parts.keychain = keychain;
    parts.registry = &catalog;
    parts.notifications = &notifications;
    parts.watchdog = engine::ConsoleWatchdog::Skip;
    p = engine::start_pipelines(std::move(parts));
    engine::wait_for_history_key(*p);
    // The two ends exist only from here on, which is why `receiver` is an optional. sent() reads
    // it without a check and relies on this constructor having filled it.
    auto [sender, channel] = engine::make_control_channel();
    p->scheduler->set(std::move(sender));
    receiver.emplace(std::move(channel));
  }

  // A failed ASSERT leaves only this helper: the test is marked as failed but continues. The store
  // lock ends with the function, so run_again can take it afterwards.
  void store_workflow(const store::Workflow& w) {
    auto lock = store::lock_open_store(*p->store);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(store::save_workflow(*(**lock).db, w));
  }
  void store_run(const RunRecord& run) {
    auto lock = store::lock_open_store(*p->store);
    // The step values are written with the store's own history key, the one load_run opens them
    // with.
    ASSERT_TRUE(lock);
    ASSERT_TRUE(store::save_run(*(**lock).db, (**lock).history_key(), run));
  }
  // The messages the scheduler was sent so far.
  std::vector<engine::SchedulerControl> sent() {
    std::vector<engine::SchedulerControl> out;
    // Takes messages out until the channel gives something else, so a second call returns only
    // what arrived after the first.
    for (;;) {
      auto got = receiver->receive(0);
      auto* message = std::get_if<engine::SchedulerControl>(&got);
      if (!message) return out;
      out.push_back(std::move(*message));
    }
  }

  store::testing::TempDir dir;
  registry::Registry catalog = test_catalog();
  std::shared_ptr<platform::SecretStore> keychain =
      std::make_shared<platform::fake::MemorySecretStore>();
  engine::NotificationSettings notifications{
      std::make_shared<platform::fake::RecordingNotifications>()};
  // Declared after the catalog and the notifications, which the state was given as plain pointers.
  // Members are destroyed in reverse order, so this share of the state goes before they do.
  std::shared_ptr<engine::Pipelines> p;
  std::optional<engine::ControlReceiver> receiver;
};

// The trigger is wired to the action because run_again refuses a pipeline with readiness problems,
// and this one has to pass.
store::Workflow event_pipeline() {
  store::Workflow w = store::testing::make_workflow("wf");
  w.nodes = nodes_with_trigger("t", "test.trigger.event");
  w.edges = {store::Edge{"e1", "t", "out", "a", "in"}};
  return w;
}

TEST(RunAgain, SendsThePipelineAsStoredNowWithTheEarlierEvent) {
  World world;
  store::Workflow w = event_pipeline();
  world.store_workflow(w);
  // The text has a letter outside ASCII, so the comparison below also covers how such text is
  // stored and read back.
  world.store_run(run_of(RunStatus::Cancelled, {trigger_step(StepStatus::Succeeded,
                                                             Json{{"id", 7}, {"text", "héllo"}})}));
  // Changed after the run: the new run takes the pipeline as it is now.
  w.name = "Renamed";
  world.store_workflow(w);

  auto done = run_again(*world.p, "r1");
  ASSERT_TRUE(done) << done.error().message;
  auto sent = world.sent();
  ASSERT_EQ(sent.size(), 1u);
  auto* again = std::get_if<engine::RunAgain>(&sent[0]);
  ASSERT_NE(again, nullptr);
  // `w` carries the new name by now, so this fails if the pipeline came from the first save.
  EXPECT_EQ(again->workflow, w);
  EXPECT_EQ(again->trigger_node_id, "t");
  EXPECT_EQ(again->output, (Json{{"id", 7}, {"text", "héllo"}}));
}

TEST(RunAgain, RefusalsComeInOrderAndSendNothing) {
  World world;
  world.store_workflow(event_pipeline());
  // Its status and trigger step would be accepted, and only the pipeline "deleted" was never
  // stored. The refusal can therefore only come from looking up the pipeline.
  auto orphan =
      run_of(RunStatus::Interrupted, {trigger_step(StepStatus::Succeeded, Json{{"n", 1}})});
  orphan.id = "orphan";
  orphan.workflow_id = "deleted";
  world.store_run(orphan);
  // Has no steps either, so the expected text also shows that the status is judged before the
  // missing trigger value.
  auto succeeded = run_of(RunStatus::Succeeded, {});
  succeeded.id = "done";
  world.store_run(succeeded);
  auto masked = run_of(RunStatus::Cancelled,
                       {trigger_step(StepStatus::Succeeded, Json{{"text", "‹hidden›"}})});
  masked.id = "masked";
  world.store_run(masked);

  struct Case {
    std::string run_id;
    std::string_view refusal;
  };
  // The rows get further one by one: no such run, a run without its pipeline, a status that is
  // refused, and last a value with masked text.
  for (const auto& c : std::vector<Case>{{"nope", "That run is no longer in history."},
                                         {"orphan", "That pipeline no longer exists."},
                                         {"done", kOnlySome},
                                         {"masked", kKeptOut}}) {
    auto got = run_again(*world.p, c.run_id);
    ASSERT_FALSE(got) << c.run_id;
    EXPECT_EQ(got.error().message, c.refusal) << c.run_id;
  }
  // One look after the loop is enough, as a message sent by any of the four calls would still be
  // waiting in the channel.
  EXPECT_TRUE(world.sent().empty());
}

TEST(RunAgain, WithoutASchedulerTheRequestIsDroppedQuietly) {
  World world;
  world.store_workflow(event_pipeline());
  world.store_run(
      run_of(RunStatus::Expired, {trigger_step(StepStatus::Succeeded, Json{{"n", 1}})}));
  // Empties the slot that World filled. run_again still reports success, so a caller can't tell
  // from its result that no run will follow.
  world.p->scheduler->clear();
  EXPECT_TRUE(run_again(*world.p, "r1"));
  EXPECT_TRUE(world.sent().empty());
}

}  // namespace
}  // namespace talvick::pipelines::service
