/*
 * Checks the step-testing service against a small made-up catalog. The catalog's run functions and
 * its documented examples give different values, "Real subject" against "Lunch?", so an answer
 * shows which source it came from. The fixture ties the catalog to a manual clock and a test host,
 * and its choose() passes a workflow built by pipeline() to choose_sample_input. The wait for a
 * fresh snapshot runs on a second thread while the main thread moves the clock, so no test sits
 * through the real three seconds.
 */
#include "pipelines/service/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/local_time.h"
#include "pipelines/store/test_support.h"
#include "tests/support/scoped_env.h"

namespace talvick::pipelines::service {
namespace {

using core::Json;
using registry::FieldKind;
using registry::NodeType;
using registry::OutputField;
using registry::StepContext;
using registry::StepFailed;
using registry::StepOutcome;
using registry::StepOutput;
using store::NodeKind;
using store::testing::make_node;

using test::ScopedZone;

// The members not set here keep their defaults, which FieldsInJson sees as an empty "about" and
// "mayBeEmpty" false.
OutputField field(std::string_view name, FieldKind kind, std::string_view example) {
  OutputField f;
  f.name = name;
  f.kind = kind;
  f.example = example;
  return f;
}

// Links go in unchecked and in the order given, so a test can use doubled links, loops and steps
// of unknown type, and can rely on link order.
store::Workflow pipeline(std::vector<store::Node> nodes,
                         std::vector<std::pair<std::string, std::string>> links) {
  store::Workflow w;
  w.id = "wf";
  w.name = "Pipeline";
  w.nodes = std::move(nodes);
  // Edge ids are counted from 1: the first link is e1, the second e2.
  int n = 0;
  for (auto& [from, to] : links)
    w.edges.push_back({"e" + std::to_string(++n), from, "out", to, "in"});
  return w;
}

// A small catalog: triggers, a local and a cloud AI step, a failing step, a merging step and a
// note.
registry::Registry catalog() {
  registry::Registry r;
  NodeType mail = registry::new_node_type("t.trigger.mail", "New mail", NodeKind::Trigger);
  mail.output_fields = {field("subject", FieldKind::Text, "Lunch?"),
                        field("from", FieldKind::Email, "zir@example.com")};
  mail.run_fn = [](const StepContext&, const Json&, const Json&) -> StepOutcome {
    return StepOutput{Json{{"subject", "Real subject"}, {"from", "a@example.com"}}, {}};
  };
  r.types.push_back(mail);

  NodeType timer = registry::new_node_type("t.trigger.timer", "Timer", NodeKind::Trigger);
  // The example is text here but turns up as the number 1793100600000 in an example item, while a
  // run gives 5.
  timer.output_fields = {field("firedAt", FieldKind::Time, "1793100600000")};
  timer.run_fn = [](const StepContext&, const Json&, const Json&) -> StepOutcome {
    return StepOutput{Json{{"firedAt", 5}}, {}};
  };
  r.types.push_back(timer);

  NodeType local = registry::new_node_type("t.ai.local", "Summarise", NodeKind::Ai);
  local.output_fields = {field("summary", FieldKind::Text, "A short summary")};
  local.run_fn = [](const StepContext&, const Json&, const Json& input) -> StepOutcome {
    // The input's fields are passed through, so a trigger's values stay visible behind this step.
    // Input that is no object is replaced, since setting a key on a string or a list would throw.
    Json out = input.is_object() ? input : Json::object();
    out["summary"] = "Real summary";
    return StepOutput{out, {}};
  };
  r.types.push_back(local);

  // A cloud step that only says what it would send, without a reason of its own.
  NodeType cloud = registry::new_node_type("t.ai.cloud", "Ask the cloud", NodeKind::Ai);
  // This flag keeps the step from counting as a local-AI step, although its kind is Ai.
  cloud.sends_out = true;
  cloud.output_fields = {field("answer", FieldKind::Text, "An example answer")};
  cloud.run_fn = [](const StepContext&, const Json&, const Json&) -> StepOutcome {
    // "wouldSend" marks the output as a mere description, and the empty "answer" is the gap that
    // the sample output has to fill.
    return StepOutput{Json{{"wouldSend", {{"to", "the cloud"}}}, {"answer", ""}}, {}};
  };
  r.types.push_back(cloud);

  NodeType failing = registry::new_node_type("t.action.fail", "Post it", NodeKind::Action);
  failing.testable = {registry::Testable::Kind::No, "never"};
  failing.output_fields = {field("posted", FieldKind::YesNo, "true")};
  failing.run_fn = [](const StepContext&, const Json&, const Json&) -> StepOutcome {
    // This text comes back in the note of AFailingStepStopsTheRealValues, after the step's name.
    return StepFailed{{core::ErrorKind::Other, "The server said no", false, {}}};
  };
  r.types.push_back(failing);

  NodeType keep = registry::new_node_type("t.action.keep", "Keep", NodeKind::Action);
  keep.testable = {registry::Testable::Kind::Live, {}};
  keep.output_fields = {field("kept", FieldKind::YesNo, "true")};
  keep.run_fn = [](const StepContext&, const Json&, const Json& input) -> StepOutcome {
    // The whole input is nested under "kept", whereas the documented example is true. So {"kept":
    // true} is an example value, and an object under "kept" shows that the step ran.
    return StepOutput{Json{{"kept", input}}, {}};
  };
  r.types.push_back(keep);

  // Has neither a run function nor output fields, so it serves both as a step that can't run and
  // as one that documents nothing.
  NodeType quiet = registry::new_node_type("t.action.quiet", "Quiet", NodeKind::Action);
  quiet.testable = {registry::Testable::Kind::Live, {}};
  r.types.push_back(quiet);

  NodeType merge = registry::new_node_type("t.logic.merge", "Merge", NodeKind::Logic);
  // This flag, not the step's kind, is what makes the service build a list of inputs.
  merge.merges_inputs = true;
  merge.run_fn = [](const StepContext&, const Json&, const Json& input) -> StepOutcome {
    return StepOutput{input, {}};
  };
  r.types.push_back(merge);

  // A known type whose links carry no data, needed by IndexWorkflowNodes.
  r.types.push_back(registry::new_node_type("t.note", "Note", NodeKind::Note));
  return r;
}

// Sets the fixture's clock and is also passed as the current time in ExampleInputForStep.
const std::int64_t kExampleNoon = *core::parse_timestamp_ms("2026-10-27T12:00:00Z");

// Holds what a sample needs. Members are built in the order they are declared, and host and
// context are made from the ones above them, so registry and clock have to stay in front.
class Testing : public ::testing::Test {
 protected:
  ScopedZone zone_{"UTC"};
  registry::Registry registry = catalog();
  core::ManualClock clock{kExampleNoon};
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>(&clock);
  TestContext context{registry, host, clock};

