// The Discord steps through the real accounts service against our Discord stand-in on loopback
// TLS: the bot's token in the authorization header and nowhere else, the owner filled in by the
// service, the webhook's address taking the place of "webhooks/@self", long texts in pieces with
// the reply reference on the first, uploads as multipart parts, the card's edits used (and
// checked), practice and dry runs sending nothing, channel listings and Discord's refusals.
#include "tests/support/discord_peer.h"
#include "tests/support/step_outcome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pipelines/auth/bot_accounts.h"
#include "pipelines/nodes/discord/actions.h"
#include "pipelines/registry/gate.h"
#include "tests/support/account_road.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::nodes::discord {
namespace {

namespace fs = std::filesystem;

// One fixed time is shared by the accounts road, the two accounts added at setup and each step's
// context. The context wants it signed, hence the cast in run().
constexpr std::uint64_t kNow = 1'767'000'600'000;
// Nineteen digits, which lies within the fifteen to twenty-five that a step takes as an id, so
// posting here needs no channel listing.
constexpr const char* kGeneral = "1100000000000000001";
constexpr const char* kGuild = "1000000000000000001";

class DiscordSteps : public ::testing::Test {
 protected:
  DiscordSteps()
      : peer(ca), scoped([this](core::Endpoints& e) {
          e.discord_api = peer.origin();
          e.test.extra_ca_pem = ca.ca_pem();
        }) {
    // Failures here are EXPECTs followed by an if, because gtest's ASSERT macros can't be used in
    // a constructor. If adding fails, the id stays empty and the tests go on to fail in turn.
    auto added = road.runtime.block_on(
        auth::add_bot_account(road.accounts, "discord", peer.bot_token, std::nullopt, kNow));
    EXPECT_TRUE(added) << (added ? "" : added.error().message);
    if (added) bot = added->id;
    auto hooked = road.runtime.block_on(
        auth::add_discord_webhook(road.accounts, peer.pasted_webhook_url(), std::nullopt, kNow));
    EXPECT_TRUE(hooked) << (hooked ? "" : hooked.error().message);
    if (hooked) hook = hooked->id;
    // The request is recorded before the edit, so cards holds what was shown and the step receives
    // the edited copy. before_answer runs last, while the step is still waiting, which lets a test
    // change the world between the card and the action.
    road.host->on_notify_approval = [this](registry::ApprovalRequest r) {
      cards.push_back(r);
      Json data = r.data;
      if (edit_card) edit_card(data);
      if (before_answer) before_answer();
      return registry::ApprovalDecision::approved(data);
    };
    setup_calls = peer.calls().size();
  }

  // Without an account the step runs as the bot. An empty string is still a given account and
  // isn't replaced by the bot, which is how a test runs a step with none chosen. The value of dry
  // is read at each call, so a test can switch it between runs.
  registry::StepOutcome run(registry::RunFunction fn, const Json& settings,
                            const Json& input = nullptr,
                            std::optional<std::string> account = std::nullopt) {
    registry::StepContext c{account ? account : std::optional<std::string>(bot),
                            *road.host,
                            "n1",
                            static_cast<std::int64_t>(kNow),
                            info,
                            hidden,
                            0,
                            dry};
    return fn(c, settings, input);
  }
  static Json output(const registry::StepOutcome& o) { return test::step_output(o); }
  static const registry::StepError* failed(const registry::StepOutcome& o) { return test::step_failure(o); }
  // The calls the steps made (the accounts' own checks at setup left out).
  std::vector<test::DiscordPeer::Call> step_calls() const {
    // Both iterators have to come from one list, so calls() is asked once and its result kept.
    auto all = peer.calls();
    return {all.begin() + static_cast<std::ptrdiff_t>(setup_calls), all.end()};
  }
  std::size_t step_count(const std::string& path, const std::string& method = "") const {
    std::size_t n = 0;
    // The comparison adds 0 or 1. An empty method matches any method on that path.
    for (const auto& c : step_calls())
      n += c.path == path && (method.empty() || c.method == method);
    return n;
  }

