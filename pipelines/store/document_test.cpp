/*
 * Pins the stored JSON down to the byte: records built in code go through the writers and are
 * compared with literal text, and text goes through the readers and is compared with records or
 * with the start of an error message. Round-trip tests join the two directions, so a member added
 * to a writer and not to its reader shows up as a lost value. Refusals are tables of a bad text
 * and the message it must give. The last tests leave JSON and check the helpers for names, limits,
 * lookups and the upgrade of old nodes.
 */
#include "pipelines/store/document.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "pipelines/store/test_support.h"

namespace talvick::pipelines::store {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Wraps a list of nodes in an otherwise complete pipeline. `nodes` goes between the brackets as it
// is, so an empty text gives an empty list. `extra` lands straight after the last member and must
// bring its own leading comma. Doubled braces are how fmt writes a literal brace.
std::string wf(std::string_view nodes, std::string_view extra = "") {
  return fmt::format(
      R"({{"id":"w","name":"n","enabled":true,"nodes":[{}],"edges":[],"createdAt":1,"updatedAt":2{}}})",
      nodes, extra);
}

TEST(StoredDocument, NodeWrittenWithFiveMembersUnlessItHasAccountOrParent) {
  auto node = testing::make_node("a", "x.action.y");
  EXPECT_EQ(
      core::to_json_text(node_json(node)),
      R"({"id":"a","kind":"action","typeId":"x.action.y","position":{"x":10.0,"y":-3.0},"config":{}})");
  node.account_ref = "acc";
  node.parent = "g";
  EXPECT_EQ(
      core::to_json_text(node_json(node)),
      R"({"id":"a","kind":"action","typeId":"x.action.y","position":{"x":10.0,"y":-3.0},"config":{},"accountRef":"acc","parent":"g"})");
}

TEST(StoredDocument, GraphTextIsCompactNodesThenEdges) {
  auto w = testing::make_workflow("w1");
  // Keys are given out of order at two depths to show that sorting goes all the way down: "b","a"
  // becomes "a","b", and inside it "d","c" becomes "c","d". The list [1,2.5,"x"] keeps its order,
  // as only object members are sorted.
  w.nodes[0].config = Json::parse(R"({"b":1,"a":{"d":[1,2.5,"x"],"c":null}})");
  EXPECT_EQ(
      graph_text(w.nodes, w.edges),
      R"({"nodes":[{"id":"t","kind":"trigger","typeId":"local.schedule.every","position":{"x":10.0,"y":-3.0},)"
      R"("config":{"a":{"c":null,"d":[1,2.5,"x"]},"b":1}},{"id":"a","kind":"action","typeId":"local.notify.show",)"
      R"("position":{"x":10.0,"y":-3.0},"config":{}}],"edges":[{"id":"e1","fromNode":"t","fromPort":"out",)"
      R"("toNode":"a","toPort":"in"}]})");
}

TEST(StoredDocument, WorkflowRoundTripsExactly) {
  auto w = testing::make_workflow("w1", std::numeric_limits<std::uint64_t>::max());
  w.name = "Caf\xc3\xa9 \"quoted\" \\ \n";
  w.nodes[1].account_ref = "acc-1";
  w.nodes[1].parent = "group";
  // 0.1 has no exact binary form and 1e300 is far outside the integer range, so both come back
  // equal only if enough digits are written.
  w.nodes[1].position = {0.1, 1e300};
  w.nodes[1].config = Json::parse(R"({"n":-5,"u":18446744073709551615,"f":1.0,"s":"é","l":[{}]})");
  auto text = workflow_text(w);
  EXPECT_THAT(text,
              StartsWith(R"({"id":"w1","name":"Café \"quoted\" \\ \n","enabled":true,"nodes":[)"));
  EXPECT_THAT(text, HasSubstr(R"("createdAt":18446744073709551615,"updatedAt":0})"));
  auto back = read_workflow_text(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, w);
  // Writing the record that was read must give the same bytes, so loading and saving a pipeline
  // does not alter its stored text.
  EXPECT_EQ(workflow_text(*back), text);
  // Numbers keep their kind.
  EXPECT_TRUE(back->nodes[1].config["f"].is_number_float());
  // 18446744073709551615 does not fit a signed 64-bit integer, and a double would round it up to
  // 18446744073709551616, so it has to stay unsigned to keep its value.
  EXPECT_TRUE(back->nodes[1].config["u"].is_number_unsigned());
}

// Each accepted form is read and written again, and the result must be the one normal form. A null
// account or parent counts as unset, a missing config becomes null, and a kind may also come as an
// object with the kind as key and null as value. Integer coordinates turn into floating point and
// the unknown "z" is dropped. A key given twice inside config is no error, unlike a record's own
// members: the last value wins, so "k":1,"k":2 leaves 2.
TEST(StoredDocument, ReaderAcceptsAndNormalisesOptionalForms) {
  struct Case {
    std::string node;
    std::string written;
  };
  // Ends without a comma, so whatever a case appends has to start with one.
  const std::string base = R"("id":"a","typeId":"t","position":{"x":10,"y":-3})";
  for (
      const auto& c : std::vector<Case>{
          {"{" + base +
               R"(,"kind":"action","accountRef":null,"parent":null,"config":{"b":1,"a":2}})",
           R"({"id":"a","kind":"action","typeId":"t","position":{"x":10.0,"y":-3.0},"config":{"a":2,"b":1}})"},
          {"{" + base + R"(,"kind":"action"})",
           R"({"id":"a","kind":"action","typeId":"t","position":{"x":10.0,"y":-3.0},"config":null})"},
          {"{" + base + R"(,"kind":{"trigger":null},"config":{},"extra":1,"accountRef":"x"})",
           R"({"id":"a","kind":"trigger","typeId":"t","position":{"x":10.0,"y":-3.0},"config":{},"accountRef":"x"})"},
          {R"({"id":"a","kind":"note","typeId":"t","position":{"x":3,"y":-2.5,"z":9},"config":{"k":1,"k":2}})",
           R"({"id":"a","kind":"note","typeId":"t","position":{"x":3.0,"y":-2.5},"config":{"k":2}})"},
      }) {
    // The unknown member here holds nested values, so the reader has to pass over a whole subtree
    // and not just a single value.
    auto w = read_workflow_text(wf(c.node, R"(,"extra":{"deep":[1]})"));
    ASSERT_TRUE(w) << c.node << ": " << w.error().message;
    ASSERT_EQ(w->nodes.size(), 1u);
    EXPECT_EQ(core::to_json_text(node_json(w->nodes[0])), c.written) << c.node;
  }
}

// The wording separates a wrong type from a wrong value: 1.5 is no integer at all and gives
// "invalid type", while -1 is an integer out of range and gives "invalid value". A list with the
// members in declared order is refused too, since a record must be an object.
TEST(StoredDocument, ReaderRefusesWithSerdeStyleMessages) {
  const std::string pos = R"("position":{"x":1,"y":2})";
  struct Case {
    std::string text;
    std::string message_start;
  };
  for (
      const auto& c : std::vector<Case>{
          {wf(R"({"id":"a","kind":"Trigger","typeId":"t",)" + pos + "}"),
           "unknown variant `Trigger`, expected one of `empty`, `provider`, `account`, `service`, "
           "`trigger`, `action`, `ai`, `logic`, `approval`, `note`, `group`"},
          {wf(R"({"id":"a","typeId":"t",)" + pos + "}"), "missing field `kind`"},
          {wf(R"({"id":"a","kind":"ai","typeId":"t","position":{"x":1}})"), "missing field `y`"},
          {wf(R"({"id":"a","id":"b","kind":"ai","typeId":"t",)" + pos + "}"),
           "duplicate field `id`"},
          {R"({"id":"w","name":"n","enabled":true,"nodes":[],"edges":[],"updatedAt":2})",
           "missing field `createdAt`"},
          {R"({"id":"w","name":"n","enabled":true,"nodes":[],"edges":[],"createdAt":-1,"updatedAt":2})",
           "invalid value: integer `-1`, expected u64"},
          {R"({"id":"w","name":"n","enabled":true,"nodes":[],"edges":[],"createdAt":1.5,"updatedAt":2})",
           "invalid type: floating point `1.5`, expected u64"},
          {R"({"id":"w","name":"n","enabled":1,"nodes":[],"edges":[],"createdAt":1,"updatedAt":2})",
           "invalid type: integer `1`, expected a boolean"},
          {R"({"id":"w","name":"n","enabled":true,"nodes":[],"nodes":[],"edges":[],"createdAt":1,"updatedAt":2})",
           "duplicate field `nodes`"},
          {wf("") + " x", "trailing characters"},
          {R"(["w","n",true,[],[],1,2])", "invalid type: sequence, expected struct Workflow"},
      }) {
    auto w = read_workflow_text(c.text);
    ASSERT_FALSE(w) << c.text;
    // Only the start is compared because readers from a text add the line and column after the
    // message.
    EXPECT_THAT(w.error().message, StartsWith(c.message_start)) << c.text;
  }
  // The upper end of the range belongs with the refusal of -1 above: the largest 64-bit value must
  // be accepted without loss.
  auto big = read_workflow_text(
      R"({"id":"w","name":"n","enabled":false,"nodes":[],"edges":[],"createdAt":18446744073709551615,"updatedAt":0})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->created_at, std::numeric_limits<std::uint64_t>::max());
}

// Members may come in either order, with unknown ones between them and white space around the
// document, but both lists are required even when empty. The last case shows that an error inside
// an edge is passed up as the error of the whole graph.
TEST(StoredDocument, GraphNeedsBothListsAndSkipsOtherKeys) {
  EXPECT_TRUE(read_graph_text(R"({"nodes":[],"edges":[]})"));
  EXPECT_TRUE(read_graph_text(R"( {"edges":[],"x":1,"nodes":[]} )"));
  EXPECT_THAT(read_graph_text(R"({"nodes":[]})").error().message,
              StartsWith("missing field `edges`"));
  EXPECT_THAT(read_graph_text(R"({"nodes":[],"edges":[],"edges":[]})").error().message,
              StartsWith("duplicate field `edges`"));
  EXPECT_THAT(read_graph_text(
                  R"({"nodes":[],"edges":[{"id":"e","fromNode":"a","fromPort":"o","toNode":"b"}]})")
                  .error()
                  .message,
              StartsWith("missing field `toPort`"));
}

// JSON has no form for NaN or infinity, and a position needs both numbers, so zero takes their
// place. Such a coordinate therefore does not survive a round trip.
TEST(StoredDocument, NonFiniteCoordinatesAreWrittenAsZero) {
  auto n = testing::make_node("a", "t");
  n.position = {std::nan(""), std::numeric_limits<double>::infinity()};
  EXPECT_THAT(core::to_json_text(node_json(n)), HasSubstr(R"("position":{"x":0.0,"y":0.0})"));
}

// --- Runs ---------------------------------------------------------------------------------------

TEST(RunDocument, RunningStepHasNineMembers) {
  // An unfinished step still writes "finishedAt" as null, which makes nine members; the other
  // optional ones are absent.
  auto s = testing::make_step("a", StepStatus::Running);
  EXPECT_EQ(
      step_log_text(s),
      R"({"nodeId":"a","typeId":"local.notify.show","name":"Step a","status":"running","startedAt":100,)"
      R"("finishedAt":null,"attempts":1,"input":{"text":"in a"},"output":{"text":"out a"}})");
}

TEST(RunDocument, EveryStepMemberRoundTrips) {
  auto s = testing::make_step("a", StepStatus::Skipped);
  s.error = "It broke";
  s.port = "yes";
  s.retry_at = 500;
  s.example = Example{"No real data", true, true};
  s.used_examples = {"subject", "from"};
  s.test_note = "Try it";
  s.offer_example = true;
  // Null is a real value for input, so it must be written as "input":null and not left out like an
  // unset optional member.
  s.input = nullptr;
  auto text = step_log_text(s);
  EXPECT_THAT(text, HasSubstr(R"("input":null,)"));
  EXPECT_THAT(
      text,
      HasSubstr(
          R"("error":"It broke","port":"yes","retryAt":500,"example":{"why":"No real data","billed":true,"described":true},)"
          R"("usedExamples":["subject","from"],"testNote":"Try it","offerExample":true})"));
  auto back = read_step_log_text(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
}

// Reads a step with its optional members spelled out as null, false or an empty list, and expects
// them gone when it is written. "input" and "output" stay as null because they are values, and the
// unknown "seq" is dropped.
TEST(RunDocument, NullAndFalseOptionalsAreDroppedOnWrite) {
  auto back = read_step_log_text(
      R"({"nodeId":"a","typeId":"t","name":"n","status":"failed","startedAt":1,"finishedAt":2,"attempts":0,)"
      R"("input":null,"output":null,"error":null,"port":null,"retryAt":null,"example":null,"testNote":null,)"
      R"("offerExample":false,"usedExamples":[],"seq":3})");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(
      step_log_text(*back),
      R"({"nodeId":"a","typeId":"t","name":"n","status":"failed","startedAt":1,"finishedAt":2,"attempts":0,)"
      R"("input":null,"output":null})");
  // The same rule holds one level down: both flags are false, so only "why" is left in the
  // example.
  Example e{"why", false, false};
  StepLog s = *back;
  s.example = e;
  EXPECT_THAT(step_log_text(s), HasSubstr(R"("example":{"why":"why"})"));
}

TEST(RunDocument, RefusesBadRunsAndSteps) {
  // Leaves out "finishedAt", which may be missing when read, and ends with a comma so that each
  // case can add the members under test. The attempts case 4294967296 is 2^32, the first number
  // too large for 32 bits.
  const std::string step_head =
      R"({"nodeId":"a","typeId":"t","name":"n","startedAt":1,"input":1,"output":2,)";
  struct Case {
    std::string text;
    std::string message_start;
  };
  for (const auto& c : std::vector<Case>{
           {step_head + R"("status":"failed","attempts":-1})",
            "invalid value: integer `-1`, expected u32"},
           {step_head + R"("status":"failed","attempts":4294967296})",
            "invalid value: integer `4294967296`, expected u32"},
           {step_head + R"("status":"Succeeded","attempts":1})", "unknown variant `Succeeded`"},
           {step_head + R"("status":"failed","attempts":1,"example":{"billed":true}})",
            "missing field `why`"},
       }) {
    auto s = read_step_log_text(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_THAT(s.error().message, StartsWith(c.message_start)) << c.text;
  }
  // "skipped" is a status of a step and not of a run, so the run reader must refuse it; the
  // message lists the run's own eight names.
  EXPECT_THAT(
      read_run_record_text(
          R"({"id":"r","workflowId":"w","triggerNodeId":"t","startedAt":1,"status":"skipped","steps":[]})")
          .error()
          .message,
      StartsWith("unknown variant `skipped`, expected one of `running`, `waiting`, `succeeded`, "
                 "`failed`, `rejected`, `expired`, `interrupted`, `cancelled`"));
  EXPECT_THAT(
      read_run_record_text(
          R"({"id":"r","workflowId":"w","triggerNodeId":"t","startedAt":1,"status":"running"})")
          .error()
          .message,
      StartsWith("missing field `steps`"));
  // A missing "finishedAt" reads as unset but is written back as null, so this text does not come
  // back unchanged.
  auto open = read_run_record_text(
      R"({"id":"r","workflowId":"w","triggerNodeId":"t","startedAt":1,"status":"waiting","steps":[]})");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->finished_at, std::nullopt);
  EXPECT_EQ(
      run_record_text(*open),
      R"({"id":"r","workflowId":"w","triggerNodeId":"t","startedAt":1,"finishedAt":null,"status":"waiting","steps":[]})");
}

// Names match by exact case, and runs and steps have separate sets of names: "skipped" parses as a
// step status and gives nothing as a run status.
TEST(RunDocument, StatusNames) {
  EXPECT_EQ(run_status_name(RunStatus::Cancelled), "cancelled");
  EXPECT_EQ(parse_run_status("interrupted"), RunStatus::Interrupted);
  EXPECT_EQ(parse_run_status("Running"), std::nullopt);
  EXPECT_EQ(parse_run_status("skipped"), std::nullopt);
  EXPECT_EQ(parse_step_status("skipped"), StepStatus::Skipped);
  EXPECT_EQ(step_status_name(StepStatus::Rejected), "rejected");
  EXPECT_EQ(run_status_json(RunStatus::Waiting), Json("waiting"));
  // The cast relies on the kinds being numbered from 0 without gaps. A kind beyond kNodeKindCount
  // would go unchecked, so the count has to grow with the enum.
  for (int i = 0; i < kNodeKindCount; ++i) {
    auto k = static_cast<NodeKind>(i);
    EXPECT_EQ(parse_node_kind(node_kind_name(k)), k);
  }
}

// --- Parked runs and approvals --------------------------------------------------------------

Parked sample_parked() {
  // Fills the optional members too and picks values at the limits, so that a round trip has
  // something to lose: the largest 64-bit number in waiting_on and tags 0 and 255, the two ends of
  // a byte.
  Parked p;
  p.workflow = testing::make_workflow("w1");
  p.run = testing::make_run("r1", "w1", 100, RunStatus::Waiting);
  p.run.steps = {testing::make_step("t"), testing::make_step("a", StepStatus::Waiting)};
  p.is_private = true;
  p.hidden = {"x"};
  p.waiting_on = {{"a", 5}, {"b", 18446744073709551615ull}};
  // A marked item is written as a pair of value and tag, so these become [{"k":1},0] and
  // [null,255]. The null item must keep its place in the list.
  p.delivered = {{"a", {MarkedItem{Json{{"k", 1}}, 0}, MarkedItem{nullptr, 255}}}};
  // Deliberately not in alphabetical order: the order of `ready` has to survive, whereas `done` is
  // a set and has none to keep.
  p.ready = {"b", "a"};
  p.done = {"t"};
  p.trigger_out = MarkedItem{Json::array({1, 2}), 3};
  p.queued_since = 99;
  return p;
}

TEST(ParkedDocument, RoundTripsExactly) {
  auto p = sample_parked();
  auto text = parked_text(p);
  EXPECT_THAT(text, StartsWith(R"({"workflow":{"id":"w1",)"));
  EXPECT_THAT(
      text,
      HasSubstr(R"(,"private":true,"hidden":["x"],"waitingOn":{"a":5,"b":18446744073709551615},)"
                R"("delivered":{"a":[[{"k":1},0],[null,255]]},"ready":["b","a"],"done":["t"],)"
                R"("triggerOut":[[1,2],3],"queuedSince":99})"));
  auto back = read_parked_text(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, p);
}

// First the optional members, unset or null, then the refusals. `done` is read into a set, so a
// repeated "t" collapses quietly instead of being an error.
TEST(ParkedDocument, OptionalMembersAndRefusals) {
  auto p = sample_parked();
  p.trigger_out.reset();
  p.queued_since.reset();
  auto j = Json::parse(parked_text(p));
  EXPECT_FALSE(j.contains("triggerOut"));
  EXPECT_FALSE(j.contains("queuedSince"));
  j["triggerOut"] = nullptr;
  j["done"] = {"t", "t", "u"};
  // dump() puts the members in key order rather than declared order, so these readings also show
  // that the reader does not depend on order.
  auto back = read_parked_text(j.dump());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->trigger_out, std::nullopt);
  EXPECT_EQ(back->done, (std::set<std::string>{"t", "u"}));

  struct Case {
    std::string what;
    std::function<void(Json&)> change;
    std::string message_start;
  };
  for (const auto& c : std::vector<Case>{
           {"no hidden", [](Json& v) { v.erase("hidden"); }, "missing field `hidden`"},
           {"pair of three",
            [](Json& v) {
              v["triggerOut"] = {1, 2, 3};
            },
            "invalid length 3"},
           {"tag 256",
            [](Json& v) {
              // The inner list starts with a number, so the braces build a list holding one pair,
              // [[1,256]], and not an object. 256 is one more than a byte tag can hold.
              v["delivered"]["a"] = {{1, 256}};
            },
            "invalid value: integer `256`, expected u8"},
           {"workflow without updatedAt", [](Json& v) { v["workflow"].erase("updatedAt"); },
            "missing field `updatedAt`"},
       }) {
    // Every case starts from a fresh sample, so one change cannot hide or cause the error of the
    // next.
    auto v = Json::parse(parked_text(sample_parked()));
    c.change(v);
    auto r = read_parked_text(v.dump());
    ASSERT_FALSE(r) << c.what;
    EXPECT_THAT(r.error().message, StartsWith(c.message_start)) << c.what;
  }
}

// Leaves `cloud` and `link` unset, so the test can check the short form first and add them
// afterwards.
ApprovalInfo sample_approval() {
  ApprovalInfo a;
  a.id = "ap1";
  a.run_id = "r1";
  a.workflow_id = "w1";
  a.workflow_name = "Pipeline";
  a.node_id = "a";
  a.title = "Send it?";
  a.message = "Check the text";
  a.data = Json{{"to", "x@example.com"}};
  a.requested_at = 10;
  a.expires_at = 20;
  return a;
}

TEST(ApprovalDocument, OptionalCloudAndLink) {
  auto a = sample_approval();
  EXPECT_EQ(
      approval_text(a),
      R"({"id":"ap1","runId":"r1","workflowId":"w1","workflowName":"Pipeline","nodeId":"a","title":"Send it?",)"
      R"("message":"Check the text","data":{"to":"x@example.com"},"requestedAt":10,"expiresAt":20})");
  auto j = Json::parse(approval_text(a));
  // A null "cloud" must read the same as an absent one, which is why the result is compared with
  // the untouched sample.
  j["cloud"] = nullptr;
  auto back = read_approval_text(j.dump());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, a);
  j.erase("requestedAt");
  EXPECT_THAT(read_approval_text(j.dump()).error().message,
              StartsWith("missing field `requestedAt`"));

  CloudPreview c;
  c.provider_label = "Anthropic";
  c.redactions = {"name"};
  c.estimated_input_tokens = 12;
  // The optional is set but holds NaN, which is written as null and so reads back as unset. The
  // record therefore cannot equal the original, and the checks below look at single members. An
  // empty "url" and a false "refiltered" are still written, while empty warnings are left out.
  c.estimated_input_cost_usd = std::nan("");
  a.cloud = c;
  a.link = "https://example.com";
  auto text = approval_text(a);
  EXPECT_THAT(
      text,
      HasSubstr(
          R"("estimatedInputCostUsd":null,"url":"","refiltered":false},"link":"https://example.com"})"));
  auto again = read_approval_text(text);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->cloud->estimated_input_cost_usd, std::nullopt);
  EXPECT_TRUE(again->cloud->warnings.empty());
  c.estimated_input_cost_usd = 0.25;
  c.warnings = {"Long"};
  EXPECT_THAT(
      core::to_json_text(cloud_preview_json(c)),
      HasSubstr(
          R"("estimatedInputCostUsd":0.25,"url":"","refiltered":false,"warnings":["Long"]})"));
  auto cj = Json::parse(core::to_json_text(cloud_preview_json(c)));
  // A missing cost is accepted just like a null one.
  cj.erase("estimatedInputCostUsd");
  auto c2 = read_cloud_preview_text(cj.dump());
  ASSERT_TRUE(c2) << c2.error().message;
  EXPECT_EQ(c2->estimated_input_cost_usd, std::nullopt);
}

// --- Record helpers ---------------------------------------------------------------------------

TEST(StoredRecords, NameDefaultNodeLimitAndLookups) {
  // A name made only of white space counts as empty. Otherwise the ends are trimmed and the space
  // between words stays.
  EXPECT_EQ(pipeline_name_or_default(""), "Untitled pipeline");
  EXPECT_EQ(pipeline_name_or_default(" \t\n"), "Untitled pipeline");
  EXPECT_EQ(pipeline_name_or_default("  Mail digest "), "Mail digest");
  Workflow w;
  // The limit is inclusive: exactly kMaxPipelineNodes nodes pass, and one more fails.
  w.nodes.resize(kMaxPipelineNodes);
  EXPECT_TRUE(within_node_limit(w));
  w.nodes.emplace_back();
  EXPECT_FALSE(within_node_limit(w));

  std::vector<Node> nodes = {testing::make_node("a", "google.action.x")};
  // Id and type must both match the same node; either one alone is not enough.
  EXPECT_TRUE(has_node(nodes, "a", "google.action.x"));
  EXPECT_FALSE(has_node(nodes, "a", "google.action.y"));
  EXPECT_FALSE(has_node(nodes, "b", "google.action.x"));
}

// Only a card trigger whose config is an object with "when" equal to the text "moved" is changed:
// it gets the type of its own and loses "when", which the new type now expresses. Another value, a
// number, a config that is just the text "moved" or another type leaves the node as it was. In the
// second case the expected keys are swapped only because dump() sorts them.
TEST(StoredRecords, TrelloCardMovedUpgrade) {
  struct Case {
    std::string type, config, type_after, config_after;
  };
  for (const auto& c : std::vector<Case>{
           {"trello.trigger.card", R"({"when":"moved","board":"b"})", "trello.trigger.moved",
            R"({"board":"b"})"},
           {"trello.trigger.card", R"({"when":"created","board":"b"})", "trello.trigger.card",
            R"({"board":"b","when":"created"})"},
           {"trello.trigger.card", R"({"when":1})", "trello.trigger.card", R"({"when":1})"},
           {"trello.trigger.card", R"("moved")", "trello.trigger.card", R"("moved")"},
           {"trello.trigger.other", R"({"when":"moved"})", "trello.trigger.other",
            R"({"when":"moved"})"},
       }) {
    Node n = testing::make_node("a", c.type);
    n.config = Json::parse(c.config);
    upgrade_stored_node(n);
    EXPECT_EQ(n.type_id, c.type_after) << c.config;
    EXPECT_EQ(n.config.dump(), c.config_after) << c.config;
  }
}

}  // namespace
}  // namespace talvick::pipelines::store
