/*
 * Checks the three trigger entries that machine_catalog() returns, from their ids and order to the
 * settings their forms accept. Each test builds its own list and picks entries by position: 0 is
 * the machine-use trigger, 1 the app-opened one and 2 the new-connection one. Settings pass
 * through two gates, registry::validate_settings against the entry's config_schema and then the
 * entry's check_fn where it has one. An empty result from either gate means the settings are
 * accepted.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pipelines/nodes/local/local.h"
#include "pipelines/registry/validate.h"

namespace talvick::pipelines::nodes::local {
namespace {

// Copies the names into owned strings, so the set stays usable whatever happens to the entry it
// was built from.
std::set<std::string> field_names(const NodeType& t) {
  std::set<std::string> out;
  for (const auto& f : t.output_fields) out.insert(std::string(f.name));
  return out;
}

TEST(MachineCatalog, ThreeTriggersInOrder) {
  auto types = machine_catalog();
  const char* ids[] = {"local.machine.use", "local.app.opened", "local.connections.new"};
  // Has to stop the test on a mismatch, because the loop and the lines after it index entries 0 to
  // 2 directly.
  ASSERT_EQ(types.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const NodeType& t = types[i];
    EXPECT_EQ(t.type_id, ids[i]);
    EXPECT_EQ(t.category, "local");
    EXPECT_EQ(t.kind, registry::NodeKind::Trigger);
    EXPECT_EQ(t.testable.kind, registry::Testable::Kind::Live) << ids[i];
    // Stops here when there is no schedule, since the next line dereferences it.
    ASSERT_TRUE(t.check_schedule) << ids[i];
    EXPECT_TRUE(t.check_schedule->interval) << ids[i];
    EXPECT_TRUE(t.run_fn) << ids[i];
    ASSERT_EQ(t.outputs.size(), 1u);
    EXPECT_EQ(t.outputs[0].id, "out");
    EXPECT_TRUE(t.inputs.empty());
    const Json& schema = t.config_schema;
    // A key that is ordered or required must also be defined under "properties".
    for (const char* list : {"order", "required"})
      for (const Json& key : schema[list])
        EXPECT_TRUE(schema["properties"].contains(key.get<std::string>())) << ids[i] << key;
    // "when" has to stay the last output field, so a new field belongs before it.
    EXPECT_EQ(t.output_fields.back().name, "when");
    EXPECT_TRUE(t.output_fields.back().derived) << ids[i];
  }
  // JSON arrays compare element by element, so this fixes the order of the settings as well as
  // their names.
  EXPECT_EQ(types[0].config_schema["order"],
            Json::parse(R"(["metric","app","direction","amount","minutes"])"));
  EXPECT_EQ(types[0].default_config,
            Json::parse(R"({"metric":"cpu","app":"","direction":"over","amount":80,"minutes":5})"));
  EXPECT_EQ(types[1].default_config, Json::parse(R"({"app":"","when":"opened"})"));
  EXPECT_EQ(types[2].default_config, Json::parse(R"({"app":"","what":"either"})"));
  ASSERT_EQ(types[2].restricted.size(), 1u);
  EXPECT_EQ(types[2].restricted[0].mark, registry::RestrictedMark::Connections);
  EXPECT_FALSE(types[2].restricted[0].unless_setting);
  EXPECT_FALSE(types[2].restricted[0].unless_output);
  EXPECT_TRUE(types[0].restricted.empty());
}

TEST(MachineCatalog, TheMachineDraftsSettingsAndFieldsFit) {
  auto types = machine_catalog();
  // The settings the machine trigger drafts fill, and the fields their notification texts name.
  const std::pair<std::size_t, const char*> drafts[] = {
      {0, R"({"metric":"cpu","app":"Slack","direction":"over","amount":50.0,"minutes":5})"},
      {0, R"({"metric":"cpu","app":"","direction":"over","amount":80,"minutes":5})"},
      {0, R"({"metric":"memory_free","app":"","direction":"under","amount":1.5,"minutes":2})"},
      {0, R"({"metric":"disk","app":"","direction":"over","amount":100,"minutes":5})"},
      {0, R"({"metric":"network","app":"","direction":"over","amount":10,"minutes":240})"},
      {1, R"({"app":"Zoom","when":"opened"})"},
      {1, R"({"app":"Zoom","when":"quit"})"},
      {2, R"({"app":"Zoom","what":"country"})"},
      {2, R"({"app":"Zoom","what":"owner"})"},
      {2, R"({"app":"Zoom","what":"either"})"},
  };
  // The first part of each pair is an index into types; the settings stay as text so that a
  // failure can print them.
  for (const auto& [i, settings] : drafts) {
    const Json config = Json::parse(settings);
    EXPECT_TRUE(registry::validate_settings(types[i].config_schema, config).empty()) << settings;
    // Entry 0 has no check_fn, so its drafts go through the schema alone.
    if (types[i].check_fn) {
      EXPECT_TRUE(types[i].check_fn(config).empty()) << settings;
    }
  }
  for (const char* name : {"value", "unit", "minutes", "top"})
    EXPECT_TRUE(field_names(types[0]).contains(name)) << name;
  for (const char* name : {"app", "when"})
    EXPECT_TRUE(field_names(types[1]).contains(name)) << name;
  for (const char* name : {"owner", "countryName", "new"})
    EXPECT_TRUE(field_names(types[2]).contains(name)) << name;

  EXPECT_FALSE(registry::validate_settings(
                   types[0].config_schema,
                   Json::parse(R"({"metric":"gpu","direction":"over","amount":5,"minutes":5})"))
                   .empty());
  // The limit on minutes is inclusive: 240 is accepted in the drafts above and 241 is refused
  // here.
  EXPECT_FALSE(registry::validate_settings(
                   types[0].config_schema,
                   Json::parse(R"({"metric":"cpu","direction":"over","amount":5,"minutes":241})"))
                   .empty());
}

TEST(MachineCatalog, AppTriggersNeedAnApp) {
  auto types = machine_catalog();
  EXPECT_FALSE(types[0].check_fn);
  for (std::size_t i : {1u, 2u}) {
    const auto& check = types[i].check_fn;
    ASSERT_TRUE(check);
    const std::vector<std::string> problem = {"Name the app to watch."};
    EXPECT_EQ(check(Json::object()), problem);
    // A space, a no-break space and a tab together count as blank, so trimming has to cover more
    // than ASCII spaces.
    EXPECT_EQ(check(Json{{"app", " \u00a0\t"}}), problem);
    EXPECT_EQ(check(Json{{"app", 5}}), problem);
    // Null settings get the same answer as an empty object.
    EXPECT_EQ(check(Json()), problem);
    EXPECT_TRUE(check(Json{{"app", " zoom "}}).empty());
  }
}

}  // namespace
}  // namespace talvick::pipelines::nodes::local
