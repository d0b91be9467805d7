// The Discord entries of the catalog: their order, the shared shapes of the triggers and the
// actions, the defaults against the validator and the checks, the bot and webhook scopes, and the
// catalog JSON against its golden file.
#include <gtest/gtest.h>

#include "pipelines/auth/scopes.h"
#include "pipelines/engine/host.h"
#include "pipelines/engine/schedule.h"
#include "pipelines/nodes/discord/actions.h"
#include "pipelines/nodes/discord/trigger.h"
#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/registry.h"
#include "pipelines/registry/validate.h"
#include "tests/support/golden.h"

namespace talvick::pipelines::nodes::discord {
namespace {

// The id order is pinned first because the later checks pick entries by position, such as types[3]
// and types[7]; inserting a type in the middle shifts those indexes too. One loop then holds each
// entry to the rules of its family, which it derives from the type_id prefix, and the tables after
// it exercise check_fn and a trigger's run_fn.
TEST(DiscordCatalog, ThirteenTypesWithTheirSharedShapesDefaultsAndChecks) {
  const auto types = discord_catalog();
  std::vector<std::string_view> ids;
  for (const auto& t : types) ids.push_back(t.type_id);
  EXPECT_EQ(
      ids, (std::vector<std::string_view>{
               "discord.provider", "discord.account", "discord.messages", "discord.trigger.message",
               "discord.trigger.mention", "discord.trigger.dm", "discord.trigger.reaction",
               "discord.action.send", "discord.action.reply", "discord.action.react",
               "discord.action.upload", "discord.action.dm_me", "discord.action.webhook"}));
  // Watchers live in their own table, filled apart from the catalog. Looking up each catalog id in
  // it catches a trigger that was added to one and forgotten in the other.
  engine::TriggerWatchers watchers;
  add_discord_watchers(watchers);
  for (const auto& t : types) {
    EXPECT_EQ(t.category, "discord") << t.type_id;
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty())
        << t.type_id;
    EXPECT_EQ(t.provider.has_value(),
              t.type_id == "discord.provider" || t.type_id == "discord.account")
        << t.type_id;
    // The provider, account and messages entries match neither prefix, so the equalities below
    // also require that they have no watcher, no schedule, no passes_on and no run_fn.
    const bool trigger = t.type_id.starts_with("discord.trigger.");
    const bool action = t.type_id.starts_with("discord.action.");
    EXPECT_EQ(watchers.find(t.type_id) != nullptr, trigger) << t.type_id;
    EXPECT_EQ(t.check_schedule.has_value(), trigger) << t.type_id;
    EXPECT_EQ(t.passes_on, action) << t.type_id;
    EXPECT_EQ(static_cast<bool>(t.run_fn), trigger || action) << t.type_id;
    if (trigger) {
      EXPECT_EQ(t.check_schedule->interval(Json{{"every", "60"}}), 20'000u);
      EXPECT_TRUE(t.check_schedule->checks_outside_service);
      EXPECT_TRUE(t.check_schedule->also_told_at_once);
      EXPECT_EQ(t.config_schema["order"].back(), "privateText") << t.type_id;
      EXPECT_EQ(t.default_config["privateText"], true);
      EXPECT_EQ(t.scopes, std::vector<std::string_view>{"discord:bot"});
      EXPECT_EQ(t.testable.kind, registry::Testable::Kind::Example);
      // An ASSERT, since the next lines read restricted[0]. It ends the whole test, so later types
      // go unchecked once it fails.
      ASSERT_EQ(t.restricted.size(), 1u);
      EXPECT_EQ(t.restricted[0].unless_output, "fromOwner");
      // Only the direct message trigger has this second exemption; its exact pair is compared
      // after the loop.
      EXPECT_EQ(t.restricted[0].unless_setting.has_value(), t.type_id == "discord.trigger.dm")
          << t.type_id;
      EXPECT_EQ(t.output_fields.size(), t.type_id == "discord.trigger.reaction" ? 17u : 14u)
          << t.type_id;
    }
    if (action) {
      EXPECT_EQ(t.default_config["confirm"], true) << t.type_id;
      EXPECT_EQ(t.default_config["practice"], false);
      EXPECT_EQ(t.default_config["retries"], 1);
      // Kept in a local so that both iterators of the slice below come from the same array. The
      // slice needs at least three entries.
      const auto order = t.config_schema["order"];
      EXPECT_EQ(Json(std::vector<Json>(order.end() - 3, order.end())),
                Json::array({"confirm", "practice", "retries"}));
      EXPECT_EQ(t.scopes, std::vector<std::string_view>{t.type_id == "discord.action.webhook"
                                                            ? "discord:webhook"
                                                            : "discord:bot"});
      EXPECT_EQ(t.inputs.front().label, t.type_id == "discord.action.upload" ? "File" : "Input");
      EXPECT_EQ(t.testable.kind, registry::Testable::Kind::Describes);
    }
  }
  // Index 5 is "discord.trigger.dm" in the order pinned above.
  EXPECT_EQ(types[5].restricted[0].unless_setting,
            (std::optional<std::pair<std::string_view, std::string_view>>{{"from", "me"}}));

  // A stored bot holds "discord:bot" and a webhook "discord:webhook": each covers only its own.
  const std::vector<std::string> bot = {"discord:bot"}, webhook = {"discord:webhook"};
  // An entry without scopes skips the inner loop. For "discord.action.webhook" the only scope is
  // "discord:webhook", so the bot list must fail to cover it and the webhook list must cover it;
  // for the other entries it is the reverse.
  for (const auto& t : types)
    for (std::string_view scope : t.scopes) {
      EXPECT_EQ(auth::scope_covered(bot, scope), t.type_id != "discord.action.webhook")
          << t.type_id;
      EXPECT_EQ(auth::scope_covered(webhook, scope), t.type_id == "discord.action.webhook")
          << t.type_id;
    }

  // The defaults pass the validator, and the checks say what's still missing.
  struct Check {
    // Position in the pinned order: 3 is the message trigger, 7 send, 10 upload, 11 dm_me and 12
    // webhook.
    std::size_t type;
    Json settings;
    std::vector<std::string> problems;
  };
  // Blank counts as missing: a title of one space and a text of one no-break space (C2 A0 in
  // UTF-8) still ask for the message, while the title "T" alone is enough to send. A text that is
  // the number 5 counts as no message.
  const std::vector<Check> checks = {
      {7, types[7].default_config, {"Choose a channel", "Write the message"}},
      {7, {{"channel", "1"}, {"title", " "}, {"text", "\xC2\xA0"}}, {"Write the message"}},
      {7, {{"channel", "1"}, {"title", "T"}}, {}},
      {3, types[3].default_config, {"Choose a channel"}},
      {10, types[10].default_config, {"Choose a channel"}},
      {11, types[11].default_config, {"Write the message"}},
      {12, types[12].default_config, {"Write the message"}},
      {12, {{"text", 5}}, {"Write the message"}},
  };
  // Whole lists are compared, so the order and the number of problems matter as well as their
  // wording.
  for (const auto& c : checks)
    EXPECT_EQ(types[c.type].check_fn(c.settings), c.problems) << c.type << c.settings;
  // These are the mention, dm and reaction triggers and the reply and react actions, whose
  // check_fn stays empty; a caller has to test it before calling.
  for (std::size_t i : {4u, 5u, 6u, 8u, 9u}) EXPECT_FALSE(types[i].check_fn) << types[i].type_id;

  // "Test this node" on a trigger passes its item on; without one it gives a sample.
  engine::TestHost host;
  registry::RunInfo info{"run", "wf", "Discord", "t"};
  std::vector<std::string> hidden;
  registry::StepContext c{std::nullopt, host,   "n1", 1'793'100'600'000,
                          info,         hidden, 0,    registry::DryRun::Yes};
  const Json event = {{"messageId", "7"}};
  // std::get throws if the step returned anything but a StepOutput, which fails the test. The
  // event must come back unchanged, with no fields added.
  EXPECT_EQ(std::get<registry::StepOutput>(types[3].run_fn(c, {}, event)).value, event);
}

TEST(DiscordCatalog, MatchesTheGoldenFile) {
  // The registry holds the Discord catalog with its first argument left empty, so a change to an
  // entry that reaches the JSON needs the golden file updated along with it.
  registry::Registry r{{}, discord_catalog()};
  TALVICK_EXPECT_GOLDEN("pipelines/nodes/discord/testdata/catalog.json",
                        registry::registry_json_text(r) + "\n");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::discord