  test::TestCa ca;
  test::DiscordPeer peer;
  test::ScopedEndpoints scoped;
  test::AccountRoad road{kNow};
  std::string bot, hook;
  std::size_t setup_calls = 0;
  registry::RunInfo info{"run", "wf", "Alerts", "t"};
  std::vector<std::string> hidden;
  std::vector<registry::ApprovalRequest> cards;
  // Empty unless a test sets it, in which case it changes the data the approval returns, as a user
  // editing the card would.
  std::function<void(Json&)> edit_card;
  // Also empty by default. Once set, it runs for each later approval of that test.
  std::function<void()> before_answer;
  registry::DryRun dry = registry::DryRun::No;
};

TEST_F(DiscordSteps, SendPostsAsTheBotWithOnlyUserPingsAndTheChannelsLinkOnTheCard) {
  auto out = output(run(
      discord_send_run,
      {{"channel", kGeneral}, {"channelName", "general"}, {"text", "{{summary}}"}, {"title", ""}},
      {{"summary", "Build is green @everyone"}}));
  const auto messages = peer.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].channel, kGeneral);
  // The text keeps "@everyone" as written; allowed_mentions is what stops it from pinging, since
  // it lets Discord parse user mentions only.
  EXPECT_EQ(messages[0].body, (Json{{"content", "Build is green @everyone"},
                                    {"allowed_mentions", {{"parse", {"users"}}}}}));
  // This covers the channel look-up as well as the post, so the token may travel in the header of
  // either but in the body of neither.
  for (const auto& c : step_calls()) {
    EXPECT_EQ(c.auth, "bot") << c.path;
    EXPECT_EQ(c.body.find(peer.bot_token), std::string::npos);
  }
  EXPECT_EQ(out["posted"], (Json{{"channel", kGeneral},
                                 {"messageIds", {messages[0].id}},
                                 {"text", "Build is green @everyone"}}));
  // The input's own fields are passed on beside "posted", so a later step can still use
  // {{summary}}.
  EXPECT_EQ(out["summary"], "Build is green @everyone");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].title, "Post in Discord?");
  EXPECT_EQ(cards[0].message, "The bot posts in #general: \u201cBuild is green @everyone\u201d");
  // The card's data has all four keys even when they are empty; replyTo is "" because this is a
  // plain send. The text is already filled in from the template.
  EXPECT_EQ(cards[0].data, (Json{{"channel", kGeneral},
                                 {"replyTo", ""},
                                 {"text", "Build is green @everyone"},
                                 {"title", ""}}));
  // The link is a function of the card's data, not a fixed string. It is called here after the
  // step has returned, so it can't depend on anything that lived only during the run.
  ASSERT_TRUE(cards[0].link);
  EXPECT_EQ((*cards[0].link)(cards[0].data),
            std::string("https://discord.com/channels/") + kGuild + "/" + kGeneral);
  // The input has no link, so the step asks once for the channel to learn its server, which the
  // link needs.
  EXPECT_EQ(step_count(std::string("channels/") + kGeneral, "GET"), 1u);

  // A title makes it a card, the whole text in its description.
  output(run(
      discord_send_run,
      {{"channel", kGeneral}, {"text", std::string(5000, 'x')}, {"title", std::string(300, 't')}}));
  // Over-long card fields are cut and not split: 300 letters of title become 250 and an ellipsis,
  // and 5000 of text become 4000 and an ellipsis.
  const Json embed = peer.messages().back().body["embeds"][0];
  EXPECT_EQ(embed["title"], std::string(250, 't') + "\u2026");
  EXPECT_EQ(embed["description"], std::string(4000, 'x') + "\u2026");
  EXPECT_FALSE(peer.messages().back().body.contains("content"));
}

TEST_F(DiscordSteps,
       ChannelsAreFoundByNameInListOrderAndIdsOfFifteenToTwentyFiveDigitsAreUsedAsTheyAre) {
  struct Case {
    std::string setting;
    std::string channel;  // posted to; empty: the step fails with `error`
    std::string error;
    // Whether the step had to ask for the bot's servers, which happens only when the setting is
    // looked up as a name.
    bool listed;
  };
  // A second server with its own "general" makes that name ambiguous, and "Équipe" needs
  // lowercasing beyond ASCII.
  peer.set_channels(
      "1000000000000000002",
      Json::array({{{"id", "1100000000000000011"}, {"name", "general"}, {"type", 0}},
                   {{"id", "1100000000000000012"}, {"name", "\xC3\x89quipe"}, {"type", 0}}}));
  // Leading # signs and outer spaces are dropped and the name is lowercased, so "##General" looks
  // for "general" and a failed look-up reports "#nope". Five digits are too few for an id and 26
  // are too many, so both are looked up as names; 19 digits are used directly. A blank setting
  // fails before anything is asked.
  const std::vector<Case> cases = {
      {"##General", kGeneral, "", true},  // the first server's general wins
      {" \xC3\x89QUIPE ", "1100000000000000012", "", true},
      {"#Nope", "", "The bot sees no channel called #nope.", true},
      {"12345", "", "The bot sees no channel called #12345.", true},  // too short for an id
      {std::string(26, '1'), "", "The bot sees no channel called #" + std::string(26, '1') + ".",
       true},
      {"1100000000000000011", "1100000000000000011", "", false},
      {"   ", "", "Choose a channel in this step's settings.", false},
  };
  for (const auto& c : cases) {
    const std::size_t before = peer.calls().size();
    auto outcome =
        run(discord_send_run, {{"channel", c.setting}, {"text", "hi"}, {"confirm", false}});
    const auto calls = peer.calls();
    bool listed = false;
    for (std::size_t i = before; i < calls.size(); ++i)
      listed |= calls[i].path == "users/@me/guilds";
    EXPECT_EQ(listed, c.listed) << c.setting;
    if (c.channel.empty()) {
      ASSERT_TRUE(failed(outcome)) << c.setting;
      EXPECT_EQ(failed(outcome)->message, c.error);
      // A wrong name won't mend itself, so trying again is ruled out.
      EXPECT_FALSE(failed(outcome)->retryable);
    } else {
      EXPECT_EQ(output(outcome)["posted"]["channel"], c.channel) << c.setting;
    }
  }
}

