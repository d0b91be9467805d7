/*
 * Checks the run history commands by writing runs straight into the store and then asking through
 * the command layer, as a window would. The tests of listing, reading and clearing work on saved
 * records alone. The tests of running again install a small catalog whose triggers note the events
 * they receive, so that an event can be followed from the old run to the new one. A new run
 * finishes in its own time, so these tests poll before they look at its result.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "core/time.h"
#include "pipelines/engine/console.h"
#include "pipelines/registry/catalog.h"
#include "pipelines/service/readiness.h"
#include "pipelines/store/document.h"
#include "pipelines/store/run_store.h"
#include "pipelines/store/test_support.h"
#include "tests/support/pipelines_commands.h"

namespace talvick::test {
namespace {

namespace registry = pipelines::registry;
using core::Json;
using store::NodeKind;
using store::RunRecord;
using store::RunStatus;
using store::StepLog;
using store::StepStatus;
using store::testing::make_node;
using store::testing::make_run;
using store::testing::make_step;

// Commands are allowed or refused per window, so a test that loops over these names also shows
// that both windows may make the call.
constexpr const char* kWindows[] = {"main", "pipeline-1"};

// A failed ASSERT in a helper leaves only the helper: the failure is recorded, but the calling
// test goes on.
void save(PipelinesCommands& c, const RunRecord& run) {
  auto lock = c.lock_store();
  ASSERT_TRUE(store::save_run(*lock->db, lock->history_key(), run));
}

// Raw SQL lets a test put values into a row that the typed records wouldn't let it write.
void exec(PipelinesCommands& c, std::string_view sql) {
  auto lock = c.lock_store();
  ASSERT_TRUE(lock->db->exec(sql));
}

// Keeps the order of the answer, so comparing the result checks the sorting as well.
std::vector<std::string> ids(const Json& runs) {
  std::vector<std::string> out;
  for (const auto& run : runs) out.push_back(run.at("id").get<std::string>());
  return out;
}

// A run of "wf" from trigger "t" that started at `started`.
RunRecord run_at(std::string id, std::uint64_t started, RunStatus status = RunStatus::Succeeded) {
  return make_run(std::move(id), "wf", started, status);
}

// --- Pages of runs ------------------------------------------------------------------------------

TEST(PipelinesRuns, PagesHoldFiftyByDefaultAndNeverMoreThanAThousand) {
  PipelinesCommands c;
  {
    // One lock covers the whole loop, and the end of the block releases it before the commands are
    // called.
    auto lock = c.lock_store();
    // The starts run from 1001 to 2005, so r1005 is the newest. The count lies just above the cap:
    // a limit of 5000 has to give 1000 rows, not 1005.
    for (int i = 1; i <= 1005; ++i) {
      ASSERT_TRUE(store::save_run(*lock->db, lock->history_key(),
                                  run_at(fmt::format("r{:04}", i), 1000 + i)));
    }
  }
  struct Case {
    Json args;
    std::size_t count;
  };
  // A null limit acts like a missing one and gives 50, while 0 is a limit of its own and gives an
  // empty page.
  const std::vector<Case> cases = {
      {{{"workflowId", "wf"}}, 50},
      {{{"workflowId", "wf"}, {"limit", nullptr}}, 50},
      {{{"workflowId", "wf"}, {"limit", 7}}, 7},
      {{{"workflowId", "wf"}, {"limit", 1000}}, 1000},
      {{{"workflowId", "wf"}, {"limit", 5000}}, 1000},
      {{{"workflowId", "wf"}, {"limit", 0}}, 0},
  };
  for (const char* window : kWindows) {
    for (const auto& c_ : cases) {
      Json page = c.ok("pipelines_runs", c_.args, window);
      ASSERT_EQ(page.size(), c_.count) << c_.args.dump();
      // An empty page has no first row to read. In the other cases the cut must drop old runs and
      // keep the newest.
      if (c_.count > 0) {
        EXPECT_EQ(page[0].at("id"), "r1005") << c_.args.dump();
      }
    }
  }
}

TEST(PipelinesRuns, BeforeLeavesOutRunsThatStartedThenOrLater) {
  PipelinesCommands c;
  // The runs b and c share the start 200, so they show whether the bound is strict: before 201
  // both are listed, before 200 only a is left, and before 100 nothing is, since no run started
  // earlier.
  save(c, run_at("a", 100));
  save(c, run_at("b", 200));
  save(c, run_at("c", 200));
  save(c, run_at("d", 300));
  struct Case {
    Json before;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {nullptr, {"d", "c", "b", "a"}},
      {301, {"d", "c", "b", "a"}},
      {300, {"c", "b", "a"}},
      // Paging back from the last run of a page leaves out its twins of the same millisecond.
      {200, {"a"}},
      {201, {"c", "b", "a"}},
      {100, {}},
      {0, {}},
  };
  for (const auto& c_ : cases) {
    Json args = {{"workflowId", "wf"}, {"before", c_.before}};
    EXPECT_EQ(ids(c.ok("pipelines_runs", args)), c_.want) << c_.before.dump();
  }
}

TEST(PipelinesRuns, RunsThatStartedTogetherListTheLargerIdFirst) {
  PipelinesCommands c;
  // These two tie at 500, so only their ids can order them. The older run has to stay behind both,
  // whatever its id.
  save(c, run_at("x1", 500));
  save(c, run_at("x2", 500));
  save(c, run_at("old", 10));
  RunRecord other = make_run("o1", "other", 700);
  save(c, other);
  EXPECT_EQ(ids(c.ok("pipelines_runs", {{"workflowId", "wf"}})),
            (std::vector<std::string>{"x2", "x1", "old"}));
  for (const char* window : kWindows) {
    auto latest_ids = ids(c.ok("pipelines_latest_runs", Json::object(), window));
    // The order between pipelines is not checked here, so the ids are sorted first. What counts is
    // one run for each pipeline, and that the tie at 500 is settled for x2 just as on the page.
    std::sort(latest_ids.begin(), latest_ids.end());
    EXPECT_EQ(latest_ids, (std::vector<std::string>{"o1", "x2"}));
  }
}

TEST(PipelinesRuns, APipelineWithoutRunsGivesAnEmptyList) {
  PipelinesCommands c;
  c.store_workflow(store::testing::make_workflow("quiet"));
  save(c, run_at("r1", 100));
  // A stored pipeline without runs and an id that was never stored read alike: an empty list, not
  // an error.
  for (const char* id : {"quiet", "nobody", ""})
    EXPECT_EQ(c.ok("pipelines_runs", {{"workflowId", id}}), Json::array()) << id;
}

TEST(PipelinesRuns, TheSummaryNamesTheFirstStepThatWentWrong) {
  PipelinesCommands c;
  auto step = [](std::string node, StepStatus status, std::optional<std::string> error = {}) {
    StepLog s = make_step(std::move(node), status);
    s.error = std::move(error);
    return s;
  };
  struct Case {
    std::string id;
    RunStatus status;
    std::vector<StepLog> steps;
    Json problem;
  };
  // The text comes from the first step that failed, was rejected, expired or was interrupted, with
  // its own error or else its status word. In r2 step b has no error, so the problem is "Step b:
  // failed" and not the later "Too late" of step c. In r4 the skipped step a is passed over.
  const std::vector<Case> cases = {
      {"r1",
       RunStatus::Failed,
       {step("a", StepStatus::Succeeded), step("b", StepStatus::Failed, "Server said 500"),
        step("c", StepStatus::Expired)},
       "Step b: Server said 500"},
      {"r2",
       RunStatus::Failed,
       {step("a", StepStatus::Succeeded), step("b", StepStatus::Failed),
        step("c", StepStatus::Expired, "Too late")},
       "Step b: failed"},
      {"r3",
       RunStatus::Rejected,
       {step("a", StepStatus::Rejected, "You said no")},
       "Step a: You said no"},
      {"r4",
       RunStatus::Expired,
       {step("a", StepStatus::Skipped), step("b", StepStatus::Expired)},
       "Step b: expired"},
      {"r5", RunStatus::Interrupted, {step("a", StepStatus::Interrupted)}, "Step a: interrupted"},
      // Cancelled and waiting steps are never the problem.
      {"r6",
       RunStatus::Cancelled,
       {step("a", StepStatus::Cancelled, "Stopped"), step("b", StepStatus::Waiting)},
       nullptr},
      // A failed run whose steps all succeeded names no step.
      {"r7", RunStatus::Failed, {step("a", StepStatus::Succeeded)}, nullptr},
      {"r8", RunStatus::Succeeded, {}, nullptr},
  };
  // The starts 100, 101 and so on make r1 the oldest run, and therefore the last row of the page
  // read below.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    RunRecord run = run_at(cases[i].id, 100 + i, cases[i].status);
    run.steps = cases[i].steps;
    save(c, run);
  }
  Json page = c.ok("pipelines_runs", {{"workflowId", "wf"}});
  ASSERT_EQ(page.size(), cases.size());
  for (const auto& c_ : cases) {
    // The page lists the newest run first, the reverse of the table, so rows are matched by id and
    // not by position.
    auto it = std::find_if(page.begin(), page.end(),
                           [&](const Json& run) { return run.at("id") == c_.id; });
    ASSERT_NE(it, page.end()) << c_.id;
    EXPECT_EQ(it->at("problem"), c_.problem) << c_.id;
    EXPECT_EQ(it->at("stepCount"), c_.steps.size()) << c_.id;
  }
  // Every key is always there.
  const Json& first = page.back();
  // Comparing the whole object also fails when a key is added or lost, which lookups of single
  // keys wouldn't notice.
  EXPECT_EQ(first, (Json{{"id", "r1"},
                         {"workflowId", "wf"},
                         {"triggerNodeId", "t"},
                         {"startedAt", 100},
                         {"finishedAt", 110},
                         {"status", "failed"},
                         {"stepCount", 3},
                         {"problem", "Step b: Server said 500"}}));
}

TEST(PipelinesRuns, OnlyWholeNumbersOfZeroOrMoreAreTaken) {
  // Without a database any store access fails: a refusal of the arguments shows none was tried.
  PipelinesCommands c(PipelinesCommands::Options{.database = false});
  for (std::string key : {"limit", "before"}) {
    for (std::string value :
         {"1.0", "1e2", "1E2", "-1", "-0", "0.5", "\"5\"", "[5]", "{}", "true"}) {
      // The message is put together as text, because a value built in C++ would have lost its
      // spelling: 1e2 and 100.0 are the same double there.
      std::string message =
          R"({"cmd":"pipelines_runs","args":{"workflowId":"wf",")" + key + R"(":)" + value + "}}";
      auto answer = c.app().post_message("main", message);
      EXPECT_FALSE(answer.ok) << message;
      // Only the start is compared, since the reason that follows depends on the kind of value.
      EXPECT_TRUE(answer.error.starts_with(
          fmt::format("invalid args `{}` for command `pipelines_runs`: ", key)))
          << message << " → " << answer.error;
    }
  }
  // The two full messages differ in kind: 1.0 has the wrong type, while -1 is an integer with a
  // value out of range.
  EXPECT_EQ(c.refused("pipelines_runs", {{"workflowId", "wf"}, {"limit", 1.0}}),
            "invalid args `limit` for command `pipelines_runs`: invalid type: floating point "
            "`1.0`, expected u64");
  EXPECT_EQ(c.refused("pipelines_runs", {{"workflowId", "wf"}, {"before", -1}}),
            "invalid args `before` for command `pipelines_runs`: invalid value: integer `-1`, "
            "expected u64");
  // Null stands for absent; then the store is asked, and has no database.
  EXPECT_TRUE(c.refused("pipelines_runs", {{"workflowId", "wf"}, {"limit", nullptr}})
                  .starts_with("Pipelines are unavailable: "));
}

TEST(PipelinesHistory, WithoutADatabaseEveryCommandSaysSo) {
  PipelinesCommands c(PipelinesCommands::Options{.database = false});
  struct Case {
    std::string command;
    Json args;
  };
  // The arguments are valid in each case, so the refusal can only come from the missing database.
  for (const auto& c_ : std::vector<Case>{{"pipelines_runs", {{"workflowId", "wf"}}},
                                          {"pipelines_latest_runs", Json::object()},
                                          {"pipelines_run", {{"id", "r1"}}},
                                          {"pipelines_clear_runs", {{"workflowId", "wf"}}},
                                          {"pipelines_run_again", {{"runId", "r1"}}}}) {
    std::string error = c.refused(c_.command, c_.args);
    EXPECT_TRUE(error.starts_with("Pipelines are unavailable: ")) << c_.command << ": " << error;
  }
}

// --- One run ------------------------------------------------------------------------------------

TEST(PipelinesRun, AnswersTheRunWithItsStepsOpened) {
  PipelinesCommands c;
  RunRecord run = run_at("r1", 100, RunStatus::Failed);
  StepLog failed = make_step("a", StepStatus::Failed);
  failed.error = "boom";
  failed.port = "error";
  // Text outside ASCII and a number stand side by side here, to show that an input comes back
  // exactly as it was saved.
  failed.input = Json{{"text", "é ‹hidden›"}, {"n", 2}};
  run.steps = {make_step("t"), failed};
  save(c, run);
  {
    auto lock = c.lock_store();
    // Looks at the raw column, past the command. The output is stored in another form that starts
    // with enc1:, so the full match below shows that the command turns it back.
    EXPECT_EQ(store::testing::query_text(*lock->db,
                                         "SELECT substr(output, 1, 5) FROM steps "
                                         "WHERE seq = 0"),
              "enc1:");
  }
  for (const char* window : kWindows) {
    EXPECT_EQ(c.ok("pipelines_run", {{"id", "r1"}}, window), Json(store::run_record_json(run)));
    EXPECT_EQ(c.ok("pipelines_run", {{"id", "unknown"}}, window), nullptr);
  }
}

TEST(PipelinesRun, StatusWordsItDoesNotKnowReadAsInterrupted) {
  PipelinesCommands c;
  RunRecord run = run_at("r1", 100);
  run.steps = {make_step("t"), make_step("a")};
  save(c, run);
  // Steps are numbered from 0, so only step a gets the unknown word. Step t has to keep its
  // "succeeded", which shows that a word is replaced just where it isn't known.
  exec(c, "UPDATE runs SET status = 'exploded'; UPDATE steps SET status = 'paused' WHERE seq = 1");

  EXPECT_EQ(c.ok("pipelines_runs", {{"workflowId", "wf"}})[0].at("status"), "interrupted");
  EXPECT_EQ(c.ok("pipelines_latest_runs")[0].at("status"), "interrupted");
  Json one = c.ok("pipelines_run", {{"id", "r1"}});
  EXPECT_EQ(one.at("status"), "interrupted");
  EXPECT_EQ(one.at("steps")[0].at("status"), "succeeded");
  EXPECT_EQ(one.at("steps")[1].at("status"), "interrupted");
}

// --- Clearing -----------------------------------------------------------------------------------

TEST(PipelinesClearRuns, DeletesThePipelinesRunsAndNothingElse) {
  PipelinesCommands c;
  c.store_workflow(store::testing::make_workflow("wf"));
  // A waiting run is among those to clear, so the test also shows that clearing isn't limited to
  // runs that have ended.
  RunRecord waiting = run_at("w", 100, RunStatus::Waiting);
  // This step gives the count at the end something to find if runs were deleted without their
  // steps.
  waiting.steps = {make_step("t")};
  save(c, waiting);
  save(c, run_at("done", 200));
  save(c, make_run("o1", "other", 300));

  // The second window clears a pipeline that has no runs left, which has to succeed as well.
  for (const char* window : kWindows) {
    EXPECT_EQ(c.ok("pipelines_clear_runs", {{"workflowId", "wf"}}, window), nullptr);
    EXPECT_EQ(c.ok("pipelines_runs", {{"workflowId", "wf"}}), Json::array());
  }
  EXPECT_EQ(ids(c.ok("pipelines_runs", {{"workflowId", "other"}})), std::vector<std::string>{"o1"});
  auto lock = c.lock_store();
  EXPECT_EQ(store::testing::query_int(*lock->db, "SELECT count(*) FROM steps"), 0);
  // The outer value says that the read worked, the inner one that the pipeline is still stored.
  EXPECT_TRUE(store::load_workflow(*lock->db, "wf").value().has_value());
}

// --- Running again ------------------------------------------------------------------------------

constexpr std::string_view kOnlySome =
    "Only a run that expired, was interrupted or was cancelled can be run again.";

// Trigger types that note each event they start a run with.
struct EventLog {
  // Triggers note events while the test polls for them, so both sides take this lock.
  std::mutex mutex;
  std::vector<Json> events;

  registry::NodeType trigger(std::string_view type_id, std::string_view name) {
    auto t = registry::new_node_type(type_id, name, NodeKind::Trigger);
    t.check_schedule = registry::CheckSchedule{};  // a trigger the scheduler checks
    // The function keeps a pointer to this log, so the log must stay in place and outlive the node
    // types made from it.
    t.run_fn = [this](const registry::StepContext&, const Json&, const Json& input) {
      std::lock_guard hold(mutex);
      events.push_back(input);
      // The event is passed on unchanged as the output, so it can also be read from the trigger
      // step of the new run.
      return registry::StepOutcome{registry::StepOutput{input, {}}};
    };
    return t;
  }
  // Gives out a copy made under the lock, so a test can read it while more events come in.
  std::vector<Json> seen() {
    std::lock_guard hold(mutex);
    return events;
  }
};

// Holds the step types for the tests of running again. Declare it before the PipelinesCommands
// that gets the address of its catalog: locals are destroyed in reverse order, so the catalog is
// then still there while the commands shut down.
struct RunAgainWorld {
  RunAgainWorld() {
    auto again = log.trigger("test.trigger.again", "Again trigger");
    // This mark sets the two triggers apart. With it a trigger gets the earlier output under the
    // key runAgain, masked text included; without it the trigger gets the bare event, and masked
    // text leads to a refusal.
    again.runs_again = true;
    auto keep = registry::new_node_type("test.action.keep", "Keep", NodeKind::Action);
    keep.run_fn = [](const registry::StepContext&, const Json&, const Json& input) {
      return registry::StepOutcome{registry::StepOutput{input, {}}};
    };
    catalog.types = {log.trigger("test.trigger.event", "Event trigger"), again, keep};
  }

  // Two steps joined by one edge. Their ids t and a are the ones earlier_run records, so a saved
  // run fits the stored pipeline unless a test changes one of them.
  static store::Workflow pipeline(std::string id, std::string trigger_type, bool enabled = true) {
    store::Workflow w = store::testing::make_workflow(std::move(id));
    w.enabled = enabled;
    w.nodes = {make_node("t", std::move(trigger_type), NodeKind::Trigger),
               make_node("a", "test.action.keep")};
    w.edges = {store::Edge{"e1", "t", "out", "a", "in"}};
    return w;
  }
  static RunRecord earlier_run(std::string id, std::string workflow_id, RunStatus status,
                               Json trigger_output) {
    // A minute ago: the run store keeps only the last 30 days once the new run is recorded.
    const auto started = static_cast<std::uint64_t>(core::now_ms()) - 60'000;
    RunRecord run = make_run(std::move(id), std::move(workflow_id), started, status);
    StepLog trigger = make_step("t");
    // The output of the trigger step is the event a new run starts with, so callers choose it.
    trigger.output = std::move(trigger_output);
    run.steps = {trigger, make_step("a", StepStatus::Cancelled)};
    return run;
  }

  // Declared before the catalog and so destroyed after it, because the trigger functions in the
  // catalog point into this log.
  EventLog log;
  registry::Registry catalog;
};

TEST(PipelinesRunAgain, RefusesInItsOrder) {
  RunAgainWorld world;
  PipelinesCommands c(PipelinesCommands::Options{.registry = &world.catalog});
  c.store_workflow(RunAgainWorld::pipeline("wf", "test.trigger.event"));
  const Json event = {{"id", 7}};
  struct Case {
    RunRecord run;
    std::string_view refusal;
  };
  // These four runs have a status that may be run again, so each refusal has to come from the one
  // thing spoiled: the pipeline, the trigger id, the output or the masked text.
  auto gone = RunAgainWorld::earlier_run("gone", "deleted", RunStatus::Interrupted, event);
  auto replaced = RunAgainWorld::earlier_run("replaced", "wf", RunStatus::Interrupted, event);
  replaced.trigger_node_id = "old-trigger";
  auto no_output = RunAgainWorld::earlier_run("empty", "wf", RunStatus::Expired, nullptr);
  auto masked =
      RunAgainWorld::earlier_run("masked", "wf", RunStatus::Cancelled, {{"body", "‹hidden›"}});
  const std::vector<Case> cases = {
      {gone, "That pipeline no longer exists."},
      {RunAgainWorld::earlier_run("running", "wf", RunStatus::Running, event), kOnlySome},
      {RunAgainWorld::earlier_run("waiting", "wf", RunStatus::Waiting, event), kOnlySome},
      {RunAgainWorld::earlier_run("ok", "wf", RunStatus::Succeeded, event), kOnlySome},
      {RunAgainWorld::earlier_run("failed", "wf", RunStatus::Failed, event), kOnlySome},
      {RunAgainWorld::earlier_run("no", "wf", RunStatus::Rejected, event), kOnlySome},
      {replaced, "The trigger of that run is no longer in the pipeline."},
      {no_output, "Run history doesn't have what that run started with."},
      {masked, "Its text was kept out of run history, so Talvick can't run it again."},
  };
  for (const auto& c_ : cases) save(c, c_.run);
  for (const char* window : kWindows) {
    EXPECT_EQ(c.refused("pipelines_run_again", {{"runId", "nope"}}, window),
              "That run is no longer in history.");
    for (const auto& c_ : cases)
      EXPECT_EQ(c.refused("pipelines_run_again", {{"runId", c_.run.id}}, window), c_.refusal)
          << c_.run.id;
  }
  // A refused call must not start anything, so no trigger may have noted an event in either
  // window's round.
  EXPECT_TRUE(world.log.seen().empty());
}

TEST(PipelinesRunAgain, ReadinessProblemsComeAfterTheRunsOwnRefusals) {
  RunAgainWorld world;
  PipelinesCommands c(PipelinesCommands::Options{.registry = &world.catalog});
  // A trigger wired to nothing and a step of a type nobody knows: two things for the readiness
  // check to find.
  store::Workflow troubled = RunAgainWorld::pipeline("wf", "test.trigger.event");
  // The last node is the action step, since pipeline() lists the trigger first.
  troubled.nodes.back().type_id = "gone.type";
  troubled.edges.clear();
  c.store_workflow(troubled);
  save(c, RunAgainWorld::earlier_run("ok", "wf", RunStatus::Succeeded, {{"id", 1}}));
  save(c, RunAgainWorld::earlier_run("cut", "wf", RunStatus::Interrupted, {{"id", 2}}));

  // This run has the wrong status and its pipeline has problems too. Getting the status refusal
  // shows which of the two is looked at first.
  EXPECT_EQ(c.refused("pipelines_run_again", {{"runId", "ok"}}), kOnlySome);
  // The expected text is built from the readiness check itself, so a change of its wording doesn't
  // break this test. At least two problems are needed to show how they are joined.
  const auto problems = pipelines::service::pipeline_problems(c.p(), world.catalog, troubled);
  ASSERT_GE(problems.size(), 2u);
  std::string joined;
  // A space goes before each problem but the first, so "A" and "B" give "A B".
  for (const auto& problem : problems) joined += (joined.empty() ? "" : " ") + problem;
  EXPECT_EQ(c.refused("pipelines_run_again", {{"runId", "cut"}}), joined);
  EXPECT_TRUE(world.log.seen().empty());
}

TEST(PipelinesRunAgain, StartsANewRunWithTheEarlierEvent) {
  RunAgainWorld world;
  PipelinesCommands c(PipelinesCommands::Options{.registry = &world.catalog});
  // Switched off: that is no reason to refuse a run by hand.
  c.store_workflow(RunAgainWorld::pipeline("wf", "test.trigger.event", false));
  c.store_workflow(RunAgainWorld::pipeline("again", "test.trigger.again"));
  const Json event = {{"id", 7}, {"subject", "Ça va"}};
  const Json masked = {{"id", 8}, {"body", "‹hidden›"}};
  save(c, RunAgainWorld::earlier_run("r1", "wf", RunStatus::Cancelled, event));
  save(c, RunAgainWorld::earlier_run("r2", "again", RunStatus::Interrupted, masked));

  EXPECT_EQ(c.ok("pipelines_run_again", {{"runId", "r1"}}), nullptr);
  // The answer to the call doesn't say that the trigger has run, so the test waits for the noted
  // event before it reads the log.
  ASSERT_TRUE(eventually([&] { return world.log.seen().size() == 1; }));
  EXPECT_EQ(world.log.seen()[0], event);
  // The marked trigger type gets the earlier output wrapped, masked text and all.
  EXPECT_EQ(c.ok("pipelines_run_again", {{"runId", "r2"}}, "pipeline-1"), nullptr);
  ASSERT_TRUE(eventually([&] { return world.log.seen().size() == 2; }));
  EXPECT_EQ(world.log.seen()[1], (Json{{"runAgain", masked}}));

  // The scheduler said so in the console, and the new run is in history beside the old one.
  ASSERT_TRUE(eventually([&] {
    // The line names the trigger by the name given in the catalog, "Event trigger", and not by its
    // type id.
    for (const auto& line : engine::console_lines(*c.p().console, "wf"))
      if (line.text == "Run again: starting Event trigger with an earlier run's event") return true;
    return false;
  }));
  ASSERT_TRUE(eventually([&] {
    Json page = c.ok("pipelines_runs", {{"workflowId", "wf"}});
    // The new run may be listed before it has finished, so the wait asks for its status as well as
    // for two rows. It is the first row, because the old run started a minute earlier, and that
    // one is cancelled, so it can't satisfy the check.
    return page.size() == 2 && page[0].at("status") == "succeeded";
  }));
  Json page = c.ok("pipelines_runs", {{"workflowId", "wf"}});
  Json fresh = c.ok("pipelines_run", {{"id", page[0].at("id")}});
  EXPECT_EQ(fresh.at("triggerNodeId"), "t");
  // The trigger step is first and passes its input on, so its output has to equal the event saved
  // with the old run.
  EXPECT_EQ(fresh.at("steps")[0].at("output"), event);
}

}  // namespace
}  // namespace talvick::test
