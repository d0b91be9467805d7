/*
 * Checks the three field groups through step_fields_in alone, so completion, field flow and JSON
 * output are tested together. Each test takes the node types of test_registry, wires a small
 * pipeline by type id and reads the groups from the JSON answer. The tests go through triggers,
 * unwired and merging steps, two triggers above one step, a step whose output can't be listed, an
 * If and the failures.
 */
#include "pipelines/engine/fields_in.h"

#include <gtest/gtest.h>

#include "pipelines/registry/field_flow.h"
#include "pipelines/store/test_support.h"

namespace talvick::pipelines::engine {
namespace {

using core::Json;
using store::NodeKind;
using store::Workflow;
using store::testing::make_node;

registry::OutputField field(std::string_view name) {
  return registry::OutputField{.name = name, .about = "About"};
}

registry::NodeType typed(std::string_view id, std::string_view name, NodeKind kind,
                         std::vector<registry::OutputField> fields) {
  auto t = registry::new_node_type(id, name, kind);
  t.output_fields = std::move(fields);
  return t;
}

// New mail and Timer have only subject in common. That overlap is what lets a test tell the fields
// two triggers share from those that just one of them has.
registry::Registry test_registry() {
  registry::Registry r;
  r.types = {
      typed("t.mail", "New mail", NodeKind::Trigger, {field("from"), field("subject")}),
      typed("t.timer", "Timer", NodeKind::Trigger, {field("subject"), field("firedAt")}),
      typed("t.bare", "Bare trigger", NodeKind::Trigger, {}),
      typed("t.abc", "Abc", NodeKind::Action, {field("a"), field("b"), field("c")}),
      typed("t.passes", "Passes on", NodeKind::Logic, {}),
      typed("t.plain", "Plain", NodeKind::Action, {}),
  };
  // These indexes count into the list above: 4 is t.passes and 0 is t.mail. A type put in before
  // them would shift both, so further types are appended at the end.
  r.types[4].passes_on = true;
  r.types[0].own_fields = {field("receivedAt")};
  // passes_on isn't set here, yet BelowAnIfTheFieldsItSendsOn expects the If to hand on the
  // trigger's fields. The id logic.if therefore matters and can't be swapped for another.
  r.types.push_back(typed("logic.if", "If / Filter", NodeKind::Logic, {}));
  auto counted = typed("t.count", "Count", NodeKind::Action, {field("count")});
  counted.own_fields = {field("index")};
  r.types.push_back(counted);
  auto merge = typed("t.merge", "Merge", NodeKind::Logic, {});
  merge.merges_inputs = true;
  r.types.push_back(merge);
  return r;
}

// Nodes are pairs of id and type id, wires are pairs of source and target id. Node ids are chosen
// by the test, while edges are numbered e1, e2 and so on in the order given.
Workflow pipeline(std::vector<std::pair<std::string, std::string>> nodes,
                  std::vector<std::pair<std::string, std::string>> wires) {
  Workflow w;
  // The kinds are wrong on purpose: the completion takes them from the types.
  for (auto& [id, type] : nodes) w.nodes.push_back(make_node(id, type, NodeKind::Empty));
  int n = 0;
  for (auto& [from, to] : wires)
    w.edges.push_back({"e" + std::to_string(++n), from, "out", to, "in"});
  return w;
}

Json names(const Json& group) {
  Json out = Json::array();
  for (const auto& f : group["fields"]) out.push_back(f["name"]);
  return out;
}

TEST(StepFieldsIn, TriggerHasOnlyItsOwnFields) {
  const auto registry = test_registry();
  // The wire runs from one trigger into another. Without the early return for triggers, t would
  // get u's fields in both before and trigger.
  auto w = pipeline({{"t", "t.mail"}, {"u", "t.timer"}}, {{"u", "t"}});
  auto answer = step_fields_in(registry, w, "t");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_TRUE((*answer)["before"].is_null());
  EXPECT_TRUE((*answer)["trigger"].is_null());
  EXPECT_EQ((*answer)["own"]["from"], Json::array({"t"}));
  EXPECT_EQ((*answer)["own"]["names"], Json::array({"this step"}));
  EXPECT_EQ((*answer)["own"]["prefix"], "");
  // Its own fields, not the fields it hands on.
  EXPECT_EQ(names((*answer)["own"]), Json::array({"receivedAt"}));
  EXPECT_FALSE((*answer)["own"].contains("more"));
  EXPECT_FALSE((*answer)["own"].contains("only"));

  // With no fields of its own, a trigger has no own group at all: the answer is null, not a group
  // with an empty list.
  auto bare = step_fields_in(registry, pipeline({{"b", "t.bare"}}, {}), "b");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (Json{{"before", nullptr}, {"trigger", nullptr}, {"own", nullptr}}));
}

TEST(StepFieldsIn, StepWithoutIncomingWireHasNoGroups) {
  const auto registry = test_registry();
  auto answer = step_fields_in(registry, pipeline({{"s", "t.plain"}}, {}), "s");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Json{{"before", nullptr}, {"trigger", nullptr}, {"own", nullptr}}));
}