TEST_F(DiscordSteps, TheChannelListKeepsTextAndNewsChannelsByPositionGuildByGuild) {
  struct Case {
    std::string name;
    Json guilds;
    std::map<std::string, Json> channels;
    Json expected_ids;  // the listed ids in order
    // Requests under "guilds/", which shows that skipped servers weren't even asked.
    std::size_t channel_requests;
  };
  const auto guild = [](const std::string& id, Json name = "G") {
    return Json{{"id", id}, {"name", name}};
  };
  // A null position leaves the key out altogether, while a null type is sent as null, so the two
  // make different malformed channels.
  const auto ch = [](const std::string& id, Json type, Json position) {
    Json c = {{"id", id}, {"name", "c" + id}, {"type", type}};
    if (!position.is_null()) c["position"] = position;
    return c;
  };
  // Server i has one channel with the id 100 + i, so thirty servers offer 101 to 130 and the first
  // 25 of them give 101 to 125.
  Json thirty = Json::array();
  std::map<std::string, Json> thirty_channels;
  for (int i = 1; i <= 30; ++i) {
    thirty.push_back(guild(std::to_string(i)));
    thirty_channels[std::to_string(i)] = Json::array({ch(std::to_string(100 + i), 0, 0)});
  }
  Json first25 = Json::array();
  for (int i = 1; i <= 25; ++i) first25.push_back(std::to_string(100 + i));
  // A type must be the integer 0 or 5: 0.0, "0" and null are dropped. In the position case E has
  // -2 and comes first; D has none, F has 1.5 and G is too large, and all three count as 0 and
  // keep their order; B and C tie at 1 and keep theirs; A at 3 is last. Sorting stays within a
  // server, so a2 at position 2 still precedes b1 at position 1 of the next server.
  const std::vector<Case> cases = {
      {"types 0 and 5 only",
       Json::array({guild("1")}),
       {{"1", Json::array({ch("10", 0, 1), ch("11", 2, 0), ch("12", 4, 0), ch("13", 5, 2),
                           ch("14", 13, 0), ch("15", 15, 0), ch("16", 0.0, 0), ch("17", "0", 0),
                           ch("18", nullptr, 0)})}},
       Json::array({"10", "13"}),
       1},
      {"stable by position, missing as 0",
       Json::array({guild("1")}),
       {{"1", Json::array({ch("A", 0, 3), ch("B", 0, 1), ch("C", 0, 1), ch("D", 0, nullptr),
                           ch("E", 0, -2), ch("F", 0, 1.5), ch("G", 0, 18446744073709551615ULL)})}},
       Json::array({"E", "D", "F", "G", "B", "C", "A"}),
       1},
      {"never sorted across guilds",
       Json::array({guild("1"), guild("2")}),
       {{"1", Json::array({ch("a2", 0, 2)})}, {"2", Json::array({ch("b1", 0, 1)})}},
       Json::array({"a2", "b1"}),
       2},
      {"only the first 25 guilds", thirty, thirty_channels, first25, 25},
      {"no server", Json::array(), {}, Json::array(), 0},
      {"an object instead of the list", Json{{"guilds", Json::array()}}, {}, Json::array(), 0},
      {"a channel list that is no list",
       Json::array({guild("1")}),
       {{"1", Json{{"x", 1}}}},
       Json::array(),
       1},
      {"a guild id that isn't digits is never asked",
       Json::array({guild("1/../../users/@me"), guild(""), Json{{"id", 7}}, guild("2")}),
       {{"2", Json::array({ch("b1", 0, 1)})}},
       Json::array({"b1"}),
       1},
  };
  for (const auto& c : cases) {
    peer.set_guilds(c.guilds);
    for (const auto& [g, list] : c.channels) peer.set_channels(g, list);
    const std::size_t before = peer.calls().size();
    auto listed = list_discord_channels(*road.host, bot);
    // The odd shapes in the table are no errors: a servers answer or a channel list that isn't an
    // array gives an empty listing.
    ASSERT_TRUE(listed) << c.name << ": " << listed.error().message;
    Json ids = Json::array();
    for (const auto& r : *listed) ids.push_back(r["id"]);
    EXPECT_EQ(ids, c.expected_ids) << c.name;
    const auto calls = peer.calls();
    std::size_t channel_requests = 0;
    for (std::size_t i = before; i < calls.size(); ++i)
      channel_requests += calls[i].path.starts_with("guilds/");
    EXPECT_EQ(channel_requests, c.channel_requests) << c.name;
  }

  // The records, and a guild without a name.
  peer.set_guilds(Json::array({Json{{"id", "1"}}}));
  peer.set_channels("1", Json::array({ch("10", 0, 0)}));
  auto one = list_discord_channels(*road.host, bot);
  ASSERT_TRUE(one);
  // A server without a name is kept, with null in "guild"; its id is still there to tell channels
  // apart.
  EXPECT_EQ(*one,
            Json::array({{{"id", "10"}, {"name", "c10"}, {"guild", nullptr}, {"guildId", "1"}}}));
}

