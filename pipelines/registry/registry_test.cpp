/*
 * Checks the node catalog from its small pieces up to the finished registry: type defaults, enum
 * names, the category table, the canvas types and lookup by id. Tests of the finished catalog read
 * the shared object from node_registry(), so they see it after the finishing passes, while the
 * build comparison makes its own copies. The position checks look only at the two ends of the type
 * list, so they hold with or without node families in between.
 */
#include "pipelines/registry/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace talvick::pipelines::registry {
namespace {

using core::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The id begins with "slack", yet the category is still "local": it isn't taken from the id, so a
// catalog function has to set it.
TEST(NodeCatalog, NewNodeTypeDefaults) {
  NodeType t = new_node_type("slack.action.post", "Post", NodeKind::Action);
  EXPECT_EQ(t.type_id, "slack.action.post");
  EXPECT_EQ(t.name, "Post");
  EXPECT_EQ(t.kind, NodeKind::Action);
  EXPECT_EQ(t.testable.kind, Testable::Kind::Describes);
  EXPECT_EQ(t.category, "local");
  EXPECT_EQ(t.icon, "dot");
  EXPECT_EQ(t.description, "");
  EXPECT_EQ(t.summary, "");
  EXPECT_FALSE(t.provider);
  EXPECT_EQ(core::to_json_text(t.config_schema), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(core::to_json_text(t.default_config), "{}");
  // The flags are joined with ||, so one that is true fails the whole check without saying which.
  EXPECT_FALSE(t.hidden || t.merges_inputs || t.sends_out || t.private_by_default || t.runs_again ||
               t.stands_alone || t.passes_on || t.needs_own_client);
  EXPECT_FALSE(t.scopes_fn || t.check_fn || t.sample_fn || t.transform_fn || t.how_it_works_fn);
  EXPECT_FALSE(t.check_schedule || t.link_field || t.poll_cost || t.cost || t.links_from ||
               t.email_version || t.more_fields);
  EXPECT_THAT(t.inputs, IsEmpty());
  EXPECT_THAT(t.suggest_next, IsEmpty());
}

// Trigger, Ai and Note start as Live; Approval, like Action in the test above, starts as
// Describes.
TEST(NodeCatalog, TestableFollowsTheKind) {
  EXPECT_EQ(new_node_type("a.trigger.b", "B", NodeKind::Trigger).testable.kind,
            Testable::Kind::Live);
  EXPECT_EQ(new_node_type("a.approval.b", "B", NodeKind::Approval).testable.kind,
            Testable::Kind::Describes);
  EXPECT_EQ(new_node_type("a.ai.b", "B", NodeKind::Ai).testable.kind, Testable::Kind::Live);
  EXPECT_EQ(new_node_type("core.note", "N", NodeKind::Note).testable.kind, Testable::Kind::Live);
}

TEST(NodeCatalog, EnumNames) {
  EXPECT_EQ(data_kind_name(DataKind::Any), "any");
  EXPECT_EQ(data_kind_name(DataKind::CalendarEvent), "calendarEvent");
  EXPECT_EQ(data_kind_name(DataKind::Deployment), "deployment");
  EXPECT_EQ(field_kind_name(FieldKind::LongText), "longText");
  EXPECT_EQ(field_kind_name(FieldKind::Object), "object");
  EXPECT_EQ(restricted_mark_name(RestrictedMark::OthersMessages), "othersMessages");
  EXPECT_EQ(restricted_mark_name(RestrictedMark::ServerLogs), "serverLogs");
}

TEST(NodeRegistry, CategoryTableHas24RowsAndTheFinishedOne23WithoutJira) {
  auto table = category_table();
  ASSERT_EQ(table.size(), 24u);
  // Rows count from zero, so "jira" is the fifteenth. "x" sits at 18 here and moves up to 17 in
  // the finished table.
  EXPECT_EQ(table[14].id, "jira");
  EXPECT_EQ(table[18].label, "X (Twitter)");
  const Registry& r = node_registry();
  ASSERT_EQ(r.categories.size(), 23u);
  std::vector<NodeCategory> expected = table;
  // Dropping row 14 from a copy and comparing the lists shows that the passes remove that row
  // alone and keep the order of the other 23.
  expected.erase(expected.begin() + 14);
  EXPECT_EQ(r.categories, expected);
  for (const NodeCategory& c : r.categories) {
    EXPECT_FALSE(c.coming);
    EXPECT_FALSE(c.note);
  }
}

TEST(NodeRegistry, EmptyNodeFirstNoteAndGroupLast) {
  const Registry& r = node_registry();
  // The empty node, note and group make three even with no families set. Stopping here also keeps
  // front() and size() - 2 inside the list.
  ASSERT_GE(r.types.size(), 3u);
  const NodeType& empty = r.types.front();
  EXPECT_EQ(empty.type_id, "core.empty");
  EXPECT_EQ(empty.name, "New node");
  EXPECT_EQ(empty.description, "Pick what this node does.");
  EXPECT_EQ(empty.kind, NodeKind::Empty);
  EXPECT_EQ(empty.category, "canvas");
  EXPECT_EQ(empty.icon, "plus");
  EXPECT_TRUE(empty.hidden);
  EXPECT_EQ(r.types[r.types.size() - 2].type_id, "core.note");
  EXPECT_EQ(r.types.back().type_id, "core.group");
}

TEST(NodeRegistry, NoTwoTypesShareAnId) {
  std::set<std::string_view> ids;
  // insert() reports false in `second` for an id already present. A duplicate matters because
  // find_type returns the first match and would never reach the later type.
  for (const NodeType& t : node_registry().types)
    EXPECT_TRUE(ids.insert(t.type_id).second) << t.type_id;
}

TEST(NodeRegistry, NoteEntry) {
  const NodeType* note = find_type(node_registry(), "core.note");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->name, "Note");
  EXPECT_EQ(note->kind, NodeKind::Note);
  EXPECT_EQ(note->description, "A sticky note on the canvas. Doesn't run.");
  EXPECT_EQ(note->icon, "note");
  EXPECT_FALSE(note->hidden);
  EXPECT_THAT(note->keywords, ElementsAre("comment", "sticky", "text"));
  EXPECT_EQ(note->testable.kind, Testable::Kind::Live);
  // FormOrder::Omitted leaves the key out altogether instead of writing an empty list.
  EXPECT_FALSE(note->config_schema.contains("order"));
  EXPECT_EQ(note->config_schema["properties"]["text"],
            Json::parse(R"({"type":"string","title":"Text","description":"Shown on the canvas )"
                        R"(only. It never runs or goes into run history.","maxLength":4000,)"
                        R"("format":"textarea"})"));
  EXPECT_EQ(core::to_json_text(note->default_config), R"({"text":""})");
}