TEST(StepFieldsIn, MergingStepHasNoBeforeButStillTheTriggers) {
  const auto registry = test_registry();
  // The trigger reaches m by two paths, through a and through b, but is listed once.
  auto w = pipeline({{"t", "t.mail"}, {"a", "t.abc"}, {"b", "t.abc"}, {"m", "t.merge"}},
                    {{"t", "a"}, {"t", "b"}, {"a", "m"}, {"b", "m"}});
  auto answer = step_fields_in(registry, w, "m");
  ASSERT_TRUE(answer);
  EXPECT_TRUE((*answer)["before"].is_null());
  EXPECT_EQ((*answer)["trigger"]["from"], Json::array({"t"}));
  EXPECT_EQ((*answer)["trigger"]["prefix"], "trigger.");
}

TEST(StepFieldsIn, StepBelowTwoTriggers) {
  const auto registry = test_registry();
  // The nodes are listed with z before m, while the answer is expected in id order, m before z. A
  // result in listing order would fail here.
  auto w = pipeline({{"z", "t.mail"}, {"m", "t.timer"}, {"p", "t.passes"}, {"s", "t.plain"}},
                    {{"z", "p"}, {"m", "p"}, {"p", "s"}});
  auto answer = step_fields_in(registry, w, "s");
  ASSERT_TRUE(answer);
  const Json& trigger = (*answer)["trigger"];
  EXPECT_EQ(trigger["from"], Json::array({"m", "z"}));
  EXPECT_EQ(trigger["names"], Json::array({"Timer", "New mail"}));
  // New mail has from and subject, Timer has subject and firedAt. Only subject is in both, so it
  // is the common list, and the remaining field of each trigger goes under only.
  EXPECT_EQ(names(trigger), Json::array({"subject"}));
  ASSERT_EQ(trigger["only"].size(), 2u);
  EXPECT_EQ(trigger["only"][0]["from"], "m");
  EXPECT_EQ(names(trigger["only"][0]), Json::array({"firedAt"}));
  EXPECT_EQ(trigger["only"][1]["from"], "z");
  EXPECT_EQ(names(trigger["only"][1]), Json::array({"from"}));
  // The step that passes both on hands on what both share.
  EXPECT_EQ((*answer)["before"]["from"], Json::array({"p"}));
  EXPECT_EQ(names((*answer)["before"]), Json::array({"subject"}));
}

TEST(StepFieldsIn, BelowOneKnownStepAllItsFieldsWithoutMoreOrOnly) {
  const auto registry = test_registry();
  auto w = pipeline({{"a", "t.abc"}, {"s", "t.plain"}}, {{"a", "s"}});
  auto answer = step_fields_in(registry, w, "s");
  ASSERT_TRUE(answer);
  const Json& before = (*answer)["before"];
  EXPECT_EQ(before["from"], Json::array({"a"}));
  EXPECT_EQ(before["names"], Json::array({"Abc"}));
  EXPECT_EQ(names(before), Json::array({"a", "b", "c"}));
  EXPECT_FALSE(before.contains("more"));
  EXPECT_FALSE(before.contains("only"));
  EXPECT_TRUE((*answer)["trigger"].is_null());
}