TEST_F(DiscordSteps, AFailedChannelRequestFailsTheWholeListingRetryableByStatus) {
  peer.set_guilds(Json::array({{{"id", "1"}}, {{"id", "2"}}, {{"id", "3"}}}));
  // All three servers have a usable channel, so a listing that swallowed the failure of the third
  // would come back with two entries instead of an error.
  for (const char* g : {"1", "2", "3"})
    peer.set_channels(g, Json::array({{{"id", std::string("10") + g}, {"type", 0}}}));
  struct Case {
    unsigned status;
    bool retryable;
  };
  // A 403 needs someone to change the permissions, while 429 and 503 can pass by themselves.
  for (const Case c : {Case{403, false}, Case{429, true}, Case{503, true}}) {
    // A rate limit has its own helper because it also carries a wait in seconds; 0.25 has to come
    // back as at least 250 ms.
    if (c.status == 429)
      peer.fail_next_rate_limited("guilds/3/", 0.25);
    else
      peer.fail_next("guilds/3/", c.status, 50001, "Missing Access");
    auto listed = list_discord_channels(*road.host, bot);
    ASSERT_FALSE(listed) << c.status;
    EXPECT_EQ(listed.error().retryable, c.retryable) << c.status;
    if (c.status == 429) {
      ASSERT_TRUE(listed.error().wait_ms) << "Discord's retry_after is kept";
      EXPECT_GE(*listed.error().wait_ms, 250u);
    }
  }
}

TEST_F(DiscordSteps, AReplySplitsLongTextAndOnlyItsFirstPieceReferencesTheMessage) {
  // The text has 1800 + 1 + 2700 = 4501 characters. The first piece ends at the line break and
  // keeps it, at 1801 characters; the 2700 letters left have no break, so they are cut at 2000,
  // leaving 700.
  const std::string text = std::string(1800, 'a') + "\n" + std::string(2700, 'b');
  auto out =
      output(run(discord_reply_run,
                 {{"text", "{{answer}}"}, {"channel", "{{channel}}"}, {"message", "{{messageId}}"}},
                 {{"answer", text},
                  {"channel", kGeneral},
                  {"messageId", "1200000000000000001"},
                  {"link",
                   "https://discord.com/channels/1000000000000000001/1100000000000000001/"
                   "1200000000000000001"}}));
  const auto messages = peer.messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].body["content"], std::string(1800, 'a') + "\n");
  EXPECT_EQ(messages[1].body["content"], std::string(2000, 'b'));
  EXPECT_EQ(messages[2].body["content"], std::string(700, 'b'));
  // With fail_if_not_exists false, Discord still posts the text when the message replied to has
  // been deleted.
  EXPECT_EQ(messages[0].body["message_reference"],
            (Json{{"message_id", "1200000000000000001"}, {"fail_if_not_exists", false}}));
  EXPECT_FALSE(messages[1].body.contains("message_reference"));
  EXPECT_FALSE(messages[2].body.contains("message_reference"));
  // Each piece is a message of its own, and all their ids are handed on.
  EXPECT_EQ(out["posted"]["messageIds"].size(), 3u);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].title, "Reply in Discord?");
  // The 40 are bytes: 37 of ASCII and 3 for the opening quotation mark in UTF-8.
  EXPECT_EQ(cards[0].message.substr(0, 40), "The bot replies in the conversation: \u201c");
  // The trigger's link points at the replied message: the card shows it as it came.
  EXPECT_EQ(
      (*cards[0].link)(cards[0].data),
      "https://discord.com/channels/1000000000000000001/1100000000000000001/1200000000000000001");
}

TEST_F(DiscordSteps, IdsThatArentDigitsReachNothing) {
  struct Case {
    registry::RunFunction fn;
    Json settings;
  };
  // Channel, message and emoji each become part of a request path, so slashes, dots or a question
  // mark in them could lead to another endpoint. The emoji ".." is refused too, as it would climb
  // one path segment.
  const std::vector<Case> cases = {
      {discord_reply_run,
       {{"text", "hi"}, {"channel", "1/../../guilds/9/bans/5"}, {"message", "1"}}},
      {discord_reply_run,
       {{"text", "hi"}, {"channel", kGeneral}, {"message", "1/../../../guilds/9/bans/5"}}},
      {discord_react_run,
       {{"emoji", "x"}, {"channel", "1/../../guilds/9/bans/5"}, {"message", "1"}}},
      {discord_react_run, {{"emoji", "x"}, {"channel", kGeneral}, {"message", "1?x=../"}}},
      {discord_react_run,
       {{"emoji", ".."}, {"channel", kGeneral}, {"message", "1200000000000000001"}}},
  };
  for (const auto& c : cases) {
    auto outcome = run(c.fn, c.settings);
    ASSERT_TRUE(failed(outcome)) << c.settings.dump();
    EXPECT_FALSE(failed(outcome)->retryable);
  }
  // Reads aren't ruled out here, but no path may contain the injected part and nothing may be
  // written.
  for (const auto& call : step_calls()) {
    EXPECT_EQ(call.path.find("bans"), std::string::npos) << call.path;
    EXPECT_NE(call.method, "POST") << call.path;
    EXPECT_NE(call.method, "PUT") << call.path;
  }
  EXPECT_TRUE(peer.messages().empty());
  EXPECT_TRUE(peer.reactions().empty());

  // An edited card is held to the same rule: nothing goes out.
  edit_card = [](Json& data) { data["channel"] = "1/../../guilds/9/bans/5"; };
  // The configured channel is valid, so the card does come up; the bad value arrives only with the
  // approval. That is why the data has to be checked again after the answer.
  auto edited = run(discord_send_run, {{"channel", kGeneral}, {"text", "hi"}});
  ASSERT_TRUE(failed(edited));
  EXPECT_NE(failed(edited)->message.find("nothing was done"), std::string::npos)
      << failed(edited)->message;
  EXPECT_TRUE(peer.messages().empty());
}

