/*
 * Drives the step test and sample input commands through the headless shell, mostly against a
 * small catalog whose steps return fixed values. Each test builds a workflow in memory, sends it
 * as JSON and compares the answer. The catalog gives real reads and examples different values, so
 * an answer shows which path produced it. For the history cases, runs are first written straight
 * into the shell's store, under the workflow and node ids the command will look for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/time.h"
#include "pipelines/store/document.h"
#include "pipelines/store/history_crypt.h"
#include "pipelines/store/run_store.h"
#include "pipelines/store/test_support.h"
#include "tests/support/pipelines_commands.h"

namespace talvick::test {
namespace {

namespace registry = pipelines::registry;
using core::Json;
using registry::FieldKind;
using registry::NodeType;
using registry::OutputField;
using registry::StepContext;
using registry::StepOutcome;
using registry::StepOutput;
using store::NodeKind;
using store::StepStatus;
using store::Workflow;
using store::testing::make_node;

// The example is given as text whatever the kind, and the answer holds it as a value of that kind:
// "2" as a Number comes back as 2.
OutputField field(std::string_view name, FieldKind kind, std::string_view example) {
  OutputField f;
  f.name = name;
  f.kind = kind;
  f.example = example;
  return f;
}

// Shared by the whole process and never reset, so a test compares it with a value taken
// beforehand. Atomic because the step runs on the blocking pool, not on the test's thread.
std::atomic<int> paid_reads{0};

// Built once, on the first call, and kept until the program ends, because the shell's options hold
// a plain pointer to it.
const registry::Registry& test_catalog() {
  static const registry::Registry catalog = [] {
    registry::Registry r;
    NodeType mail = registry::new_node_type("t.trigger.mail", "New mail", NodeKind::Trigger);
    // The example says "Lunch?" and the run says "Real subject", which is how the sample input
    // tests tell the two sources apart.
    mail.output_fields = {field("subject", FieldKind::Text, "Lunch?")};
    mail.run_fn = [](const StepContext&, const Json&, const Json&) -> StepOutcome {
      return StepOutput{Json{{"subject", "Real subject"}}, {}};
    };
    r.types.push_back(mail);

    NodeType paid = registry::new_node_type("t.trigger.paid", "Paid", NodeKind::Trigger);
    // A cost is what makes this trigger billed; the name given here ends up in the log's reason,
    // "A real read is billed by Acme."
    paid.cost = registry::Cost{{}, "Acme", ""};
    paid.output_fields = {field("price", FieldKind::Number, "2")};
    paid.run_fn = [](const StepContext&, const Json&, const Json&) -> StepOutcome {
      ++paid_reads;
      return StepOutput{Json{{"price", 7}}, {}};
    };
    r.types.push_back(paid);

    NodeType keep = registry::new_node_type("t.action.keep", "Keep", NodeKind::Action);
    keep.testable = {registry::Testable::Kind::Live, {}};
    keep.output_fields = {field("kept", FieldKind::YesNo, "true")};
    keep.run_fn = [](const StepContext&, const Json&, const Json& input) -> StepOutcome {
      // Echoes the input, so the output proves which input reached the step.
      return StepOutput{Json{{"kept", input}}, {}};
    };
    r.types.push_back(keep);

    // Unlike the keep step, this one sets no testable value of its own and stays with what
    // new_node_type gives it.
    NodeType local = registry::new_node_type("t.ai.local", "Summarise", NodeKind::Ai);
    local.run_fn = [](const StepContext&, const Json&, const Json&) -> StepOutcome {
      return StepOutput{Json{{"summary", "Short"}}, {}};
    };
    r.types.push_back(local);
    return r;
  }();
  return catalog;
}

// The edge from t to k is what lets the command sample the trigger to find an input for k; without
// it there is nothing to sample.
Workflow mail_pipeline() {
  Workflow w;
  w.id = "wf";
  w.name = "Mail";
  w.nodes = {make_node("t", "t.trigger.mail", NodeKind::Trigger), make_node("k", "t.action.keep")};
  w.edges = {{"e1", "t", "out", "k", "in"}};
  return w;
}

Json workflow_arg(const Workflow& w) { return Json(store::workflow_json(w)); }

Json test_args(const Workflow& w, std::string node, Json input) {
  return Json{{"workflow", workflow_arg(w)}, {"nodeId", std::move(node)}, {"input", std::move(input)}};
}

// The default prefer travels as an explicit null, which the command treats as no preference.
Json sample_args(const Workflow& w, std::string node, Json prefer = nullptr) {
  return Json{{"workflow", workflow_arg(w)}, {"nodeId", std::move(node)}, {"prefer", std::move(prefer)}};
}

PipelinesCommands::Options own_catalog(bool database = true) {
  PipelinesCommands::Options o;
  o.registry = &test_catalog();
  o.database = database;
  return o;
}

TEST(PipelinesTestNode, TestsAStepOfAnUnsavedPipeline) {
  PipelinesCommands c(own_catalog());
  // The command must answer alike in the main window and in a pipeline's own window.
  for (auto window : {"main", "pipeline-1"}) {
    Json log = c.ok("pipelines_test_node", test_args(mail_pipeline(), "k", Json{{"a", 1}}), window);
    EXPECT_EQ(log["nodeId"], "k") << window;
    EXPECT_EQ(log["typeId"], "t.action.keep");
    EXPECT_EQ(log["name"], "Keep");
    EXPECT_EQ(log["status"], "succeeded");
    EXPECT_EQ(log["attempts"], 1);
    EXPECT_EQ(log["input"], (Json{{"a", 1}}));
    EXPECT_EQ(log["output"], (Json{{"kept", {{"a", 1}}}}));
    // A step that really ran carries neither an example nor an offer of one.
    EXPECT_FALSE(log.contains("example"));
    EXPECT_FALSE(log.contains("offerExample"));
    EXPECT_TRUE(log["finishedAt"].is_number());
  }
  // A test is not a run: nothing reaches the run history.
  auto locked = c.lock_store();
  EXPECT_EQ(store::testing::query_text(*locked->db, "SELECT COUNT(*) FROM runs"), "0");
}

TEST(PipelinesTestNode, AnUnknownStepIsAnAnswerNotAFailure) {
  PipelinesCommands c(own_catalog());
  // Sent with ok, not refused: the command succeeds and the failure is inside the log. With no
  // such node, there is no type or name to report, so both stay empty.
  Json log = c.ok("pipelines_test_node", test_args(mail_pipeline(), "nope", nullptr));
  EXPECT_EQ(log["status"], "failed");
  EXPECT_EQ(log["error"], "That node can't be tested.");
  EXPECT_EQ(log["typeId"], "");
  EXPECT_EQ(log["name"], "");
}

TEST(PipelinesTestNode, TheSwitchesDefaultToNo) {
  PipelinesCommands c(own_catalog());
  Workflow w;
  w.id = "wf-paid";
  w.nodes = {make_node("p", "t.trigger.paid", NodeKind::Trigger)};
  // Taken before the first call, so the check below covers both the call without switches and the
  // one with both set to false.
  const int before = paid_reads;
  Json log = c.ok("pipelines_test_node", test_args(w, "p", nullptr));
  Json explicit_no = test_args(w, "p", nullptr);
  explicit_no["readForReal"] = false;
  explicit_no["exampleAnswer"] = false;
  EXPECT_EQ(c.ok("pipelines_test_node", explicit_no)["output"], log["output"]);
  EXPECT_EQ(paid_reads, before);
  EXPECT_EQ(log["example"], Json::parse(R"({"why":"A real read is billed by Acme.","billed":true})"));
  // The example's price of 2 is marked with "sample"; the real read further down gives 7 and, as
  // the whole object is compared, no such mark.
  EXPECT_EQ(log["output"], (Json{{"price", 2}, {"sample", true}}));

  Json real = test_args(w, "p", nullptr);
  real["readForReal"] = true;
  EXPECT_EQ(c.ok("pipelines_test_node", real)["output"], (Json{{"price", 7}}));
  EXPECT_EQ(paid_reads, before + 1);
}

TEST(PipelinesTestNode, ArgumentsAndNormalisation) {
  PipelinesCommands c(own_catalog());
  Workflow big;
  big.id = "big";
  // The loop includes 500, so it makes 501 nodes, n0 to n500, one over the limit.
  for (int i = 0; i <= 500; ++i) big.nodes.push_back(make_node("n" + std::to_string(i), "t.action.keep"));
  EXPECT_EQ(c.refused("pipelines_test_node", test_args(big, "n0", nullptr)),
            "A pipeline can have at most 500 nodes.");
  EXPECT_EQ(c.refused("pipelines_sample_input", sample_args(big, "n0")),
            "A pipeline can have at most 500 nodes.");

  Workflow unknown = mail_pipeline();
  unknown.nodes.push_back(make_node("x", "gone.type"));
  // The tested step k is fine by itself; the whole workflow is checked, so an unknown type on the
  // unconnected node x is enough to refuse it.
  EXPECT_EQ(c.refused("pipelines_test_node", test_args(unknown, "k", nullptr)),
            "Unknown node type gone.type.");

  Json no_input = test_args(mail_pipeline(), "k", nullptr);
  // A null input is accepted, as the tests above show, but a missing key is not.
  no_input.erase("input");
  EXPECT_NE(c.refused("pipelines_test_node", no_input), "");
  Json bad_switch = test_args(mail_pipeline(), "k", nullptr);
  bad_switch["readForReal"] = "yes";
  EXPECT_NE(c.refused("pipelines_test_node", bad_switch), "");
}

TEST(PipelinesTestNode, LocalAiStepsAreTested) {
  PipelinesCommands c(own_catalog());
  Workflow w = mail_pipeline();
  w.nodes.push_back(make_node("l", "t.ai.local", NodeKind::Ai));
  w.edges.push_back({"e2", "t", "out", "l", "in"});
  Json log = c.ok("pipelines_test_node", test_args(w, "l", Json{{"text", "hi"}}));
  EXPECT_EQ(log["status"], "succeeded");
  EXPECT_EQ(log["output"], (Json{{"summary", "Short"}}));
}

TEST(PipelinesTestNode, MachineTriggersWaitForAFreshSample) {
  // The real catalog: "local.cpu.high" reads the computer's sample, "local.file.read" does not.
  PipelinesCommands c;
  std::atomic<int> reads{0};
  ASSERT_TRUE(c.p().host->set_snapshot([&reads]() -> pipelines::engine::SnapshotRef {
    ++reads;
    // Stamped with the moment of the read, so a snapshot taken during the test counts as fresh.
    return std::make_shared<const Json>(Json{{"timestampMs", core::now_ms()}});
  }));
  Workflow w;
  w.id = "wf-local";
  w.nodes = {make_node("cpu", "local.cpu.high", NodeKind::Trigger),
             make_node("read", "local.file.read")};
  (void)c.ok("pipelines_test_node", test_args(w, "read", Json::object()));
  // The outcome of the file step doesn't matter here, only that testing it asked for no snapshot.
  EXPECT_EQ(reads, 0);
  Json log = c.ok("pipelines_test_node", test_args(w, "cpu", nullptr));
  // At least one, not exactly one, as the wait may read more than once.
  EXPECT_GE(reads, 1);
  EXPECT_EQ(log["typeId"], "local.cpu.high");
}

// --- The sample input ------------------------------------------------------------------------

void store_run(PipelinesCommands& c, const std::string& id, std::uint64_t started,
               StepStatus status, Json input, const store::HistoryKey* other_key = nullptr,
               bool without_key = false) {
  // The run belongs to "wf", the id mail_pipeline uses, and its single step is k; that is how the
  // command finds it.
  auto run = store::testing::make_run(id, "wf", started);
  auto step = store::testing::make_step("k", status);
  step.type_id = "t.action.keep";
  step.started_at = started;
  step.input = std::move(input);
  run.steps = {step};
  auto locked = c.lock_store();
  // without_key wins over other_key, and with neither the store's own key is used. Saving with no
  // key leaves an input that can't be read back later.
  const store::HistoryKey* key = without_key ? nullptr : other_key ? other_key : locked->history_key();
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(store::save_run(*locked->db, key, run));
}

TEST(PipelinesSampleInput, ATriggerNeedsNoInput) {
  PipelinesCommands c(own_catalog());
  for (auto window : {"main", "pipeline-1"}) {
    // Nothing comes before a trigger, so its input is null and there is nothing to sample or to
    // show as an example.
    Json answer = c.ok("pipelines_sample_input", sample_args(mail_pipeline(), "t"), window);
    EXPECT_EQ(answer, Json::parse(
                          R"({"input":null,"source":"trigger","hasHistory":false,"canSample":false,"example":null})"))
        << window;
    EXPECT_FALSE(answer.contains("note"));
  }
}

TEST(PipelinesSampleInput, TheLastRecordedInputComesFirst) {
  PipelinesCommands c(own_catalog());
  // The first value comes from running the mail trigger, the second from its declared output
  // fields plus the "sample" mark.
  const Json sampled = {{"subject", "Real subject"}};
  const Json example = {{"sample", true}, {"subject", "Lunch?"}};

  // No history yet: the branch is sampled.
  Json first = c.ok("pipelines_sample_input", sample_args(mail_pipeline(), "k"));
  EXPECT_EQ(first, (Json{{"input", sampled}, {"source", "sample"}, {"hasHistory", false},
                         {"canSample", true}, {"example", example}}));

  store_run(c, "r1", 100, StepStatus::Succeeded, Json{{"subject", "Old"}});
  // Newer rows that were skipped or still running are passed over.
  store_run(c, "r2", 300, StepStatus::Skipped, Json{{"subject", "Skipped"}});
  // Newest first, the search meets r3 (400, running), then r2 (300, skipped), and settles on r1
  // (100, succeeded) with "Old".
  store_run(c, "r3", 400, StepStatus::Running, Json{{"subject", "Running"}});

  Json history = c.ok("pipelines_sample_input", sample_args(mail_pipeline(), "k"));
  EXPECT_EQ(history, (Json{{"input", {{"subject", "Old"}}}, {"source", "history"},
                           {"hasHistory", true}, {"canSample", true}, {"example", example}}));
  EXPECT_EQ(c.ok("pipelines_sample_input", sample_args(mail_pipeline(), "k", "history"))["source"],
            "history");
  // Asking for a sample overrides the history, yet hasHistory stays true: it tells what is there,
  // not what was used.
  Json resampled = c.ok("pipelines_sample_input", sample_args(mail_pipeline(), "k", "sample"));
  EXPECT_EQ(resampled["source"], "sample");
  EXPECT_EQ(resampled["input"], sampled);
  EXPECT_EQ(resampled["hasHistory"], true);
  Json example_answer = c.ok("pipelines_sample_input", sample_args(mail_pipeline(), "k", "example"));
  EXPECT_EQ(example_answer["source"], "example");
  EXPECT_EQ(example_answer["input"], example);
}

TEST(PipelinesSampleInput, UnreadableHistoryIsNoHistory) {
  struct Case {
    const char* what;
    bool without_key;
    bool other_key;
    Json input;
  };
  // The first two rows hold an input that can't be read; the third can be read but holds only
  // null. All three must fall through to sampling.
  const std::vector<Case> cases = {
      {"kept out while the keyring was missing", true, false, Json{{"subject", "Old"}}},
      {"sealed with a key no longer there", false, true, Json{{"subject", "Old"}}},
      {"a null input", false, false, nullptr},
  };
  for (const auto& k : cases) {
    // A new shell for each case, so a row saved by one can't be found by the next.
    PipelinesCommands c(own_catalog());
    const auto other = store::HistoryKey::generate();
    store_run(c, "r1", 100, StepStatus::Succeeded, k.input, k.other_key ? &other : nullptr,
              k.without_key);
    Json answer = c.ok("pipelines_sample_input", sample_args(mail_pipeline(), "k"));
    EXPECT_EQ(answer["hasHistory"], false) << k.what;
    EXPECT_EQ(answer["source"], "sample") << k.what;
  }
}

TEST(PipelinesSampleInput, AnswersWithoutTheDatabase) {
  // With no database there is no history to look up, and the command must still sample the trigger
  // instead of failing.
  PipelinesCommands c(own_catalog(false));
  Json answer = c.ok("pipelines_sample_input", sample_args(mail_pipeline(), "k"));
  EXPECT_EQ(answer["hasHistory"], false);
  EXPECT_EQ(answer["source"], "sample");
  EXPECT_EQ(answer["input"], (Json{{"subject", "Real subject"}}));
}

TEST(PipelinesSampleInput, ExampleWithoutALinkGoesOnToSampling) {
  PipelinesCommands c(own_catalog());
  Workflow w = mail_pipeline();
  // With no edge, k has no trigger before it. The preferred example is therefore empty, sampling
  // is tried next and finds nothing, and the answer ends as "none" with an empty object and a note
  // for the user.
  w.edges.clear();
  Json answer = c.ok("pipelines_sample_input", sample_args(w, "k", "example"));
  EXPECT_EQ(answer, (Json{{"input", Json::object()},
                          {"source", "none"},
                          {"note", "Connect this node after a trigger to get sample data, or type "
                                   "an input below."},
                          {"hasHistory", false},
                          {"canSample", false},
                          {"example", Json::object()}}));
}

}  // namespace
}  // namespace talvick::test