  // Left at their defaults, the last two arguments mean no recorded run and no preference, which
  // leads straight to testing the branch.
  SampleInput choose(const store::Workflow& w, std::string_view id,
                     std::optional<Json> history = std::nullopt,
                     std::optional<std::string> prefer = std::nullopt) {
    return choose_sample_input(context, w, id, history, prefer);
  }
};

TEST(TestingText, AsSentence) {
  struct Case {
    std::string text;
    std::string sentence;
  };
  // A space after the full stop must not lead to a second one, and a bracket counts only at the
  // very end: "(see above)" stays as it is, while "Not chosen (yet" gets a full stop.
  const std::vector<Case> cases = {
      {"It failed", "It failed."},     {"  It failed.  ", "It failed."}, {"Really?", "Really?"},
      {"Stop!", "Stop!"},              {"(see above)", "(see above)"},   {"It failed. ", "It failed."},
      {"Not chosen (yet", "Not chosen (yet."}, {"", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(as_sentence(c.text), c.sentence) << c.text;
}

TEST(TestingShared, PipelinesUsingList) {
  // Each step made here has the id "s", even two in one pipeline. That does no harm, since the
  // function under test reads only the settings.
  auto sender = [](Json config) {
    auto n = make_node("s", "t.action.keep");
    n.config = std::move(config);
    return n;
  };
  auto a = pipeline({sender(Json{{"sendTo", "list"}, {"list", "L1"}})}, {});
  a.name = "Sends to L1";
  // The list id is the right one but "sendTo" isn't "list", so this pipeline must not be found.
  auto b = pipeline({sender(Json{{"sendTo", "address"}, {"list", "L1"}})}, {});
  b.name = "Sends to an address";
  // The second step's settings are a bare string, which has to be passed over without an error.
  auto c = pipeline({sender(Json{{"sendTo", "list"}, {"list", "L2"}}), sender(Json("list"))}, {});
  c.name = "Sends to L2";
  // The first step's type is in no catalog; the search goes on past it to the second step.
  auto d = pipeline({make_node("x", "gone.type"), sender(Json{{"sendTo", "list"}, {"list", "L1"}})},
                    {});
  d.name = "Also L1";
  // The pipelines share the id "wf", so they are told apart by name, and the names come in the
  // order given.
  EXPECT_EQ(pipelines_using_list({a, b, c, d}, "L1"),
            (std::vector<std::string>{"Sends to L1", "Also L1"}));
  EXPECT_EQ(pipelines_using_list({a, b, c, d}, "L2"), std::vector<std::string>{"Sends to L2"});
  EXPECT_TRUE(pipelines_using_list({a, b, c, d}, "L3").empty());
}

TEST_F(Testing, IndexWorkflowNodes) {
  // Four links lead into k: from the trigger, the note, the unknown type and the trigger again.
  // Only the trigger's two survive as inputs, so t is listed twice.
  auto w = pipeline({make_node("t", "t.trigger.mail", NodeKind::Trigger), make_node("n", "t.note"),
                     make_node("x", "gone.type"), make_node("k", "t.action.keep")},
                    {{"t", "k"}, {"n", "k"}, {"x", "k"}, {"t", "k"}});
  w.nodes[0].config = Json{{"a", 1}};
  WorkflowIndex index = index_workflow_nodes(registry, w);
  // Of the four steps only x is missing. The note is indexed like the others, even though its link
  // isn't.
  EXPECT_EQ(index.types.size(), 3u);
  EXPECT_FALSE(index.types.contains("x"));
  EXPECT_EQ(index.settings.at("t"), (Json{{"a", 1}}));
  EXPECT_EQ(index.inputs.at("k"), (std::vector<std::string>{"t", "t"}));
  // Building the index looks up no fields yet; the memo fills when they are asked for.
  EXPECT_TRUE(index.memo.empty());
}

// One writer makes three members in a row: one without a value, one with everything filled in, and
// the same one again with its optional parts emptied. The whole text is compared, which also fixes
// the order of the keys.
TEST(TestingShared, FieldsInJson) {
  std::string out;
  registry::JsonTextWriter w(out);
  w.begin_object();
  fields_in_json(w, "before", std::nullopt);
  registry::FieldsIn in;
  in.from = {"a", "b"};
  in.names = {"A"};
  in.prefix = "trigger.";
  in.fields = {field("x", FieldKind::Text, "ex")};
  in.more = "More later";
  in.only = {{"b", "B", {field("y", FieldKind::Number, "1")}}};
  fields_in_json(w, "trigger", in);
  // Once emptied, these two have to vanish from the text rather than appear as null or an empty
  // list.
  in.more.reset();
  in.only.clear();
  fields_in_json(w, "own", in);
  w.end_object();
  const std::string x = R"({"name":"x","about":"","example":"ex","kind":"text","mayBeEmpty":false})";
  const std::string y =
      R"({"name":"y","about":"","example":"1","kind":"number","mayBeEmpty":false})";
  EXPECT_EQ(out, R"({"before":null,"trigger":{"from":["a","b"],"names":["A"],"prefix":"trigger.",)"
                 R"("fields":[)" + x + R"(],"more":"More later","only":[{"from":"b","name":"B",)"
                 R"("fields":[)" + y + R"(]}]},"own":{"from":["a","b"],"names":["A"],)"
                 R"("prefix":"trigger.","fields":[)" + x + "]}}");
}

TEST_F(Testing, UsesLocalAi) {
  // The trigger leads to l and to c, and l leads on to k. So k has a local-AI step before it,
  // while l and c have just the trigger.
  auto w = pipeline({make_node("t", "t.trigger.mail", NodeKind::Trigger),
                     make_node("l", "t.ai.local", NodeKind::Ai),
                     make_node("c", "t.ai.cloud", NodeKind::Ai), make_node("k", "t.action.keep"),
                     make_node("x", "gone.type")},
                    {{"t", "l"}, {"l", "k"}, {"t", "c"}});
  struct Case {
    std::string id;
    Upstream upstream;
    bool uses;
  };
  // Three different reasons for a no: c is an AI step that sends out, x has a type outside the
  // catalog, and "gone" is no step of the workflow.
  const std::vector<Case> cases = {
      {"l", Upstream::No, true},  {"c", Upstream::No, false}, {"k", Upstream::No, false},
      {"x", Upstream::No, false}, {"gone", Upstream::No, false}, {"k", Upstream::Yes, true},
      {"l", Upstream::Yes, false}, {"c", Upstream::Yes, false}, {"t", Upstream::Yes, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(uses_local_ai(registry, w, c.id, c.upstream), c.uses)
        << c.id << (c.upstream == Upstream::Yes ? " upstream" : "");

  // A loop back to a local-AI step does not make the step count for itself.
  auto loop = pipeline({make_node("l", "t.ai.local", NodeKind::Ai), make_node("k", "t.action.keep")},
                       {{"l", "k"}, {"k", "l"}});
  // Going back from l finds k and then l again; k is no AI step and l is skipped, so the answer is
  // no.
  EXPECT_FALSE(uses_local_ai(registry, loop, "l", Upstream::Yes));
  EXPECT_TRUE(uses_local_ai(registry, loop, "k", Upstream::Yes));
}

TEST(TestingTurns, ATestHoldsADirectTurnAndTheHeldSlotIsRestored) {
  ai::Ai ai;
  EXPECT_FALSE(take_test_ai_turn(ai, NeedsLocalAi::No).has_value());
  {
    auto turn = take_test_ai_turn(ai, NeedsLocalAi::Yes);
    ASSERT_TRUE(turn.has_value());
    EXPECT_EQ(ai.queue->view().you,
              (std::vector<ai::QueueDirectItem>{{"Test this node", true}}));
    // Handed back by hand, since no command object owns the ticket here. The queue's view has to
    // be empty at once.
    finish_ai_turn(ai, std::move(*turn));
    EXPECT_TRUE(ai.queue->view().you.empty());
  }
  EXPECT_EQ(held_ai_ticket(), std::nullopt);
  {
    // The number needs no real ticket behind it, because the slot stores it without asking the
    // queue.
    HeldAiTurn outer(std::optional<std::uint64_t>(7));
    EXPECT_EQ(held_ai_ticket(), 7u);
    {
      // An empty value hides the outer number instead of letting it show through.
      HeldAiTurn none(std::optional<std::uint64_t>{});
      EXPECT_EQ(held_ai_ticket(), std::nullopt);
      // Another thread has a slot of its own.
      std::optional<std::uint64_t> there = 1;
      // The variable starts at 1, so an empty result proves that the thread wrote it. The join
      // makes the read that follows well ordered.
      std::thread([&] { there = held_ai_ticket(); }).join();
      EXPECT_EQ(there, std::nullopt);
    }
    EXPECT_EQ(held_ai_ticket(), 7u);
  }
  EXPECT_EQ(held_ai_ticket(), std::nullopt);
}

// Runs the wait on another thread and moves the manual clock on whenever it sleeps; gives how
// far the clock moved.
engine::SnapshotRef wait_with_clock(engine::PipelineHost& host, core::ManualClock& clock,
                                    core::Millis& waited) {
  // Tells the loop below when to stop. The result itself is a plain variable: it is written before
  // this flag is set and read after the join, so it needs no lock.
  std::atomic<bool> done{false};
  engine::SnapshotRef got;
  const core::Millis start = clock.monotonic_ms();
  std::thread waiter([&] {
    got = await_fresh_snapshot(host, clock);
    done = true;
  });
  while (!done) {
    // The clock moves only while someone sleeps on it, one poll step at a time. A wait that
    // returns at its first look therefore leaves the clock where it was.
    if (clock.sleepers() > 0) clock.advance(kSnapshotPollMs);
    std::this_thread::yield();
  }
  waiter.join();
  // The clock isn't set back, so a caller has to take the time anew before it dates the next
  // snapshot.
  waited = clock.monotonic_ms() - start;
  return got;
}

TEST_F(Testing, AwaitFreshSnapshot) {
  // The test host offers no fresh snapshot of its own here, so these three waits go through the
  // polling loop.
  core::Millis waited = 0;
  // Nothing sampled yet: none, after the whole wait.
  EXPECT_EQ(wait_with_clock(*host, clock, waited), nullptr);
  EXPECT_GE(waited, kSnapshotWaitMs);

  // A sample more than 5 s old serves once the wait is over.
  host->snapshot = std::make_shared<const Json>(Json{{"timestampMs", clock.now_ms() - 5001}});
  // The sample is already 5001 ms old at the start and only ages as the clock moves, so it never
  // becomes fresh and is returned when the time is up.
  EXPECT_EQ(wait_with_clock(*host, clock, waited), host->snapshot);
  EXPECT_GE(waited, kSnapshotWaitMs);

  // One at most 5 s old is taken at once.
  host->snapshot = std::make_shared<const Json>(Json{{"timestampMs", clock.now_ms() - 4999}});
  EXPECT_EQ(wait_with_clock(*host, clock, waited), host->snapshot);
  // At 4999 ms the sample is inside the limit of 5000, so the first look succeeds and there is no
  // sleep to move the clock.
  EXPECT_EQ(waited, 0);
}

TEST(TestingSampleInput, TriggerAnswer) {
  EXPECT_EQ(core::to_json_text(sample_input_json(trigger_sample_input())),
            R"({"input":null,"source":"trigger","hasHistory":false,"canSample":false,"example":null})");
  // The same shape with a note, which has to appear between "source" and "hasHistory"; in the
  // trigger's answer the key is missing altogether.
  SampleInput with_note{Json::object(), "none", "Why", false, false, Json::object()};
  EXPECT_EQ(core::to_json_text(sample_input_json(with_note)),
            R"({"input":{},"source":"none","note":"Why","hasHistory":false,"canSample":false,"example":{}})");
}

TEST_F(Testing, HistoryPreferredOrIgnored) {
  auto w = pipeline({make_node("t", "t.trigger.mail", NodeKind::Trigger),
                     make_node("k", "t.action.keep")},
                    {{"t", "k"}});
  const Json history = {{"subject", "From last run"}};
  // The trigger's documented examples, with "sample" set because a trigger stands directly before
  // k. Values from a tested trigger carry no such mark.
  const Json example = {{"from", "zir@example.com"}, {"sample", true}, {"subject", "Lunch?"}};
  const Json sampled = {{"from", "a@example.com"}, {"subject", "Real subject"}};
  struct Case {
    std::optional<Json> history;
    std::optional<std::string> prefer;
    SampleInput answer;
  };
  // The flag for history tells whether a record exists, even where another source is used. The
  // unknown word "other" and a wish for "history" without a record both end at the tested branch.
  const std::vector<Case> cases = {
      {history, std::nullopt, {history, "history", std::nullopt, true, true, example}},
      {history, "history", {history, "history", std::nullopt, true, true, example}},
      {history, "sample", {sampled, "sample", std::nullopt, true, true, example}},
      {history, "example", {example, "example", std::nullopt, true, true, example}},
      {history, "other", {sampled, "sample", std::nullopt, true, true, example}},
      {std::nullopt, std::nullopt, {sampled, "sample", std::nullopt, false, true, example}},
      {std::nullopt, "history", {sampled, "sample", std::nullopt, false, true, example}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::to_json_text(sample_input_json(choose(w, "k", c.history, c.prefer))),
              core::to_json_text(sample_input_json(c.answer)))
        << c.prefer.value_or("(none)");
}

TEST_F(Testing, NothingToSample) {
  auto w = pipeline({make_node("k", "t.action.keep")}, {});
  // Asking for the example changes nothing here: without a link into k there is nothing to build
  // one from, so the source stays "none".
  for (std::optional<std::string> prefer : {std::optional<std::string>(), std::optional<std::string>("example")}) {
    SampleInput answer = choose(w, "k", std::nullopt, prefer);
    EXPECT_EQ(answer.source, "none");
    EXPECT_EQ(answer.input, Json::object());
    // The branch check's sentence is passed on as it stands, without an added remark about example
    // values.
    EXPECT_EQ(answer.note, std::string(engine::kTestNeedsTrigger));
    EXPECT_FALSE(answer.can_sample);
    EXPECT_EQ(answer.example, Json::object());
  }
  // A step that isn't in the workflow gets a different sentence from one that merely lacks a
  // trigger.
  SampleInput gone = choose(w, "missing");
  EXPECT_EQ(gone.source, "none");
  EXPECT_EQ(gone.note, std::string(engine::kTestNodeGone));
}

TEST_F(Testing, ABranchWithoutATrigger) {
  // The steps are linked, but the chain starts at an action. The branch check refuses it, so
  // nothing is run and k's input comes from a's documented field alone.
  auto w = pipeline({make_node("s", "t.action.keep"), make_node("a", "t.action.keep"),
                     make_node("k", "t.action.keep")},
                    {{"s", "a"}, {"a", "k"}});
  SampleInput answer = choose(w, "k");
  EXPECT_EQ(answer.source, "example");
  EXPECT_EQ(answer.input, (Json{{"kept", true}}));
  EXPECT_EQ(answer.note, "This branch doesn't start at a trigger. So these are example values for "
                         "what the step before hands on.");
}

TEST_F(Testing, AFailingStepStopsTheRealValues) {
  auto w = pipeline({make_node("t", "t.trigger.mail", NodeKind::Trigger),
                     make_node("f", "t.action.fail"), make_node("k", "t.action.keep")},
                    {{"t", "f"}, {"f", "k"}});
  SampleInput answer = choose(w, "k");
  EXPECT_EQ(answer.source, "example");
  // The failed step has no output to hand on, so its documented example "true" is used, turned
  // into a yes/no value.
  EXPECT_EQ(answer.input, (Json{{"posted", true}}));
  EXPECT_EQ(answer.note,
            "Post it: The server said no. So example values stand in from there on.");
}

TEST_F(Testing, AStepThatOnlyNotesSomething) {
  auto w = pipeline({make_node("t", "t.trigger.mail", NodeKind::Trigger),
                     make_node("q", "t.action.quiet"), make_node("k", "t.action.keep")},
                    {{"t", "q"}, {"q", "k"}});
  // The quiet step has no run function: "Quiet can't run yet" is the first note, and its empty
  // sample output is what goes on.
  SampleInput answer = choose(w, "k");
  EXPECT_EQ(answer.source, "example");
  EXPECT_EQ(answer.input, Json::object());
  EXPECT_EQ(answer.note, "Quiet: Quiet can't run yet. So example values stand in from there on.");
}

TEST_F(Testing, WouldSendGapsAreFilledFromTheExample) {
  auto w = pipeline({make_node("t", "t.trigger.mail", NodeKind::Trigger),
                     make_node("c", "t.ai.cloud", NodeKind::Ai), make_node("k", "t.action.keep")},
                    {{"t", "c"}, {"c", "k"}});
  SampleInput answer = choose(w, "k");
  EXPECT_EQ(answer.source, "example");
  // Three sources meet here: "wouldSend" is from the step's own run, "answer" from its documented
  // example, and the other two are the trigger's real output that went in as its input.
  EXPECT_EQ(answer.input, (Json{{"answer", "An example answer"},
                                {"from", "a@example.com"},
                                {"subject", "Real subject"},
                                {"wouldSend", {{"to", "the cloud"}}}}));
  EXPECT_EQ(answer.note, "Ask the cloud: A test doesn't get its answer. So example values stand in "
                         "from there on.");

  // A local-AI step that answers for real hands its answer on.
  auto local = pipeline({make_node("t", "t.trigger.mail", NodeKind::Trigger),
                         make_node("l", "t.ai.local", NodeKind::Ai),
                         make_node("k", "t.action.keep")},
                        {{"t", "l"}, {"l", "k"}});
  SampleInput real = choose(local, "k");
  // This step's output holds neither "wouldSend" nor "dryRun", so nothing is filled in and no note
  // is made.
  EXPECT_EQ(real.source, "sample");
  EXPECT_EQ(real.input["summary"], "Real summary");
  EXPECT_EQ(real.note, std::nullopt);
}

TEST_F(Testing, AMergingStepGetsItsBranchesInLinkOrder) {
  auto nodes = std::vector<store::Node>{make_node("t1", "t.trigger.mail", NodeKind::Trigger),
                                        make_node("a", "t.action.keep"),
                                        make_node("t2", "t.trigger.timer", NodeKind::Trigger),
                                        make_node("m", "t.logic.merge", NodeKind::Logic)};
  // What a hands on after a real run: the tested trigger's mail, nested under "kept".
  const Json mail_kept = {{"kept", {{"from", "a@example.com"}, {"subject", "Real subject"}}}};
  const Json timer = {{"firedAt", 5}};
  // The links into m come from a and then from t2. The first branch has two steps to test and the
  // second has one.
  auto w = pipeline(nodes, {{"t1", "a"}, {"a", "m"}, {"t2", "m"}});
  SampleInput answer = choose(w, "m");
  EXPECT_EQ(answer.source, "sample");
  EXPECT_EQ(answer.input, Json::array({mail_kept, timer}));
  // The example looks no further back than the steps linked directly into m, so a gives its
  // documented true and no mail appears.
  EXPECT_EQ(answer.example, Json::array({Json{{"kept", true}}, Json{{"firedAt", 1793100600000}}}));

  // The same steps with the two links into m swapped. The list has to follow the links, not the
  // order of the nodes.
  auto reversed = pipeline(nodes, {{"t1", "a"}, {"t2", "m"}, {"a", "m"}});
  EXPECT_EQ(choose(reversed, "m").input, Json::array({timer, mail_kept}));

  // A branch that can't be sampled fails the whole sample.
  auto broken = pipeline(nodes, {{"a", "m"}, {"t2", "m"}});
  // Nothing leads into a, so its branch can't be tested, and the branch from t2, which could be,
  // doesn't save the answer.
  SampleInput stopped = choose(broken, "m");
  EXPECT_EQ(stopped.source, "example");
  EXPECT_EQ(stopped.note, "Connect this node after a trigger to get sample data, or type an input "
                          "below. So these are example values for what the step before hands on.");
}

TEST_F(Testing, ExampleInputForStep) {
  auto nodes = std::vector<store::Node>{make_node("t", "t.trigger.mail", NodeKind::Trigger),
                                        make_node("q", "t.action.quiet"),
                                        make_node("k", "t.action.keep"),
                                        make_node("x", "gone.type"),
                                        make_node("m", "t.logic.merge", NodeKind::Logic)};
  // Without the "sample" mark, because this item stands in a merging step's list; the first case
  // below, directly after a trigger, has it.
  const Json mail = {{"from", "zir@example.com"}, {"subject", "Lunch?"}};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;
    std::string node;
    Json example;
  };
  // The two cases with three links differ in one point: x has an unknown type and is skipped,
  // while q is known but documents nothing and ends the list, so k's item is missing there.
  // Without links a merging step gets an empty list and an ordinary step an empty object.
  const std::vector<Case> cases = {
      {"after a trigger", {{"t", "k"}}, "k", Json{{"from", "zir@example.com"}, {"sample", true},
                                                  {"subject", "Lunch?"}}},
      {"after an action", {{"t", "k"}, {"k", "q"}}, "q", Json{{"kept", true}}},
      {"nothing before", {}, "k", Json::object()},
      {"merging: one item per link, unknown steps skipped", {{"x", "m"}, {"t", "m"}, {"k", "m"}},
       "m", Json::array({mail, Json{{"kept", true}}})},
      {"merging: stops at a step without fields", {{"t", "m"}, {"q", "m"}, {"k", "m"}}, "m",
       Json::array({mail})},
      {"merging without links", {}, "m", Json::array()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(example_input_for_step(registry, pipeline(nodes, c.links), c.node, kExampleNoon),
              c.example)
        << c.what;
}

}  // namespace
}  // namespace talvick::pipelines::service