TEST_F(DiscordSteps, TheCardsEditsAreWhatGoesOutAndItsLinkFollowsOnlyTheSameChannel) {
  // The edit changes both where the message goes and what it says, so a step that went on using
  // its settings would fail on either.
  edit_card = [](Json& data) {
    data["channel"] = "1100000000000000011";
    data["text"] = "edited";
  };
  const Json input = {
      {"link",
       "https://discord.com/channels/1000000000000000001/1100000000000000001/1200000000000000001"}};
  auto out = output(run(discord_send_run, {{"channel", kGeneral}, {"text", "original"}}, input));
  ASSERT_EQ(peer.messages().size(), 1u);
  EXPECT_EQ(peer.messages()[0].channel, "1100000000000000011");
  EXPECT_EQ(peer.messages()[0].body["content"], "edited");
  // The output reports the edited values, so later steps see what was really posted.
  EXPECT_EQ(out["posted"]["channel"], "1100000000000000011");
  EXPECT_EQ(out["posted"]["text"], "edited");
  ASSERT_EQ(cards.size(), 1u);
  // Shown before the edit: the input's link into the same channel.
  EXPECT_EQ((*cards[0].link)(cards[0].data), input["link"]);
  // Once the channel is another one, neither that link nor a built one fits.
  Json moved = cards[0].data;
  // The link function judges the data it is given at that moment, so the same card gives a link
  // for one channel and an empty string for another.
  moved["channel"] = "1100000000000000011";
  EXPECT_EQ((*cards[0].link)(moved), "");
}

TEST_F(DiscordSteps, PracticeDryRunAndNoConfirmSendNothingOrAskNothing) {
  const Json settings = {{"channel", kGeneral}, {"text", "hi"}};
  Json practice = settings;
  practice["practice"] = true;
  // The input is null, so the output is exactly these two keys. wouldDo has the same shape as the
  // card's data.
  auto p = output(run(discord_send_run, practice));
  EXPECT_EQ(
      p,
      (Json{{"practice", true},
            {"wouldDo", {{"channel", kGeneral}, {"replyTo", ""}, {"text", "hi"}, {"title", ""}}}}));
  dry = registry::DryRun::Yes;
  // One settings object holds the keys that all four steps need, so each gets past its own
  // required fields and stops only because of the dry run.
  for (auto fn : {discord_send_run, discord_reply_run, discord_react_run, discord_dm_me_run}) {
    auto d = output(run(fn, {{"channel", kGeneral},
                             {"message", "1200000000000000001"},
                             {"text", "hi"},
                             {"emoji", "x"}}));
    EXPECT_EQ(d["dryRun"], true);
  }
  // The webhook step runs apart from the others because it needs the webhook's account instead of
  // the bot.
  auto w = output(run(discord_webhook_run, {{"text", "hi"}}, nullptr, hook));
  EXPECT_EQ(w["dryRun"], true);
  EXPECT_TRUE(cards.empty());
  // Nothing but nothing: not even the guild look-up for the card's link.
  EXPECT_TRUE(step_calls().empty()) << step_calls().front().path;

  dry = registry::DryRun::No;
  // Turning confirm off skips the card but still does the work, unlike practice and the dry run.
  Json quiet = settings;
  quiet["confirm"] = false;
  output(run(discord_send_run, quiet));
  output(run(discord_react_run, {{"emoji", "x"},
                                 {"channel", kGeneral},
                                 {"message", "1200000000000000001"},
                                 {"confirm", false}}));
  EXPECT_TRUE(cards.empty());
  // The channel look-up serves only the card's link, so without a card it isn't made.
  EXPECT_EQ(step_count(std::string("channels/") + kGeneral, "GET"), 0u);
  EXPECT_EQ(peer.messages().size(), 1u);
  EXPECT_EQ(peer.reactions().size(), 1u);
}

TEST_F(DiscordSteps, DmMeOpensTheOwnersChannelThroughTheAccountsOwnerPlaceholder) {
  // The input is a plain string and has no fields to pass on, so the output keeps it under
  // "input".
  auto out =
      output(run(discord_dm_me_run, {{"title", "Deploy"}, {"text", "done"}}, "plain text input"));
  std::vector<test::DiscordPeer::Call> opens;
  for (const auto& c : step_calls())
    if (c.path == "users/@me/channels") opens.push_back(c);
  ASSERT_EQ(opens.size(), 1u);
  // The test gives the step no recipient; the real owner's id in the body shows that the
  // placeholder was replaced before the request left.
  EXPECT_EQ(Json::parse(opens[0].body), (Json{{"recipient_id", peer.owner_id}}));
  ASSERT_EQ(peer.messages().size(), 1u);
  EXPECT_EQ(peer.messages()[0].channel, peer.dm_channel);
  EXPECT_EQ(peer.messages()[0].body["embeds"],
            (Json::array({{{"title", "Deploy"}, {"description", "done"}}})));
  EXPECT_EQ(out["input"], "plain text input");
  EXPECT_EQ(out["posted"]["channel"], peer.dm_channel);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].title, "Send yourself a Discord message?");
  // The card quotes the text only, although the title is sent as well.
  EXPECT_EQ(cards[0].message, "The bot messages you: \u201cdone\u201d");

  peer.dm_without_id = true;
  auto missing = run(discord_dm_me_run, {{"text", "again"}});
  ASSERT_TRUE(failed(missing));
  EXPECT_EQ(failed(missing)->message, "Discord didn't open a direct message.");
  EXPECT_TRUE(failed(missing)->retryable);
  EXPECT_EQ(peer.messages().size(), 1u);
}

