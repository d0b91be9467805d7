/*
 * Checks the Notion node types as plain data, then runs the option lists and step functions
 * against the peer that NotionPeerTest provides. The option and action fixtures each add a small
 * helper that fills in a request or a context; the tests then compare both the returned outcome
 * and what the peer received. The peer keeps its pages, comments and request log through a test,
 * so order matters: later steps build on pages made by earlier ones, and a claim that nothing was
 * sent needs the log cleared first.
 */
#include "pipelines/nodes/notion/catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pipelines/engine/invoke.h"
#include "pipelines/nodes/notion/actions.h"
#include "pipelines/nodes/notion/notion_fixture.h"
#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/gate.h"
#include "pipelines/registry/passes.h"
#include "pipelines/registry/registry.h"
#include "pipelines/trackers/followup.h"
#include "tests/support/golden.h"

namespace talvick::pipelines::nodes::notion {
namespace {

namespace fs = std::filesystem;
using registry::StepFailed;
using registry::StepOutput;

// The result points into types, so callers hold the catalog in a local variable; passing a
// temporary would leave the reference dangling. An unknown id throws, which fails the test with a
// reason.
const registry::NodeType& by_id(const std::vector<registry::NodeType>& types, std::string_view id) {
  for (const auto& t : types)
    if (t.type_id == id) return t;
  throw std::runtime_error("no such type");
}

// The file holds the catalog JSON as the program finishes it, and one line break.
TEST(NotionCatalog, MatchesTheGoldenFile) {
  registry::Registry r;
  r.categories = registry::category_table();
  r.types = notion_catalog();
  // The golden file holds the catalog after these passes, not the bare output of notion_catalog(),
  // so they must run once the types are in place.
  registry::apply_finishing_passes(r);
  const std::string actual = registry::registry_json_text(r) + "\n";
  TALVICK_EXPECT_GOLDEN("pipelines/nodes/notion/testdata/catalog.json", actual);
}

TEST(NotionCatalog, SettingsDefaultsAndChecks) {
  const auto types = notion_catalog();
  const auto& append = by_id(types, "notion.action.append_text");
  EXPECT_EQ(append.config_schema["order"], Json::parse(R"(["page","text","confirm","practice","retries"])"));
  EXPECT_EQ(append.default_config, Json::parse(R"({"page":"","text":"","confirm":true,"practice":false,"retries":1})"));
  EXPECT_TRUE(append.passes_on);
  const auto& create = by_id(types, "notion.action.create_item");
  EXPECT_FALSE(create.default_config.contains("confirm"));
  EXPECT_EQ(create.testable.kind, registry::Testable::Kind::Describes);
  EXPECT_EQ(create.check_fn(Json::object()),
            (std::vector<std::string>{"Database isn't a Notion address or id", "Title is empty"}));
  const auto& trigger = by_id(types, "notion.trigger.new_item");
  EXPECT_EQ(trigger.config_schema["required"], Json::parse(R"(["when","every"])"));
  EXPECT_EQ(trigger.default_config, Json::parse(R"({"database":"","when":"created","onlyMine":false,"every":"5"})"));
  // The setting is text in minutes and the interval is in milliseconds: "5" gives 5 × 60 × 1,000 =
  // 300,000.
  EXPECT_EQ(trigger.check_schedule->interval(trigger.default_config), 300'000u);
  const auto& status = by_id(types, "notion.action.set_status");
  EXPECT_EQ(status.check_fn(Json::object()),
            (std::vector<std::string>{"Database isn't a Notion address or id", "Choose the status property",
                                      "Choose the status"}));
  EXPECT_TRUE(status.check_fn(Json{{"database", "8a3c2f1e9b7d4c5a8e6f0b1d2c3a4e5f"},
                                   {"statusProperty", "Status"}, {"status", "s-done"}})
                  .empty());
  // Loading statuses takes both the database and the property, as the option tests below show, so
  // the choice names both as coming before it.
  EXPECT_EQ(status.config_schema["properties"]["status"]["x-choices"],
            Json::parse(R"({"source":"notion","what":"statuses","after":["database","statusProperty"]})"));
  EXPECT_EQ(status.config_schema["properties"]["statusProperty"]["x-choices"]["kind"], "status");
  EXPECT_EQ(status.config_schema["properties"]["before"]["title"], "Options that come before it");
}

class NotionOptionsTest : public NotionPeerTest {
 protected:
  // parent carries the settings chosen so far. Passing std::nullopt as the account stands for a
  // step that isn't connected; leaving it out uses "nt".
  core::Result<std::vector<registry::CloudOption>> load(std::string what, std::map<std::string, std::string> parent,
                                                        std::optional<std::string> account = std::string("nt")) {
    return load_notion_options(*host, registry::OptionListRequest{"notion", std::move(what), std::move(account),
                                                                  std::move(parent)});
  }
};

TEST_F(NotionOptionsTest, ListsPropertiesOfAKindAndTheirOptions) {
  using O = registry::CloudOption;
  // Asking for the kind "status" also lists select properties, and the third field tells the two
  // apart; date and people properties come without that note.
  auto status = load("properties", {{"database", kDatabase}, {"kind", "status"}});
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, (std::vector<O>{{"stg", "Stage", "Select"}, {"%3AUPp", "Status", "Status"}}));
  EXPECT_EQ(*load("properties", {{"database", kDatabase}, {"kind", "date"}}), (std::vector<O>{{"due", "Due", std::nullopt}}));
  EXPECT_EQ(*load("properties", {{"database", kDatabase}, {"kind", "people"}}), (std::vector<O>{{"own", "Owner", std::nullopt}}));
  auto statuses = load("statuses", {{"database", kDatabase}, {"statusProperty", "%3AUPp"}});
  ASSERT_TRUE(statuses) << statuses.error().message;
  ASSERT_EQ(statuses->size(), 5u);
  EXPECT_EQ((*statuses)[0], (O{"s-todo", "Not started", "To-do"}));
  EXPECT_EQ((*statuses)[4], (O{"s-lost", "Lost", std::nullopt}));
  EXPECT_EQ(*load("options", {{"database", kDatabase}, {"statusProperty", "Stage"}}),
            (std::vector<O>{{"x1", "Idea", std::nullopt}, {"x2", "Built", std::nullopt}}));
  // A property that exists but has no options, here a date, gives an empty list. One that isn't in
  // the database is an error, checked at the end.
  EXPECT_TRUE(load("options", {{"database", kDatabase}, {"statusProperty", "due"}})->empty());

  struct Case {
    std::string what;
    std::map<std::string, std::string> parent;
    std::optional<std::string> account;
    std::string message;
  };
  // The loads above have filled the log. Clearing it lets the empty log after the loop prove that
  // these three refusals come before any request.
  peer.clear_log();
  const std::vector<Case> refusals = {
      {"tags", {{"database", kDatabase}}, "nt", "Notion has no tags to choose."},
      {"properties", {{"database", kDatabase}}, std::nullopt, "Connect this step to a Notion account first."},
      {"properties", {}, "nt", "Paste the database's address (Share → Copy link) or its id."},
  };
  for (const auto& c : refusals) EXPECT_EQ(load(c.what, c.parent, c.account).error().message, c.message) << c.what;
  EXPECT_TRUE(peer.log().empty());
  // These two stand after the empty-log check, so they settle the messages and claim nothing about
  // requests.
  EXPECT_EQ(load("properties", {{"database", kDatabase}, {"kind", "number"}}).error().message, "Which kind of property?");
  EXPECT_EQ(load("options", {{"database", kDatabase}, {"statusProperty", "gone"}}).error().message,
            "That property isn't in the database any more.");
}

class NotionActionsTest : public NotionPeerTest {
 protected:
  registry::StepOutcome run(registry::RunFunction fn, const Json& settings, const Json& input,
                            registry::DryRun dry = registry::DryRun::No) {
    registry::StepContext c = context();
    c.testing = dry;
    return fn(c, settings, input);
  }
};

TEST_F(NotionActionsTest, CreatesUpdatesAndAppends) {
  // The title is a template filled from the input, and the item keeps that title despite the
  // "Name" line in the properties. The text has three lines, the blank one included, which become
  // three child blocks.
  auto created = run(notion_create_item_run,
                     {{"database", kDatabase}, {"title", "{{subject}}"}, {"properties", "Name: ignored\nStage: Idea"},
                      {"text", "First line\n\nThird"}},
                     Json{{"subject", "Launch plan"}});
  ASSERT_TRUE(std::holds_alternative<StepOutput>(created)) << std::get<StepFailed>(created).error.message;
  const Json item = std::get<StepOutput>(created).value;
  EXPECT_EQ(item["title"], "Launch plan");
  EXPECT_EQ(item["change"], "new");
  const Json post = peer.bodies().back();
  EXPECT_EQ(post["parent"], Json({{"type", "data_source_id"}, {"data_source_id", kSource}}));
  EXPECT_EQ(post["properties"]["Stage"], Json::parse(R"({"select":{"name":"Idea"}})"));
  EXPECT_EQ(post["children"].size(), 3u);

  // The created item is the input of the next two steps, which have no page setting and so find
  // the page through its id.
  const std::string id = item["id"];
  auto updated = run(notion_update_item_run, {{"properties", "status: In review"}}, item);
  ASSERT_TRUE(std::holds_alternative<StepOutput>(updated)) << std::get<StepFailed>(updated).error.message;
  EXPECT_EQ(std::get<StepOutput>(updated).value["change"], "edited");
  // The setting says "status" and the request says "Status": names match without regard to case
  // and are sent as the database spells them. The property's type decides the shape of the value,
  // status here and select above.
  EXPECT_EQ(peer.bodies().back(), Json::parse(R"({"properties":{"Status":{"status":{"name":"In review"}}}})"));
  EXPECT_EQ(peer.option_of(id, "Status"), "In review");

  std::string many;
  for (int i = 0; i < 120; ++i) many += "line\n";
  auto appended = run(notion_append_text_run, {{"text", many}}, item);
  ASSERT_TRUE(std::holds_alternative<StepOutput>(appended)) << std::get<StepFailed>(appended).error.message;
  // Of the 120 lines, 100 are added; with the 3 blocks made at creation, the page then holds 103.
  EXPECT_EQ(std::get<StepOutput>(appended).value["appended"], 100);
  EXPECT_EQ(std::get<StepOutput>(appended).value["pageId"], id);
  EXPECT_EQ(std::get<StepOutput>(appended).value["title"], "Launch plan");
  EXPECT_EQ(peer.page(id)->blocks.size(), 103u);

  // Dry runs and refusals send nothing.
  peer.clear_log();
  // The database "nope" is no Notion id, yet the dry run still describes the item, which shows
  // that it answers before looking the database up.
  auto dry = run(notion_create_item_run, {{"database", "nope"}, {"title", "T"}, {"properties", "A: 1"}}, nullptr,
                 registry::DryRun::Yes);
  EXPECT_EQ(std::get<StepOutput>(dry).value,
            Json::parse(R"({"dryRun":true,"wouldCreate":{"title":"T","properties":[["A","1"]],"text":""}})"));
  EXPECT_EQ(std::get<StepFailed>(run(notion_update_item_run, {{"properties", "no colon"}}, item)).error.message,
            "Name at least one property, such as Status: Done.");
  EXPECT_EQ(std::get<StepFailed>(run(notion_append_text_run, {{"text", " "}}, item)).error.message,
            "There's no text to add.");
  // The id in the input must read as a Notion id before it is used in a request. This one doesn't,
  // so the step treats the input as having no page.
  EXPECT_EQ(std::get<StepFailed>(run(notion_append_text_run, {{"text", "hi"}},
                                     Json{{"service", "notion"}, {"id", "x/../../databases/1"}}))
                .error.message,
            "There's no Notion page here. Paste its address in the settings, or connect this after a Notion step.");
  EXPECT_TRUE(peer.log().empty());

  // Knowing that a property is missing takes a read, so this case follows the empty-log check;
  // what it proves is that no change was sent.
  auto unknown = run(notion_update_item_run, {{"properties", "Nope: 1"}}, item);
  EXPECT_EQ(std::get<StepFailed>(unknown).error.message, "This database has no property called “Nope”.");
  EXPECT_EQ(peer.count("PATCH"), 0u);
}

TEST_F(NotionActionsTest, AppendAsksWhenToldAndPracticeSendsNothing) {
  std::optional<registry::ApprovalRequest> asked;
  host->on_notify_approval = [&](registry::ApprovalRequest r) {
    // The copy outlives the callback, so the test can look at the request afterwards. The decision
    // returns other text than the settings held, and the page must receive that text.
    asked = r;
    return registry::ApprovalDecision::approved(Json{{"text", "Edited on the card"}});
  };
  const Json input = {{"service", "notion"}, {"id", kPage}, {"link", "https://www.notion.so/Send-1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d"}};
  auto out = run(notion_append_text_run, {{"text", "Draft"}, {"confirm", true}}, input);
  ASSERT_TRUE(std::holds_alternative<StepOutput>(out)) << std::get<StepFailed>(out).error.message;
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->title, "Add this text to the Notion page?");
  EXPECT_EQ((*asked->link)(Json::object()), "https://www.notion.so/Send-1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d");
  EXPECT_EQ(peer.page(kPage)->blocks.back()["paragraph"]["rich_text"][0]["text"]["content"], "Edited on the card");

