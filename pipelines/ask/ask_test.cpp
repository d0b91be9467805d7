/*
 * Checks ask_step_explanations and fields_not_handed_on on workflows built by hand, without a
 * store or a running engine. catalog() supplies one trigger type and one action type, node() makes
 * the nodes, and the edges tie them together by id. Several expectations compare whole sentences,
 * so rewording a text in ask.cpp means changing it here too.
 */
#include "pipelines/ask/ask.h"

#include <gtest/gtest.h>

#include "pipelines/store/test_support.h"

namespace talvick::pipelines::ask {
namespace {

using registry::DataKind;
using registry::FieldKind;
using store::NodeKind;

// The two types are shaped to reach different branches: the trigger has a schedule and a quota
// cost, the action has prices, a code setting, a bare "field", a "sendTo" and a field of its own.
registry::Registry catalog() {
  registry::Registry r;
  auto watch = registry::new_node_type("local.folder.watch", "New file in a folder", NodeKind::Trigger);
  watch.outputs = {{"out", "File", DataKind::File}};
  watch.output_fields = {{"subject", "", "", FieldKind::Text}, {"from", "", "", FieldKind::Text}};
  watch.config_schema = {{"type", "object"}, {"properties", {{"folder", {{"type", "string"}, {"title", "Folder"}}}}}};
  watch.check_schedule = registry::CheckSchedule{
      [](const Json& s) -> std::optional<std::uint64_t> {
        // Minutes become milliseconds, so 5 gives 300000. A missing or fractional value gives no
        // interval.
        if (s.contains("minutes") && s["minutes"].is_number_integer()) return s["minutes"].get<std::uint64_t>() * 60'000;
        return std::nullopt;
      },
      true, true};
  // One per check, so the expected text has "request" without its s.
  watch.poll_cost = registry::PollCost{"Drive", "requests", 1};
  auto write = registry::new_node_type("local.file.write", "Write a file", NodeKind::Action);
  write.inputs = {{"in", "Any", DataKind::Any}};
  write.outputs = {{"out", "Any", DataKind::Any}};
  write.cost = registry::Cost{{{"a", "1"}, {"b", "2"}}, "X", "note"};
  write.config_schema = {{"type", "object"},
                         {"properties", {{"folder", {{"type", "string"}}},
                                         {"code", {{"type", "string"}, {"format", "code"}}},
                                         {"field", {{"type", "string"}}},
                                         {"sendTo", {{"type", "string"}}}}}};
  write.own_fields = {{"own", "", "", FieldKind::Text}};
  r.types = {watch, write};
  return r;
}

store::Node node(std::string id, std::string type, NodeKind kind, Json config) {
  store::Node n = store::testing::make_node(std::move(id), std::move(type), kind);
  n.config = std::move(config);
  return n;
}

TEST(AskDescriptionTest, ChecksCostsLoopsAndFields) {
  const auto r = catalog();
  store::Workflow w;
  w.name = "Files";
  // Node a writes to the folder that t watches and b to another one. Its text setting hides the
  // placeholders in an array inside an object, and u has a type the catalog lacks.
  w.nodes = {node("t", "local.folder.watch", NodeKind::Trigger, {{"folder", "~/In"}, {"minutes", 5}}),
             node("a", "local.file.write", NodeKind::Action,
                  {{"folder", "~/In"},
                   {"code", "{{x}}"},
                   {"field", "amount"},
                   {"text", {{"deep", {"Re: {{ subject }} by {{sender}} {{items[0].x}} {{recipient.email}} {{own}} {{trigger.nope}} {{b}}"}}}},
                   {"list", Json::array({1, 2, 3})}}),
             node("b", "local.file.write", NodeKind::Action, {{"folder", "~/Other"}}),
             node("u", "unknown.type", NodeKind::Action, {{"k", "v"}})};
  w.edges = {{"e1", "t", "out", "a", "in"}, {"e2", "a", "out", "b", "in"}, {"e3", "t", "out", "b", "in"}};
  const Json d = ask_step_explanations(r, w, std::nullopt, {}, false);
  const Json& trigger = d["steps"][0];
  EXPECT_EQ(trigger["checks"],
            "checks the service every 5 min, and as soon as the service tells Talvick something happened; its "
            "first check after it's switched on or its settings change only notes where things are and reports "
            "nothing; what happened before it is never reported, only what happens after it starts the pipeline");
  EXPECT_EQ(trigger["costs"], "free, but each check uses 1 request of Drive's quota");
  EXPECT_EQ(trigger["writesWhereItWatches"], Json::array({"Write a file"}));
  // "folder" appears under its schema title, while "minutes" isn't in the schema and keeps its
  // key.
  EXPECT_EQ(trigger["settings"], (Json{{"Folder", "~/In"}, {"minutes", 5}}));
  const Json& action = d["steps"][1];
  EXPECT_EQ(action["costs"], "billed by X (a: 1; b: 2). note");
  // The bare "amount" is reported with braces added. "subject" comes from the trigger, "own" from
  // the step itself, "recipient.email" is allowed by "sendTo", and {{x}} sits in a code setting,
  // so none of these is listed.
  EXPECT_EQ(action["fieldsNotHandedOn"], Json::array({"{{amount}}", "{{b}}", "{{sender}}", "{{trigger.nope}}"}));
  EXPECT_EQ(action["settings"]["list"], "3 items");
  EXPECT_FALSE(action["settings"].contains("code"));
  EXPECT_EQ(action["then"], Json::array({"Write a file"}));
  // An unknown type still gets its id, kind, settings and connections, but nothing that needs a
  // type to work out.
  EXPECT_EQ(d["steps"][3], (Json{{"kind", "action"}, {"settings", {{"k", "v"}}}, {"step", "unknown.type"}, {"then", Json::array()}}));
  EXPECT_EQ(d["switch"], "off");
  EXPECT_TRUE(d["lastRun"].is_null());
  // A trigger step reports nothing.
  auto index = registry::build_field_flow(r, w);
  EXPECT_TRUE(fields_not_handed_on(index, w.edges, "t").empty());
}

// The fields come from every trigger above the step, not only the nearest one.
TEST(AskDescriptionTest, FieldsOfEveryTriggerAboveTheStep) {
  // The second trigger hands on "size", which the first doesn't have, so each trigger has a field
  // that only it can account for.
  auto r = catalog();
  auto other = registry::new_node_type("local.other.trigger", "Other trigger", NodeKind::Trigger);
  other.outputs = {{"out", "Any", DataKind::Any}};
  other.output_fields = {{"size", "", "", FieldKind::Text}};
  r.types.push_back(other);
  store::Workflow w;
  // Both triggers feed mid, and a sits one step further down, so neither trigger is directly
  // connected to the step under test.
  w.nodes = {node("t1", "local.folder.watch", NodeKind::Trigger, Json::object()),
             node("t2", "local.other.trigger", NodeKind::Trigger, Json::object()),
             node("mid", "local.file.write", NodeKind::Action, Json::object()),
             node("a", "local.file.write", NodeKind::Action,
                  {{"folder", "{{trigger.size}} {{trigger.subject}} {{trigger.none}}"}})};
  w.edges = {{"e1", "t1", "out", "mid", "in"}, {"e2", "t2", "out", "mid", "in"},
             {"e3", "mid", "out", "a", "in"}};
  auto index = registry::build_field_flow(r, w);
  const auto missing = fields_not_handed_on(index, w.edges, "a");
  // A count of one shows that "size" and "subject" were both found, each through a different
  // trigger.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].name, "trigger.none");
}

}  // namespace
}  // namespace talvick::pipelines::ask