TEST_F(DiscordSteps, AWebhookPostsToItsOwnAddressWithoutTheBotsToken) {
  auto out = output(run(discord_webhook_run,
                        {{"text", "hello"}, {"username", std::string(100, 'n')}}, nullptr, hook));
  ASSERT_EQ(peer.messages().size(), 1u);
  EXPECT_EQ(peer.messages()[0].via, "webhook");
  // 100 letters are cut to 79 and an ellipsis, which makes the 80 characters Discord allows for a
  // username.
  EXPECT_EQ(peer.messages()[0].body["username"], std::string(79, 'n') + "\u2026");
  EXPECT_EQ(peer.messages()[0].body["allowed_mentions"], (Json{{"parse", {"users"}}}));
  const auto calls = step_calls();
  // A card was shown, yet the post is the only call: there is no channel look-up for a webhook.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "webhooks/" + peer.webhook_id + "/" + peer.webhook_token);
  // With wait=true Discord answers with the message it created, and the id in "posted" comes from
  // there.
  EXPECT_EQ(calls[0].query, "wait=true");
  EXPECT_EQ(calls[0].auth, "none");
  // There is no "channel" key, unlike a bot's post, because the step knows only the webhook and
  // not where it leads.
  EXPECT_EQ(out["posted"], (Json{{"messageIds", {peer.messages()[0].id}}, {"text", "hello"}}));
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].message, "Post through the webhook: \u201chello\u201d");

  // A blank username is left out of the body, so the webhook posts under its own name.
  output(run(discord_webhook_run, {{"text", "again"}, {"username", "  "}}, nullptr, hook));
  EXPECT_FALSE(peer.messages().back().body.contains("username"));

  // A webhook can't do a bot's work: the accounts service refuses anything but its own post.
  auto refused = run(discord_send_run, {{"channel", kGeneral}, {"text", "hi"}, {"confirm", false}},
                     nullptr, hook);
  ASSERT_TRUE(failed(refused));
  EXPECT_EQ(failed(refused)->message, "A webhook can only post messages.");
  // Its address holds its token: a failure that names where it went must not show it.
  peer.fail_next_dropped("webhooks/");
  // A dropped connection may work next time, so it is retryable, but its text must leave out the
  // address.
  auto unreachable = run(discord_webhook_run, {{"text", "hi"}, {"confirm", false}}, nullptr, hook);
  ASSERT_TRUE(failed(unreachable));
  EXPECT_TRUE(failed(unreachable)->retryable);
  EXPECT_EQ(failed(unreachable)->message.find(peer.webhook_token), std::string::npos)
      << failed(unreachable)->message;

  // The empty string keeps run() from falling back to the bot, so the step sees that no account is
  // chosen.
  auto no_account = run(discord_webhook_run, {{"text", "hi"}}, nullptr, std::string());
  ASSERT_TRUE(failed(no_account));
  EXPECT_EQ(failed(no_account)->message,
            "Choose a Discord webhook in this step's settings (add one in Pipelines \u2192 "
            "Accounts \u2192 Discord).");
}