TEST(StepFieldsIn, PredecessorThatCannotBeListed) {
  const auto registry = test_registry();
  // A step passing on what reaches it, with nothing before it: its output cannot be listed.
  auto w = pipeline({{"p", "t.passes"}, {"s", "t.plain"}}, {{"p", "s"}});
  auto answer = step_fields_in(registry, w, "s");
  ASSERT_TRUE(answer);
  // The group is there with an empty list and a note in more; a null group would mean that nothing
  // is wired in.
  EXPECT_EQ((*answer)["before"]["fields"], Json::array());
  EXPECT_EQ((*answer)["before"]["more"], "Whatever the step before hands on");
}

TEST(StepFieldsIn, BelowAnIfTheFieldsItSendsOn) {
  const auto registry = test_registry();
  auto w = pipeline({{"t", "t.mail"}, {"i", "logic.if"}, {"c", "t.count"}, {"s", "t.plain"}},
                    {{"t", "i"}, {"i", "c"}, {"c", "s"}});
  // One pipeline, t to i to c to s, is asked about from three of its steps, so each row shows how
  // the fields change one step further down.
  struct Case {
    const char* node;
    Json before_names;
    Json before_fields;
    Json own_fields;  // null: no own group
  };
  const std::vector<Case> cases = {
      {"i", Json::array({"New mail"}), Json::array({"from", "subject"}), nullptr},
      {"c", Json::array({"If / Filter"}), Json::array({"from", "subject"}),
       Json::array({"index"})},
      // A step that doesn't pass its input on hands on its documented fields alone.
      {"s", Json::array({"Count"}), Json::array({"count"}), nullptr},
  };
  for (const auto& c : cases) {
    auto answer = step_fields_in(registry, w, c.node);
    ASSERT_TRUE(answer) << c.node;
    const Json& before = (*answer)["before"];
    EXPECT_EQ(before["names"], c.before_names) << c.node;
    EXPECT_EQ(names(before), c.before_fields) << c.node;
    EXPECT_FALSE(before.contains("more")) << c.node;
    if (c.own_fields.is_null()) {
      EXPECT_TRUE((*answer)["own"].is_null()) << c.node;
    } else {
      EXPECT_EQ(names((*answer)["own"]), c.own_fields) << c.node;
    }
    // The trigger stays in reach for all three steps, even for s, where Count no longer hands on
    // the mail's fields.
    EXPECT_EQ((*answer)["trigger"]["from"], Json::array({"t"})) << c.node;
  }
}

TEST(StepFieldsIn, Failures) {
  const auto registry = test_registry();
  struct Case {
    const char* what;
    Workflow workflow;
    std::string node;
    std::string message;
  };
  Workflow big;
  // Counting from 0 to 500 inclusive makes 501 nodes, one above the limit.
  for (int i = 0; i <= 500; ++i) big.nodes.push_back(make_node("n" + std::to_string(i), "t.plain"));
  // The unknown type sits on x while the question is about s, whose type is known: one bad node
  // fails the answer for the whole pipeline.
  const std::vector<Case> cases = {
      {"missing node", pipeline({{"s", "t.plain"}}, {}), "gone",
       "That step is no longer in the pipeline."},
      {"501 nodes", big, "n0", "A pipeline can have at most 500 nodes."},
      {"unknown type", pipeline({{"s", "t.plain"}, {"x", "t.what"}}, {}), "s",
       "Unknown node type t.what."},
  };
  for (const auto& c : cases) {
    auto answer = step_fields_in(registry, c.workflow, c.node);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error().message, c.message) << c.what;
  }
}

}  // namespace
}  // namespace talvick::pipelines::engine