TEST(NodeRegistry, GroupEntry) {
  const NodeType* group = find_type(node_registry(), "core.group");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->kind, NodeKind::Group);
  EXPECT_TRUE(group->hidden);
  EXPECT_THAT(group->keywords, IsEmpty());
  EXPECT_FALSE(group->config_schema.contains("order"));
  // Fractional defaults against whole limits.
  EXPECT_EQ(core::to_json_text(group->default_config),
            R"({"height":240.0,"title":"Group","width":400.0})");
  // Compared as text because 400 and 400.0 are equal as JSON numbers; the printed form alone shows
  // that the limits stay whole.
  EXPECT_EQ(core::to_json_text(group->config_schema["properties"]["width"]),
            R"({"format":"hidden","maximum":6000,"minimum":120,"title":"Width","type":"number"})");
  EXPECT_EQ(core::to_json_text(group->config_schema["properties"]["height"]),
            R"({"format":"hidden","maximum":6000,"minimum":80,"title":"Height","type":"number"})");
}

// Uses a hand-made registry, since the real catalog is expected to hold no duplicate id.
TEST(NodeRegistry, LookupFindsTheFirstTypeWithTheId) {
  Registry r;
  NodeType a = new_node_type("x.y", "First", NodeKind::Logic);
  NodeType b = new_node_type("x.y", "Second", NodeKind::Logic);
  r.types = {a, b};
  ASSERT_NE(find_type(r, "x.y"), nullptr);
  EXPECT_EQ(find_type(r, "x.y")->name, "First");
  EXPECT_EQ(find_type(r, "x.z"), nullptr);
}

TEST(NodeRegistry, ThreadsAskingAtOnceShareOneRegistry) {
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<const Registry*> seen(8);
  std::vector<std::thread> threads;
  // `i` is captured by value because the loop changes it while the threads run.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &node_registry(); });
  for (auto& t : threads) t.join();
  for (const Registry* r : seen) EXPECT_EQ(r, &node_registry());
}

TEST(NodeRegistry, EveryBuildIsTheSame) {
  // Calls the builder directly; node_registry() would return one object twice and compare it with
  // itself.
  Registry a = build_node_registry();
  Registry b = build_node_registry();
  // Sizes must match first, because the loop indexes `b` with the range of `a`.
  ASSERT_EQ(a.types.size(), b.types.size());
  for (std::size_t i = 0; i < a.types.size(); ++i) {
    EXPECT_EQ(a.types[i].type_id, b.types[i].type_id);
    EXPECT_EQ(a.types[i].config_schema, b.types[i].config_schema);
  }
}

}  // namespace
}  // namespace talvick::pipelines::registry