TEST_F(DiscordSteps, ReactionsSendTheEmojiAsItsPathBytes) {
  struct Case {
    std::string emoji;
    // The path segment as it was sent, still percent-encoded.
    std::string raw;
    // What the output reports: the emoji as the user wrote it, without outer spaces.
    std::string reacted;
  };
  // Custom emoji shrink to name:id, losing the angle brackets and the leading "a:" or colon, and
  // their colon isn't encoded. Anything else is percent-encoded byte by byte, so the slash in "a
  // b/c" becomes %2F and can't open a new path segment. A lone "<" is no custom emoji and is
  // encoded like other text.
  const std::vector<Case> cases = {
      {" \xF0\x9F\x91\x80 ", "%F0%9F%91%80", "\xF0\x9F\x91\x80"},
      {"<a:party:1234567890>", "party:1234567890", "<a:party:1234567890>"},
      {"<:blob:42>", "blob:42", "<:blob:42>"},
      {":blob:42", "blob:42", ":blob:42"},
      {"<", "%3C", "<"},
      {"a b/c", "a%20b%2Fc", "a b/c"},
  };
  const Json input = {{"channel", kGeneral}, {"messageId", "1200000000000000001"}};
  for (const auto& c : cases) {
    auto out = output(run(discord_react_run,
                          {{"emoji", c.emoji},
                           {"channel", "{{channel}}"},
                           {"message", "{{messageId}}"},
                           {"confirm", false}},
                          input));
    ASSERT_FALSE(peer.reactions().empty()) << c.emoji;
    EXPECT_EQ(peer.reactions().back().raw, c.raw) << c.emoji;
    EXPECT_EQ(out["reacted"], c.reacted);
  }

  // With a card: the input's link into that message is shown, and no guild is looked up.
  const std::size_t before = step_calls().size();
  Json linked = input;
  // The spaces around the link must be trimmed for it to be used, and "@me" stands where a server
  // id would be, as in a direct message.
  linked["link"] = " https://discord.com/channels/@me/1100000000000000001/1200000000000000001 ";
  output(
      run(discord_react_run,
          {{"emoji", "\xF0\x9F\x91\x8D"}, {"channel", "{{channel}}"}, {"message", "{{messageId}}"}},
          linked));
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].title, "React in Discord?");
  EXPECT_EQ(cards[0].message, "The bot adds \xF0\x9F\x91\x8D to the message.");
  EXPECT_EQ((*cards[0].link)(cards[0].data),
            "https://discord.com/channels/@me/1100000000000000001/1200000000000000001");
  // The one new call is the reaction itself.
  EXPECT_EQ(step_calls().size(), before + 1);
  // Without one, the channel's guild gives the message's link.
  output(run(discord_react_run,
             {{"emoji", "x"}, {"channel", "{{channel}}"}, {"message", "{{messageId}}"}}, input));
  EXPECT_EQ(
      (*cards.back().link)(cards.back().data),
      "https://discord.com/channels/1000000000000000001/1100000000000000001/1200000000000000001");

  // The message "1" is all digits and passes, so the failure can only be about the emoji.
  auto blank = run(discord_react_run, {{"emoji", "  "}, {"channel", kGeneral}, {"message", "1"}});
  ASSERT_TRUE(failed(blank));
  EXPECT_EQ(failed(blank)->message, "Choose the emoji, such as \xF0\x9F\x91\x80.");
  auto nothing = run(discord_react_run,
                     {{"emoji", "x"}, {"channel", "{{channel}}"}, {"message", "{{messageId}}"}});
  // With no input both templates come out blank, and the message points to the likely cause
  // instead of complaining about an id.
  ASSERT_TRUE(failed(nothing));
  EXPECT_EQ(failed(nothing)->message,
            "There's no message to react to. Put this after a Discord trigger.");
}

TEST_F(DiscordSteps, UploadsSendPayloadJsonAndTheFileAsMultipartParts) {
  test::TempDir files;
  const fs::path report = files.path() / "report.pdf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the step reads it.
  std::ofstream(report, std::ios::binary) << "%PDF-1.7 bytes";
  auto out = output(run(discord_upload_run,
                        {{"channel", kGeneral},
                         {"channelName", "general"},
                         {"comment", "{{note}}"},
                         {"file", "{{path}}"}},
                        {{"path", report.string()}, {"note", std::string(2500, 'c')}}));
  ASSERT_EQ(peer.messages().size(), 1u);
  const auto parts = peer.messages()[0].parts;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "payload_json");
  EXPECT_EQ(parts[0].content_type, "application/json");
  // A comment is cut, not split as a reply is: 2500 letters become 1999 and an ellipsis, 2000
  // characters in all. The attachment's id 0 ties it to the part named files[0].
  EXPECT_EQ(Json::parse(parts[0].bytes),
            (Json{{"content", std::string(1999, 'c') + "\u2026"},
                  {"allowed_mentions", {{"parse", {"users"}}}},
                  {"attachments", {{{"id", 0}, {"filename", "report.pdf"}}}}}));
  EXPECT_EQ(parts[1].name, "files[0]");
  EXPECT_EQ(parts[1].file_name, "report.pdf");
  EXPECT_EQ(parts[1].content_type, "application/octet-stream");
  EXPECT_EQ(parts[1].bytes, "%PDF-1.7 bytes");
  EXPECT_EQ(
      out["uploaded"],
      (Json{{"channel", kGeneral}, {"messageId", peer.messages()[0].id}, {"name", "report.pdf"}}));
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].title, "Upload to Discord?");
  // The file has 14 bytes and shows as 1 KB, so the size isn't rounded down.
  EXPECT_EQ(cards[0].message, "The bot shares report.pdf (1 KB) in #general.");
  EXPECT_EQ((*cards[0].link)(cards[0].data),
            std::string("https://discord.com/channels/") + kGuild + "/" + kGeneral);

  // Sizes on the card, the 20 MB line, folders, and a file gone while the card waited.
  struct Case {
    std::string name;
    std::uint64_t size;
    std::string message;  // the card's, or the failure's
    bool fails;
    // Whether the step fails; when it does, message is compared with the error and not with a
    // card.
    bool retryable;
  };
  const std::string too_big =
      "Discord takes files up to 20 MB (more on boosted servers, which Talvick doesn't check).";
  // The limit is 20 * 1024 * 1024 = 20'971'520 bytes and is itself allowed, shown as 20480 KB; one
  // byte more is refused. An empty file is sent, as 0 KB. No channelName is set, so these cards
  // show the channel's id.
  const std::vector<Case> cases = {
      {"empty.txt", 0, "The bot shares empty.txt (0 KB) in 1100000000000000001.", false, false},
      {"edge.bin", 20'971'520, "The bot shares edge.bin (20480 KB) in 1100000000000000001.", false,
       false},
      {"over.bin", 20'971'521, too_big, true, false},
  };
  for (const auto& c : cases) {
    const fs::path p = files.path() / c.name;
    { std::ofstream(p, std::ios::binary) << std::string(c.size, 'z'); }
    // Marks for this case, as cards and calls pile up over the whole test.
    const std::size_t before_cards = cards.size(), before_calls = step_calls().size();
    auto outcome =
        run(discord_upload_run, {{"channel", kGeneral}, {"comment", ""}, {"file", p.string()}});
    if (c.fails) {
      ASSERT_TRUE(failed(outcome)) << c.name;
      EXPECT_EQ(failed(outcome)->message, c.message);
      // The size is checked before the card and the channel look-up, so a refused file costs no
      // request.
      EXPECT_EQ(step_calls().size(), before_calls) << "nothing was asked";
    } else {
      output(outcome);
      ASSERT_EQ(cards.size(), before_cards + 1) << c.name;
      EXPECT_EQ(cards.back().message, c.message);
      // The full byte count must arrive, which at the limit would show a body cut short on the
      // way.
      EXPECT_EQ(peer.messages().back().parts[1].bytes.size(), c.size);
      EXPECT_EQ(Json::parse(peer.messages().back().parts[0].bytes)["content"], "");
    }
    fs::remove(p);
  }
  // The spaces around the path are trimmed, and the error shows the trimmed path.
  auto folder =
      run(discord_upload_run, {{"channel", kGeneral}, {"file", " " + files.path().string() + " "}});
  ASSERT_TRUE(failed(folder));
  EXPECT_EQ(failed(folder)->message, files.path().string() + " isn't a file.");

  const fs::path fleeting = files.path() / "fleeting.txt";
  std::ofstream(fleeting) << "here";
  const std::size_t posted = peer.messages().size();
  // The file exists when the card is made and is gone when the approval returns, so the step has
  // to cope with a failing read at that late point.
  before_answer = [&] { fs::remove(fleeting); };
  auto gone = run(discord_upload_run, {{"channel", kGeneral}, {"file", fleeting.string()}});
  ASSERT_TRUE(failed(gone));
  EXPECT_TRUE(failed(gone)->message.starts_with("Can't read " + fleeting.string() + ": "))
      << failed(gone)->message;
  // The file may come back, so this is retryable, unlike a file over the limit.
  EXPECT_TRUE(failed(gone)->retryable);
  EXPECT_EQ(peer.messages().size(), posted);
}

