/*
 * Pins down the field flow on small pipelines made from a registry of invented types. The helpers
 * build types, nodes and wires from short lists; a test then builds a flow, asks it for a node's
 * set or for the joined inputs, and compares field names in order together with the note. Two
 * tables call the merge rule and the per-kind rule directly, without a pipeline. The loop test
 * counts calls of the rule to show that the memo holds, and the last test fixes the JSON text.
 */
#include "pipelines/registry/field_flow.h"

#include <gtest/gtest.h>

#include "pipelines/store/test_support.h"

namespace talvick::pipelines::registry {
namespace {

using store::NodeKind;
using store::Workflow;
using store::testing::make_node;

// Leaves the other members at their defaults, which the JSON test spells out: empty example, kind
// text, not empty.
OutputField field(std::string_view name) { return OutputField{.name = name, .about = "About"}; }

// Keeps the order, so comparing the result also checks that own fields come before incoming ones.
std::vector<std::string> names_of(const std::vector<OutputField>& fields) {
  std::vector<std::string> names;
  for (const auto& f : fields) names.emplace_back(f.name);
  return names;
}

using Names = std::vector<std::string>;

NodeType typed(std::string_view id, std::string_view name, NodeKind kind,
               std::vector<OutputField> fields) {
  NodeType t = new_node_type(id, name, kind);
  t.output_fields = std::move(fields);
  return t;
}

// t.abc and t.bcd overlap in b and c, which gives shared fields and leftovers on both sides. The
// account, note and group types carry fields on purpose: when their wires vanish it is because of
// their kind, not because they are empty.
Registry test_registry() {
  Registry r;
  r.types = {
      typed("t.mail", "New mail", NodeKind::Trigger, {field("from"), field("subject")}),
      typed("t.timer", "Timer", NodeKind::Trigger, {field("subject"), field("firedAt")}),
      typed("t.abc", "Abc", NodeKind::Action, {field("a"), field("b"), field("c")}),
      typed("t.bcd", "Bcd", NodeKind::Action, {field("b"), field("c"), field("d")}),
      typed("t.ab", "Ab", NodeKind::Action, {field("a"), field("b")}),
      typed("t.none", "Nothing", NodeKind::Action, {}),
      typed("t.account", "Account", NodeKind::Account, {field("email")}),
      typed("core.note", "Note", NodeKind::Note, {field("text")}),
      typed("core.group", "Group", NodeKind::Group, {field("title")}),
  };
  // Built apart because it needs merges_inputs set; without it the step would be treated as a
  // plain Logic step.
  NodeType merge = typed("logic.merge", "Merge", NodeKind::Logic, {});
  merge.merges_inputs = true;
  r.types.push_back(merge);
  return r;
}

// Wires are added in the order given, and that order decides which input comes first in a merge.
// Ids are not checked, so a test can wire from a node that does not exist.
Workflow pipeline(std::vector<std::pair<std::string, std::string>> nodes,
                  std::vector<std::pair<std::string, std::string>> wires) {
  Workflow w;
  for (auto& [id, type] : nodes) w.nodes.push_back(make_node(id, type));
  int n = 0;
  for (auto& [from, to] : wires)
    w.edges.push_back({"e" + std::to_string(++n), from, "out", to, "in"});
  return w;
}

TEST(FieldFlow, TriggerFieldsDoNotDependOnWhatIsWiredBefore) {
  const auto registry = test_registry();
  auto w = pipeline({{"x", "t.abc"}, {"t", "t.mail"}}, {{"x", "t"}});
  auto flow = build_field_flow(registry, w);
  auto set = fields_of(flow, "t");
  ASSERT_TRUE(set);
  EXPECT_EQ(names_of(set->fields), (Names{"from", "subject"}));
  EXPECT_EQ(set->note, std::nullopt);
  // x was not computed at all, which shows the trigger skipped its inputs rather than dropping
  // their fields afterwards.
  EXPECT_FALSE(flow.memo.contains("x"));
}

TEST(FieldFlow, StepWithoutInputGetsTheWhateverNote) {
  const auto registry = test_registry();
  auto w = pipeline({{"s", "t.abc"}}, {});
  auto flow = build_field_flow(registry, w);
  // Asks what reaches s, not what s hands on: t.abc has fields of its own, yet none appear here.
  // An empty input list goes through merge_field_sets, which answers with the note.
  const auto in = fields_in(flow, inputs_of(flow, "s"), "");
  EXPECT_TRUE(in.fields.empty());
  EXPECT_EQ(in.more, std::string(kWhateverBefore));
  EXPECT_TRUE(in.from.empty());
  EXPECT_TRUE(in.only.empty());
}

// {a, b, c} and {b, c, d} share b and c, so a is left for p and d for q. There is no note since
// both sets are known and neither has one.
TEST(FieldFlow, TwoInputsShareWhatBothHandOn) {
  const auto registry = test_registry();
  auto w = pipeline({{"p", "t.abc"}, {"q", "t.bcd"}, {"s", "t.none"}}, {{"p", "s"}, {"q", "s"}});
  auto flow = build_field_flow(registry, w);
  EXPECT_EQ(inputs_of(flow, "s"), (Names{"p", "q"}));
  const auto in = fields_in(flow, inputs_of(flow, "s"), "");
  EXPECT_EQ(names_of(in.fields), (Names{"b", "c"}));
  EXPECT_EQ(in.more, std::nullopt);
  EXPECT_EQ(in.names, (Names{"Abc", "Bcd"}));
  ASSERT_EQ(in.only.size(), 2u);
  EXPECT_EQ(in.only[0].from, "p");
  EXPECT_EQ(in.only[0].name, "Abc");
  EXPECT_EQ(names_of(in.only[0].fields), (Names{"a"}));
  EXPECT_EQ(in.only[1].from, "q");
  EXPECT_EQ(names_of(in.only[1].fields), (Names{"d"}));
}

// Notes have an order of rank: the first note of a known set, then the "whatever" note if an input
// is unknown, then none.
TEST(FieldFlow, MergeWithUnknownSets) {
  const auto ab = FieldSet{{field("a"), field("b")}, std::nullopt};
  const auto noted = FieldSet{{field("a"), field("b")}, "Only the first page"};
  const auto bc = FieldSet{{field("b"), field("c")}, "Second note"};
  struct Case {
    const char* what;
    std::vector<std::optional<FieldSet>> sets;
    Names fields;
    std::optional<std::string> note;
  };
  // In "first note wins" the first set has no note, so the second set's is taken and the third's
  // ignored; b is the only name in all three. In "known set with its own note" the unknown input
  // does not push out the note.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, std::string(kWhateverBefore)},
      {"all unknown", {std::nullopt, std::nullopt}, {}, std::string(kWhateverBefore)},
      {"one known, one unknown", {ab, std::nullopt}, {"a", "b"}, std::string(kWhateverBefore)},
      {"unknown first", {std::nullopt, ab}, {"a", "b"}, std::string(kWhateverBefore)},
      {"known set with its own note", {noted, std::nullopt}, {"a", "b"}, "Only the first page"},
      {"first note wins", {ab, bc, noted}, {"b"}, "Second note"},
      {"all known, no note", {ab, ab}, {"a", "b"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto merged = merge_field_sets(c.sets);
    EXPECT_EQ(names_of(merged.fields), c.fields) << c.what;
    EXPECT_EQ(merged.note, c.note) << c.what;
  }
}

// Five wires reach s and one counts. Three are dropped for the kind of their source, and "missing"
// because no node has that id.
TEST(FieldFlow, NoteGroupAndAccountAddNoInput) {
  const auto registry = test_registry();
  auto w = pipeline(
      {{"n", "core.note"}, {"g", "core.group"}, {"a", "t.account"}, {"p", "t.ab"}, {"s", "t.none"}},
      {{"n", "s"}, {"g", "s"}, {"a", "s"}, {"p", "s"}, {"missing", "s"}});
  auto flow = build_field_flow(registry, w);
  EXPECT_EQ(inputs_of(flow, "s"), (Names{"p"}));
  EXPECT_EQ(fields_of(flow, "a"), std::nullopt);
  EXPECT_EQ(fields_of(flow, "n"), std::nullopt);
  EXPECT_TRUE(inputs_of(flow, "unknown").empty());
  // An unknown id is answered with none and does not throw, though the flow holds no settings for
  // it.
  EXPECT_EQ(fields_of(flow, "unknown"), std::nullopt);
}

// Asking for a computes t, then b, then a. While b is computed, a holds only its placeholder, so b
// has one unknown input and ends up without fields but with the note.
TEST(FieldFlow, LoopEndsWhereItClosesAndBothSetsAreKept) {
  const auto registry = test_registry();
  // The flow keeps pointers to types, so the registry has to be a local that lives as long as the
  // flow.
  Registry r = registry;
  auto w = pipeline({{"a", "logic.merge"}, {"b", "logic.merge"}, {"t", "t.mail"}},
                    {{"t", "a"}, {"a", "b"}, {"b", "a"}});
  int calls = 0;
  // Wraps the default rule to count its runs without changing a result. calls is captured by
  // reference and must outlive the flow.
  auto flow = build_field_flow(r, w,
                               [&](const NodeType& type, const Json& settings,
                                   const std::vector<std::optional<FieldSet>>& inputs) {
                                 ++calls;
                                 return documented_step_fields(type, settings, inputs);
                               });
  auto a = fields_of(flow, "a");
  ASSERT_TRUE(a);
  // b saw a still being computed: an unknown input.
  ASSERT_TRUE(flow.memo.at("b"));
  EXPECT_TRUE(flow.memo.at("b")->fields.empty());
  EXPECT_EQ(flow.memo.at("b")->note, std::string(kWhateverBefore));
  // a merges the trigger's set with b's empty one.
  EXPECT_TRUE(a->fields.empty());
  EXPECT_EQ(a->note, std::string(kWhateverBefore));
  EXPECT_TRUE(flow.memo.at("a"));
  // One run each for t, b and a, although a is reached twice through the loop.
  EXPECT_EQ(calls, 3);
  // Asked again: the stored set, computed no more.
  EXPECT_EQ(fields_of(flow, "a"), a);
  EXPECT_EQ(fields_of(flow, "b"), flow.memo.at("b"));
  EXPECT_EQ(calls, 3);
}

// The merge narrows p and q to b and c before s is asked. s has a single input, so the leftovers a
// and d are not listed and the only name is the merge's own.
TEST(FieldFlow, MergingStepHandsOnWhatItsInputsShare) {
  const auto registry = test_registry();
  auto w = pipeline({{"p", "t.abc"}, {"q", "t.bcd"}, {"m", "logic.merge"}, {"s", "t.none"}},
                    {{"p", "m"}, {"q", "m"}, {"m", "s"}});
  auto flow = build_field_flow(registry, w);
  const auto in = fields_in(flow, inputs_of(flow, "s"), "");
  EXPECT_EQ(names_of(in.fields), (Names{"b", "c"}));
  EXPECT_EQ(in.names, (Names{"Merge"}));
  EXPECT_TRUE(in.only.empty());
}

// Calls the rule with ready-made input sets, so each row tests one branch of it and no wires are
// needed.
TEST(FieldFlow, WhatEachKindHandsOn) {
  const auto from_mail = FieldSet{{field("from"), field("a")}, std::nullopt};
  const auto noted = FieldSet{{field("b")}, "Only the first page"};
  // Takes the type by value, so the change touches a copy and the call can stand inside a table
  // row.
  const auto with = [](NodeType t, auto change) {
    change(t);
    return t;
  };
  struct Case {
    const char* what;
    NodeType type;
    Json settings;
    std::vector<std::optional<FieldSet>> inputs;
    Names fields;
    std::optional<std::string> note;
  };
  // Settings of nullptr become a JSON null, which the rule has to accept. "approval adds its own
  // first" has a in both sets: it keeps its place among the own fields and only from is added. In
  // "merge" the two inputs share no name, so no fields remain, but the second input's note does.
  const std::vector<Case> cases = {
      {"trigger", typed("t.mail", "Mail", NodeKind::Trigger, {field("from")}), nullptr, {}, {"from"},
       std::nullopt},
      {"trigger without fields", typed("t.bare", "Bare", NodeKind::Trigger, {}), nullptr, {}, {},
       std::string(kWhateverBefore)},
      {"trigger with more", with(typed("t.x", "X", NodeKind::Trigger, {}),
                                 [](NodeType& t) { t.more_fields = "And more"; }),
       nullptr, {}, {}, "And more"},
      {"condition sends on its input", typed("logic.if", "If", NodeKind::Logic, {}), nullptr,
       {from_mail}, {"from", "a"}, std::nullopt},
      {"approval adds its own first",
       typed("logic.approval", "Ask", NodeKind::Approval, {field("decidedBy"), field("a")}),
       nullptr, {from_mail}, {"decidedBy", "a", "from"}, std::nullopt},
      {"ai keeps the incoming note", typed("ai.x", "AI", NodeKind::Ai, {field("answer")}), nullptr,
       {noted}, {"answer", "b"}, "Only the first page"},
      {"condition with nothing before", typed("logic.if", "If", NodeKind::Logic, {}), nullptr, {},
       {}, std::string(kWhateverBefore)},
      {"action alone", typed("t.abc", "Abc", NodeKind::Action, {field("a"), field("c")}), nullptr,
       {noted}, {"a", "c"}, std::nullopt},
      {"action without fields", typed("t.none", "None", NodeKind::Action, {}), nullptr,
       {from_mail}, {}, std::string(kWhateverBefore)},
      {"action passing on", with(typed("t.pass", "Pass", NodeKind::Action, {field("played")}),
                                 [](NodeType& t) { t.passes_on = true; }),
       nullptr, {from_mail}, {"played", "from", "a"}, std::nullopt},
      {"action with more", with(typed("t.more", "More", NodeKind::Action, {field("a")}),
                                [](NodeType& t) { t.more_fields = "See the answer"; }),
       nullptr, {from_mail}, {"a"}, "See the answer"},
      {"merge", with(typed("logic.merge", "Merge", NodeKind::Logic, {}),
                     [](NodeType& t) { t.merges_inputs = true; }),
       Json{{"mode", "wait"}}, {from_mail, noted}, {}, "Only the first page"},
      {"merge into a list", with(typed("logic.merge", "Merge", NodeKind::Logic, {field("items")}),
                                 [](NodeType& t) { t.merges_inputs = true; }),
       Json{{"mode", "list"}}, {from_mail}, {"items"}, std::nullopt},
      {"other merging type", with(typed("t.join", "Join", NodeKind::Logic, {field("j")}),
                                  [](NodeType& t) { t.merges_inputs = true; }),
       nullptr, {from_mail}, {"j"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Reached through the inline alias, so the table covers found_fields_schema as well.
    const auto set = documented_step_fields(c.type, c.settings, c.inputs);
    EXPECT_EQ(names_of(set.fields), c.fields) << c.what;
    EXPECT_EQ(set.note, c.note) << c.what;
  }
}

TEST(FieldFlow, JsonLeavesOutMoreAndOnlyWhenEmpty) {
  FieldsIn in;
  in.from = {"p"};
  in.names = {"Abc"};
  in.prefix = "trigger.";
  in.fields = {field("a")};
  // Compares the exact text, so the order of the keys and the lack of spaces are fixed along with
  // the absence of "more" and "only".
  EXPECT_EQ(fields_in_json_text(in),
            R"({"from":["p"],"names":["Abc"],"prefix":"trigger.","fields":[{"name":"a",)"
            R"("about":"About","example":"","kind":"text","mayBeEmpty":false}]})");
  in.more = "Note";
  in.only = {{"q", "Bcd", {field("d")}}};
  // Parsed back this time, since only the two optional members are of interest. The ASSERT below
  // guards the dereferences that follow it.
  const auto json = core::parse_json(fields_in_json_text(in));
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["more"], "Note");
  EXPECT_EQ((*json)["only"][0]["from"], "q");
  EXPECT_EQ((*json)["only"][0]["name"], "Bcd");
  EXPECT_EQ((*json)["only"][0]["fields"][0]["name"], "d");
}

}  // namespace
}  // namespace talvick::pipelines::registry
