/*
 * Builds small schemas with the builders and checks them as parsed values, or as exact JSON text
 * where the order of members matters. The schema tests start either from SchemaParts, which
 * set_settings turns into a node type's schema and defaults, or from hand-made objects that the
 * shared-setting functions extend in place. The lookup tests lean on near misses to pin exact
 * matching. The interning tests use a store shared by the whole process, so they compare addresses
 * and count differences instead of totals.
 */
#include "pipelines/registry/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace talvick::pipelines::registry {
namespace {

using core::Json;

// The keys are added in reverse alphabetical order so that the two orders can be told apart:
// "order" must read zeta, alpha while "properties" and the defaults read alpha, zeta.
TEST(SchemaBuilders, AddSettingKeepsFormOrderWhileMembersSort) {
  SchemaParts parts;
  add_setting(parts, "zeta", {{"type", "string"}}, "");
  add_setting(parts, "alpha", {{"type", "boolean"}}, true);
  NodeType t = new_node_type("x.action.y", "Y", NodeKind::Action);
  set_settings(t, parts);
  EXPECT_EQ(core::to_json_text(t.config_schema),
            R"({"order":["zeta","alpha"],"properties":{"alpha":{"type":"boolean"},)"
            R"("zeta":{"type":"string"}},"type":"object"})");
  EXPECT_EQ(core::to_json_text(t.default_config), R"({"alpha":true,"zeta":""})");
}

// Type and default both change on the second call, from the text "1" to the number 2, so a value
// left over from the first would show.
TEST(SchemaBuilders, AddSettingTwiceReplacesValuesButListsTheKeyTwice) {
  SchemaParts parts;
  add_setting(parts, "a", {{"type", "string"}}, "1");
  add_setting(parts, "a", {{"type", "integer"}}, 2);
  EXPECT_EQ(parts.properties, Json::parse(R"({"a":{"type":"integer"}})"));
  EXPECT_EQ(parts.defaults, Json::parse(R"({"a":2})"));
  EXPECT_THAT(parts.order, ::testing::ElementsAre("a", "a"));
}

TEST(SchemaBuilders, SettingsWithoutOrder) {
  SchemaParts parts;
  add_setting(parts, "text", {{"type", "string"}}, "");
  NodeType t = new_node_type("core.note", "Note", NodeKind::Note);
  set_settings(t, parts, FormOrder::Omitted);
  EXPECT_FALSE(t.config_schema.contains("order"));
}

TEST(SchemaBuilders, RetriesWithoutOrderCreatesNone) {
  Json schema = {{"type", "object"}, {"properties", Json::object()}};
  Json defaults = Json::object();
  add_retries_setting(schema, defaults, 2);
  EXPECT_EQ(core::to_json_text(schema),
            R"({"properties":{"retries":{"maximum":5,"minimum":0,"title":"Retries on failure",)"
            R"("type":"integer"}},"type":"object"})");
  EXPECT_EQ(core::to_json_text(defaults), R"({"retries":2})");
}

TEST(SchemaBuilders, RetriesCreatesMissingProperties) {
  Json schema = {{"type", "object"}};
  Json defaults = Json::object();
  add_retries_setting(schema, defaults, 0);
  EXPECT_TRUE(schema["properties"].contains("retries"));
}

TEST(SchemaBuilders, ConfirmPracticeThenRetriesAppendToOrder) {
  Json schema = {{"type", "object"},
                 {"properties", Json::object()},
                 {"order", text_list_value({"issue", "text", "mention"})}};
  Json defaults = Json::object();
  add_confirm_practice_settings(schema, defaults, "Ask me before posting it",
                                "Practice mode: log the comment, post nothing");
  EXPECT_EQ(schema["order"], Json::parse(R"(["issue","text","mention","confirm","practice"])"));
  EXPECT_EQ(defaults, Json::parse(R"({"confirm":true,"practice":false})"));
  EXPECT_EQ(schema["properties"]["confirm"],
            Json::parse(R"({"type":"boolean","title":"Ask me before posting it"})"));
  EXPECT_EQ(
      schema["properties"]["practice"],
      Json::parse(R"({"type":"boolean","title":"Practice mode: log the comment, post nothing"})"));
  add_retries_setting(schema, defaults, 1);
  EXPECT_EQ(schema["order"].back(), "retries");
  // A second call replaces the properties and lists the keys again.
  add_confirm_practice_settings(schema, defaults, "Ask first", "Practise");
  // Three starting keys, two from the first call, one for retries and two repeated ones: 3 + 2 + 1
  // + 2 = 8.
  EXPECT_EQ(schema["order"].size(), 8u);
  EXPECT_EQ(schema["properties"]["confirm"]["title"], "Ask first");
}

TEST(SchemaBuilders, TextListValue) {
  // No texts must still give an array, and "b" before "a" below shows that arrays keep their order
  // where object members would be sorted.
  EXPECT_EQ(core::to_json_text(text_list_value({})), "[]");
  EXPECT_EQ(core::to_json_text(text_list_value({"b", "a"})), R"(["b","a"])");
}

TEST(SchemaBuilders, PollIntervalLabels) {
  EXPECT_THAT(poll_interval_labels(),
              ::testing::ElementsAre("1 minute", "2 minutes", "5 minutes", "10 minutes",
                                     "15 minutes", "30 minutes", "1 hour"));
  auto values = poll_interval_values();
  auto labels = poll_interval_labels();
  // Holds the label function to the table pair by pair, including the two irregular labels, "1"
  // giving "1 minute" and "60" giving "1 hour".
  for (std::size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(poll_interval_label(values[i]), labels[i]);
}

TEST(SchemaBuilders, GmailScopesAreWholeCaseSensitiveTexts) {
  EXPECT_TRUE(is_gmail_scope("https://mail.google.com/"));
  EXPECT_TRUE(is_gmail_scope("https://www.googleapis.com/auth/gmail.readonly"));
  EXPECT_TRUE(is_gmail_scope("https://www.googleapis.com/auth/gmail.settings.sharing"));
  EXPECT_FALSE(is_gmail_scope("https://www.googleapis.com/auth/gmail.send"));
  // From here each text is one character away from an accepted one (a trailing space, a capital G,
  // a missing final slash), so trimming, case folding or prefix matching would be caught.
  EXPECT_FALSE(is_gmail_scope("https://www.googleapis.com/auth/gmail.readonly "));
  EXPECT_FALSE(is_gmail_scope("https://www.googleapis.com/auth/Gmail.readonly"));
  EXPECT_FALSE(is_gmail_scope("https://mail.google.com"));
}

TEST(SchemaBuilders, RemoteChoices) {
  EXPECT_TRUE(has_remote_choices(Json::parse(R"({"type":"string","format":"slackChannel"})")));
  EXPECT_FALSE(has_remote_choices(Json::parse(R"({"format":"slack"})")));
  EXPECT_TRUE(has_remote_choices(Json::parse(R"({"x-choices":null})")));
  EXPECT_FALSE(has_remote_choices(Json("x-choices")));
  EXPECT_FALSE(has_remote_choices(Json::parse(R"({"format":["mcpTool"]})")));
  EXPECT_TRUE(has_remote_choices(Json::parse(R"({"format":"asanaWorkspace"})")));
}

TEST(SchemaBuilders, InterningKeepsOneCopyPerText) {
  std::string composed = "Past due (" + std::string("Asana") + ")";
  // Taken first because earlier tests in the same process may have filled the store; the later + 1
  // needs this text to be new to it.
  std::size_t before = interned_text_count();
  std::string_view a = intern_text(composed);
  std::string_view b = intern_text(std::string("Past due (Asana)"));
  EXPECT_EQ(a, "Past due (Asana)");
  // Equal addresses prove shared storage; equal texts alone would also hold for two copies.
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(interned_text_count(), before + 1);
}

TEST(SchemaBuilders, InterningFromManyThreadsGivesOneCopy) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and the vector doesn't move
  // under them.
  std::vector<const char*> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { seen[i] = intern_text("shared catalog text").data(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const char*>(seen.begin(), seen.end()).size(), 1u);
}

}  // namespace
}  // namespace talvick::pipelines::registry