TEST_F(DiscordSteps, DiscordsRefusalsKeepTheirWaitAndRetryability) {
  peer.fail_next_rate_limited("channels/", 1.5);
  // With confirm off there is no channel look-up for a card, so the failure queued for "channels/"
  // meets the post itself. The same holds for the refusals further down.
  auto limited = run(discord_send_run, {{"channel", kGeneral}, {"text", "hi"}, {"confirm", false}});
  ASSERT_TRUE(failed(limited));
  EXPECT_TRUE(failed(limited)->retryable);
  ASSERT_TRUE(failed(limited)->wait_ms);
  // Discord gives the wait in seconds, the step in milliseconds: 1.5 becomes at least 1500.
  EXPECT_GE(*failed(limited)->wait_ms, 1500u);

  peer.fail_next("channels/", 403, 50013, "Missing Permissions");
  auto refused = run(discord_send_run, {{"channel", kGeneral}, {"text", "hi"}, {"confirm", false}});
  ASSERT_TRUE(failed(refused));
  EXPECT_FALSE(failed(refused)->retryable);

  // Discord's own codes read as sentences; a token Discord no longer takes is the user's to mend.
  struct Refusal {
    unsigned status;
    int code;
    std::string message;
    bool checks_retryable = true;  // false: the accounts service decides
  };
  // The sentence depends on Discord's own code as well as the status: 10003 names the channel and
  // 50013 the permissions. The 401 has no such code and is worded by what it means for the token.
  const std::vector<Refusal> refusals = {
      {404, 10003, "Discord can't find that channel."},
      {403, 50013,
       "The bot isn't allowed to do that in this channel (check its role's permissions)."},
      {401, 0, "Discord no longer accepts this bot's token (it was reset). Paste the new one.",
       false},
  };
  for (const auto& r : refusals) {
    peer.fail_next("channels/", r.status, r.code, "refused");
    // After a 401 the accounts service asks Discord about the token itself before it gives up.
    if (r.status == 401) peer.fail_next("users/@me", 401, 0, "401: Unauthorized");
    auto outcome =
        run(discord_send_run, {{"channel", kGeneral}, {"text", "hi"}, {"confirm", false}});
    ASSERT_TRUE(failed(outcome)) << r.status;
    EXPECT_EQ(failed(outcome)->message, r.message);
    if (r.checks_retryable) {
      EXPECT_FALSE(failed(outcome)->retryable);
    }
    // Errors are shown to the user, so none of them may quote the token.
    EXPECT_EQ(failed(outcome)->message.find(peer.bot_token), std::string::npos);
  }
  for (const auto& c : step_calls()) EXPECT_NE(c.auth, "wrong");
}

}  // namespace
}  // namespace talvick::pipelines::nodes::discord