  peer.clear_log();
  auto practice = run(notion_append_text_run, {{"text", "Draft"}, {"practice", true}}, input);
  EXPECT_EQ(std::get<StepOutput>(practice).value["practice"], true);
  EXPECT_TRUE(peer.log().empty());
}

}  // namespace
}  // namespace talvick::pipelines::nodes::notion

namespace talvick::pipelines::nodes::notion {
namespace {

TEST_F(NotionActionsTest, CommentsMentionTheAssigneeAndAreTheAccountsOwn) {
  // The second person has no name on the page, so the output reports that person by id.
  peer.set_property(kPage, "Owner", {{"id", "own"}, {"type", "people"},
                                     {"people", Json::array({{{"id", "u-bo"}, {"name", "Bo"}}, {{"id", "u-cy"}}})}});
  std::optional<registry::ApprovalRequest> asked;
  host->on_notify_approval = [&](registry::ApprovalRequest r) {
    asked = r;
    return registry::ApprovalDecision::approved(r.data);
  };
  // The people property comes with the input rather than the step's settings, under the same key
  // that NotionFollowupTracker::people_property returns.
  const Json input = {{"service", "notion"}, {"id", kPage}, {"peopleProperty", "own"}};
  auto out = run(notion_comment_run, {{"text", "Any news on {{id}}?"}, {"mention", "everyone"}}, input);
  ASSERT_TRUE(std::holds_alternative<StepOutput>(out)) << std::get<StepFailed>(out).error.message;
  ASSERT_TRUE(asked);  // a comment asks unless told not to
  EXPECT_EQ(asked->title, "Add this comment to the Notion page?");
  const Json value = std::get<StepOutput>(out).value;
  EXPECT_EQ(value["commented"], true);
  EXPECT_EQ(value["pageId"], kPage);
  EXPECT_EQ(value["mentioned"], Json::parse(R"(["Bo","u-cy"])"));
  ASSERT_EQ(peer.comments().size(), 1u);
  const Json rich = peer.comments()[0]["rich_text"];
  // Two mentions and the text make four parts: mention, space, mention, then the text with a
  // leading space.
  ASSERT_EQ(rich.size(), 4u);
  EXPECT_EQ(rich[0]["mention"]["user"]["id"], "u-bo");
  EXPECT_EQ(rich[1]["text"]["content"], " ");
  EXPECT_EQ(rich[3]["text"]["content"], " Any news on " + kPage + "?");
  // The step remembers the id of a comment it wrote, by service and account. comments_since takes
  // such a set of ids to skip.
  const std::set<std::string> own = trackers::read_own_comment_ids(*host, "notion", "nt");
  EXPECT_TRUE(own.contains(peer.comments()[0]["id"].get<std::string>()));

  // Nobody on it: the comment goes out plain, with the note.
  peer.set_property(kPage, "Owner", {{"id", "own"}, {"type", "people"}, {"people", Json::array()}});
  auto plain_out = run(notion_comment_run, {{"text", "Hi"}, {"mention", "first"}, {"confirm", false}}, input);
  EXPECT_EQ(std::get<StepOutput>(plain_out).value["mentionNote"], "No one is assigned, so no one was mentioned.");
  EXPECT_EQ(peer.comments().back()["rich_text"], Json::parse(R"([{"type":"text","text":{"content":"Hi"}}])"));

  // Without the capability the comment is refused, and the step turns that into advice. Trying
  // again can't help until someone changes the integration, so the error isn't retryable.
  peer.set_comment_capability(false);
  auto refused = run(notion_comment_run, {{"text", "Hi"}, {"confirm", false}}, input);
  EXPECT_EQ(std::get<StepFailed>(refused).error.message,
            "This Notion connection can't add comments. In Notion, open the integration's Capabilities and turn on "
            "Insert comments.");
  EXPECT_FALSE(std::get<StepFailed>(refused).error.retryable);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::notion
