// The Slack triggers and steps through the real accounts service against the Slack stand-in
// (tests/support/slack_peer.h): the Web API calls with their token kinds, the catch-up's paging
// and limits on an injected clock, the live events the triggers take, and what each step sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>

#include "core/endpoints.h"
#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/requests.h"
#include "pipelines/auth/slack_accounts.h"
#include "pipelines/engine/host.h"
#include "pipelines/live/socket_mode.h"
#include "pipelines/nodes/slack/actions.h"
#include "pipelines/nodes/slack/api.h"
#include "pipelines/nodes/slack/trigger.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/slack_peer.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::nodes::slack {
namespace {

using test::SlackPeer;

// The peer's messages are written at 1767000000.xxxxxx.
constexpr std::uint64_t kNow = 1'767'000'600'000;

// Fixture shared by the tests here. Members are built in the order they are declared, not in the
// order of the initializer list, and several depend on earlier ones: the peer needs the test CA,
// the store needs the temporary directory, and the endpoint override reads the peer's origins and
// ports. Keep that order when adding a member.
class SlackNodesTest : public ::testing::Test {
 protected:
  // The endpoint override is in place before the body runs, so the account sign-up below already
  // goes to the peer. The body fills in the store, secrets and HTTP client first, because the
  // sign-up is handed that same context.
  SlackNodesTest()
      : shared(store::make_shared_store(store::PipelinesStore::open(
            store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt))),
        scoped([this](core::Endpoints& e) {
          e.slack_api = peer.api_origin();
          e.slack_files = peer.files_origin();
          e.test.extra_ca_pem = ca.ca_pem();
          // Maps each host name the peer serves to its loopback port, so code under test can keep
          // using ordinary host names while its connections end at the peer.
          for (auto& [name, port] : peer.routes()) e.test.loopback_ports[name] = port;
        }) {
    accounts->store = shared;
    accounts->secrets = std::make_shared<platform::fake::MemorySecretStore>();
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    // The sign-up gets the same fixed time as the rest of the fixture. When it fails, the
    // expectation records the message and the account stays empty; the test body still runs, so
    // this message is the one to read first.
    auto added = runtime.block_on(
        auth::add_slack_account(accounts, peer.app_token, peer.bot_token, peer.user_token, std::nullopt, kNow));
    EXPECT_TRUE(added) << (added ? "" : added.error().message);
    if (added) account = added->id;
    // Account calls run synchronously on the fixture's runtime and carry kNow, whatever time a
    // test passes to poll. A test that polls at kNow + 5 therefore moves only the trigger's clock,
    // not the account service's.
    host->on_account_call = [this](const std::string& id, engine::ApiRequest request) {
      return runtime.block_on(auth::send_account_request(accounts, id, std::move(request), kNow));
    };
    // Stands in for the live connection. Both arguments are ignored, so the first poll that asks
    // takes the whole queue. A set live_failure returns before the queue is touched, which leaves
    // queued events for a later poll. A moved-from vector has no guaranteed contents, so the queue
    // is cleared explicitly after being handed over.
    host->on_live_events = [this](const std::string&, const std::string&) -> core::Result<engine::LiveBatch> {
      ++live_calls;
      if (live_failure) return core::fail(core::ErrorKind::Other, *live_failure);
      engine::LiveBatch batch{std::move(queued), identity(), connects};
      queued.clear();
      return batch;
    };
  }
  // Drops the context's HTTP client while the runtime it was created on still exists. The context
  // is a shared pointer, so waiting for its own destruction would leave that moment to whoever
  // holds it last.
  ~SlackNodesTest() override { accounts->http.reset(); }

  // The ids that come with each live batch. The triggers need them to recognise the account's own
  // user, for mentions, direct messages and reactions, and to drop what its own bot posted.
  Json identity() const {
    return {{"teamId", peer.team_id}, {"userId", peer.user_id}, {"botUserId", peer.bot_user_id}, {"botId", peer.bot_id}};
  }
  // Wraps an inner event the way the Events API delivers it. Slash commands use a different
  // envelope type and are written out in full by the tests that need them.
  static Json event(Json inner) { return {{"envelopeType", "events_api"}, {"event", std::move(inner)}}; }
  // The workflow and node name is fixed, so triggers made with this helper in one test are all
  // given the same name, and the saved position's key is built from that name and the account.
  // Tests that need separate positions construct the state themselves with names of their own.
  std::unique_ptr<SlackTriggerState> trigger(SlackTriggerKind kind, Json settings) {
    return std::make_unique<SlackTriggerState>(std::move(settings), "wf/t1", account, host, kind);
  }
  // Folds a check's result into one list, so a single comparison covers items and errors alike. A
  // failed check becomes one entry such as "failed: Choose a channel…", and an item without text
  // becomes an empty string.
  static std::vector<std::string> texts(const engine::TriggerItems& items) {
    std::vector<std::string> out;
    if (!items) {
      out.push_back("failed: " + items.error().message);
      return out;
    }
    for (const Json& i : *items) out.push_back(i.value("text", ""));
    return out;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (auto& c : peer.calls()) out.push_back(c.method + "/" + c.token_kind);
    return out;
  }
  // Only moves a mark; the peer's record is kept whole. new_calls then looks from that mark
  // onwards, so setup traffic and earlier checks don't count.
  void forget_calls() { calls_before = peer.calls().size(); }
  std::vector<SlackPeer::Call> new_calls(const std::string& method) const {
    std::vector<SlackPeer::Call> out;
    // One snapshot serves both the bound and the elements, so a call recorded by the peer in the
    // meantime can't put the two out of step.
    auto all = peer.calls();
    for (std::size_t i = calls_before; i < all.size(); ++i)
      if (all[i].method == method) out.push_back(all[i]);
    return out;
  }

  test::TestCa ca;
  SlackPeer peer{ca};
  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  test::ScopedEndpoints scoped;
  core::Runtime runtime{2, 2};
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  // Id of the account added by the constructor, empty if that failed. Steps read it at each run,
  // so a test can clear it to act as an unconnected step and must restore it afterwards.
  std::string account;
  std::vector<Json> queued;
  // Number of the connection session reported with each batch. A trigger catches up from history
  // once for each value, so raising it plays a reconnection.
  std::uint64_t connects = 1;
  // When set, every request for live events fails with this text until the test resets it.
  std::optional<std::string> live_failure;
  // Counts requests for live events, failed ones included, so a test can show that a check stopped
  // before reaching them.
  int live_calls = 0;
  std::size_t calls_before = 0;

  // Steps: cards are recorded, edited when a test says so, and approved.
  registry::StepOutcome run(registry::RunFunction fn, const Json& settings, const Json& input = nullptr,
                            registry::DryRun testing = registry::DryRun::No) {
    // The request is recorded before the edit, so cards holds what the user would have been shown,
    // while the step receives the edited copy. Comparing the two proves which text a step really
    // sends. The handler reads edit_card when the card appears, so an edit stays in force for
    // later runs until it is replaced or set to null.
    host->on_notify_approval = [this](registry::ApprovalRequest r) {
      cards.push_back(r);
      Json data = r.data;
      if (edit_card) edit_card(data);
      return registry::ApprovalDecision::approved(data);
    };
    registry::StepContext c{account, *host, "n1", static_cast<std::int64_t>(kNow), info, hidden, 0, testing};
    return fn(c, settings, input);
  }
  // A failed step is reported with its own message and yields null, so the test carries on and the
  // assertions after it may fail too; the first failure names the cause.
  static Json output(const registry::StepOutcome& o) {
    if (auto* f = std::get_if<registry::StepFailed>(&o)) ADD_FAILURE() << f->error.message;
    auto* out = std::get_if<registry::StepOutput>(&o);
    return out ? out->value : Json();
  }
  // The placeholder makes a step that unexpectedly succeeded show up as a readable mismatch
  // instead of an empty string.
  static std::string failure(const registry::StepOutcome& o) {
    auto* f = std::get_if<registry::StepFailed>(&o);
    return f ? f->error.message : "(no failure)";
  }
  registry::RunInfo info{"run", "wf", "Replies", "t"};
  // Handed to each step through its context. The channel-reading step adds its transcript here,
  // and the list is not emptied between runs.
  std::vector<std::string> hidden;
  std::vector<registry::ApprovalRequest> cards;
  std::function<void(Json&)> edit_card;
};

TEST_F(SlackNodesTest, CatchUpStartsAtTheNewestMessageThenPagesBackToTheCursor) {
  peer.add_history("C0GENERAL", "before the trigger");
  auto t = trigger(SlackTriggerKind::Message, {{"channel", "C0GENERAL"}, {"channelName", "general"}});
  // The first check only sets the start: nothing from before counts.
  EXPECT_EQ(texts(t->poll(kNow)), std::vector<std::string>{});
  // The peer spaces its messages 100 microseconds apart, so the first one is .000100. Its time
  // becomes the position although no item came out of the check.
  EXPECT_EQ(host->cursors().at(t->cursor_key()), "1767000000.000100");

  // 130 messages while the connection was down: two pages of history, oldest first, 25 now and
  // the rest over the next checks, none lost and none twice.
  for (int i = 0; i < 130; ++i) peer.add_history("C0GENERAL", "m" + std::to_string(i));
  // Without a new session number the trigger would count itself as caught up and never ask for the
  // 130 messages.
  connects = 2;
  forget_calls();
  std::vector<std::string> got = texts(t->poll(kNow));
  ASSERT_EQ(got.size(), 25u);
  EXPECT_EQ(got.front(), "m0");
  EXPECT_EQ(got.back(), "m24");
  auto pages = new_calls("conversations.history");
  // With 100 messages to a page, 130 need two requests: 100 and then 30. History arrives newest
  // first, so m0 is on the last page, and every page has to be read before the oldest message can
  // be handed out first.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].fields["oldest"], "1767000000.000100");
  EXPECT_EQ(pages[0].fields["limit"], "100");
  EXPECT_EQ(pages[0].token_kind, "bot");
  EXPECT_EQ(pages[1].fields["cursor"], "page-100");
  // 130 fetched minus the 25 handed out.
  EXPECT_EQ(t->waiting(), 105u);
  // The position is already at the newest fetched message, not at the last one delivered. m129 is
  // the 131st message, and 131 steps of 100 microseconds give .013100. The 105 still to come are
  // held by the trigger itself.
  EXPECT_EQ(host->cursors().at(t->cursor_key()), "1767000000.013100");
  // Checks 1 to 4 give 25 items each and check 5 the last 5, which with the first 25 makes 130.
  // The first text of each check proves the order: check 2 starts at m50.
  for (int check = 1; check < 6; ++check) {
    forget_calls();
    got = texts(t->poll(kNow));
    ASSERT_EQ(got.size(), check < 5 ? 25u : 5u) << check;
    EXPECT_EQ(got.front(), "m" + std::to_string(25 * check));
    // Caught up at this generation: no more history requests.
    EXPECT_TRUE(new_calls("conversations.history").empty());
  }
  EXPECT_EQ(texts(t->poll(kNow)), std::vector<std::string>{});

  // A reconnection catches up again without repeating anything.
  connects = 3;
  peer.add_history("C0GENERAL", "after the reconnection");
  EXPECT_EQ(texts(t->poll(kNow)), std::vector<std::string>{"after the reconnection"});
}

TEST_F(SlackNodesTest, CatchUpBaselinesAndItsDayLimit) {
  // An empty channel starts at now.
  auto t = trigger(SlackTriggerKind::Message, {{"channel", "C0RANDOM"}});
  EXPECT_EQ(texts(t->poll(kNow)), std::vector<std::string>{});
  // With no message to start from, the position is the check's own time: 1767000600000
  // milliseconds written as seconds with six decimals.
  EXPECT_EQ(host->cursors().at(t->cursor_key()), "1767000600.000000");

  // A cursor older than a day asks from exactly one day back.
  host->save_trigger_position("slack/wf/t2/" + account, "1000.000001");
  // The position saved just above uses the key the trigger will look up: "slack/", then its name,
  // then the account id. A change to the key's form would make this trigger look new and the limit
  // would go untested.
  auto old = std::make_unique<SlackTriggerState>(Json{{"channel", "C0GENERAL"}}, "wf/t2", account, host,
                                                 SlackTriggerKind::Message);
  forget_calls();
  (void)old->poll(kNow);
  auto asked = new_calls("conversations.history");
  ASSERT_EQ(asked.size(), 1u);
  // 1767000600 minus 86400 seconds is 1766914200. The saved 1000.000001 is far older, so the limit
  // wins over it.
  EXPECT_EQ(asked[0].fields["oldest"], "1766914200.000000");
}

TEST_F(SlackNodesTest, ChecksFailInOrderAndKeepTheQueue) {
  // No account: before live events are asked for.
  auto none = std::make_unique<SlackTriggerState>(Json{{"channel", "C0GENERAL"}}, "wf/t9", std::nullopt, host,
                                                  SlackTriggerKind::Message);
  // The account is checked first, then the channel, then the live connection, and the catch-up
  // comes last. Each part of this test fails one stage and shows that the later ones were not
  // reached.
  EXPECT_EQ(texts(none->poll(kNow)),
            std::vector<std::string>{"failed: Connect this trigger to a Slack account's messages."});
  // No channel: the queue is left for when one is chosen.
  queued.push_back(event({{"type", "message"}, {"channel", "C0GENERAL"}, {"ts", "1.1"}, {"text", "hi"}}));
  auto t = trigger(SlackTriggerKind::Message, {{"channel", "  "}});
  EXPECT_EQ(texts(t->poll(kNow)), std::vector<std::string>{"failed: Choose a channel in this trigger's settings."});
  // Zero covers both triggers so far: neither the missing account nor the blank channel got as far
  // as taking events, which is why the queued message is still there.
  EXPECT_EQ(live_calls, 0);
  EXPECT_EQ(queued.size(), 1u);
  // The connection's own text stands as it is.
  live_failure = "Still connecting to Slack…";
  // A mention trigger has no channel to demand, so with no settings at all it goes straight to the
  // live connection and meets its error.
  auto m = trigger(SlackTriggerKind::Mention, {});
  EXPECT_EQ(texts(m->poll(kNow)), std::vector<std::string>{"failed: Still connecting to Slack…"});
  live_failure.reset();

  // A failed catch-up with nothing heard live fails the check and is tried again next time;
  // with live items, they come and the failure waits.
  auto c = trigger(SlackTriggerKind::Message, {{"channel", "C0GENERAL"}});
  // The message queued earlier is still here, because the failing connection returned before
  // taking it. Left in place it would reach the next poll as a live event, and that check is meant
  // to have heard nothing.
  queued.clear();
  peer.fail_next_server_error("conversations.history");
  EXPECT_EQ(texts(c->poll(kNow)),
            std::vector<std::string>{"failed: Couldn't catch up on the channel: Slack answered HTTP 500"});
  peer.fail_next_server_error("conversations.history");
  queued.push_back(event({{"type", "message"}, {"channel", "C0GENERAL"}, {"user", "U0GRACE"}, {"ts", "1767000000.900000"},
                          {"text", "live"}}));
  // The catch-up fails here as well, but an error would cost the live message that has already
  // been taken from the queue, so the item is returned and the error is held back.
  EXPECT_EQ(texts(c->poll(kNow)), std::vector<std::string>{"live"});
  forget_calls();
  (void)c->poll(kNow);
  // The session number never changed, so this request proves that a failed catch-up is still owed.
  // A trigger that marked itself as caught up after the failure would make none.
  EXPECT_EQ(new_calls("conversations.history").size(), 1u);
}

TEST_F(SlackNodesTest, LiveMessagesPassByKindAndSettings) {
  // One row of the table: a trigger's settings, one live message, and whether that message should
  // come out as an item. The first field only labels failures.
  struct Case {
    const char* what;
    SlackTriggerKind kind;
    Json settings;
    Json message;
    bool item;
  };
  const std::string me = peer.user_id;
  const Json base = {{"type", "message"}, {"channel", "C0GENERAL"}, {"user", "U0GRACE"}, {"channel_type", "channel"}};
  // Lays the given keys over a plain channel message from another user; a key that is already
  // there is replaced. plus does the same for settings that name the general channel.
  auto with = [&](Json extra) {
    Json m = base;
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
  };
  const Json general = {{"channel", "C0GENERAL"}};
  auto plus = [&](Json extra) {
    Json s = general;
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
  };
  // Rows mostly come in pairs that differ in one setting, which pins the defaults: other bots and
  // thread replies are off, the user's own messages are on. The account's own bot is dropped even
  // with bots on, which keeps a workflow from answering itself. A reply broadcast to the channel
  // counts as a channel message without the replies setting. The contains text is trimmed and
  // compared without case, so " Deploy " finds "deploy finished" but not "Deplo".
  const std::vector<Case> cases = {
      {"plain message", SlackTriggerKind::Message, general, with({}), true},
      {"other channel", SlackTriggerKind::Message, general, with({{"channel", "C0RANDOM"}}), false},
      {"an edit", SlackTriggerKind::Message, general, with({{"subtype", "message_changed"}}), false},
      {"a join", SlackTriggerKind::Message, general, with({{"subtype", "channel_join"}}), false},
      {"file share", SlackTriggerKind::Message, general, with({{"subtype", "file_share"}}), true},
      {"own bot user", SlackTriggerKind::Message, plus({{"bots", true}}), with({{"user", peer.bot_user_id}}), false},
      {"own bot id", SlackTriggerKind::Message, plus({{"bots", true}}), with({{"bot_id", peer.bot_id}}), false},
      {"other bot, bots unset", SlackTriggerKind::Message, general, with({{"bot_id", "B0OTHER"}}), false},
      {"other bot, bots on", SlackTriggerKind::Message, plus({{"bots", true}}), with({{"bot_id", "B0OTHER"}}), true},
      {"mine, mine unset", SlackTriggerKind::Message, general, with({{"user", me}}), true},
      {"mine, mine off", SlackTriggerKind::Message, plus({{"mine", false}}), with({{"user", me}}), false},
      {"reply", SlackTriggerKind::Message, general, with({{"thread_ts", "1.0"}}), false},
      {"reply, replies on", SlackTriggerKind::Message, plus({{"replies", true}}), with({{"thread_ts", "1.0"}}), true},
      {"broadcast reply", SlackTriggerKind::Message, general,
       with({{"thread_ts", "1.0"}, {"subtype", "thread_broadcast"}}), true},
      {"contains", SlackTriggerKind::Message, plus({{"contains", " Deploy "}}), with({{"text", "deploy finished"}}), true},
      {"contains, short", SlackTriggerKind::Message, plus({{"contains", " Deploy "}}), with({{"text", "Deplo"}}), false},
      {"mention", SlackTriggerKind::Mention, {}, with({{"text", "hi <@" + me + ">"}}), true},
      {"mention by me", SlackTriggerKind::Mention, {}, with({{"text", "hi <@" + me + ">"}, {"user", me}}), false},
      {"mention elsewhere", SlackTriggerKind::Mention, {{"channel", "C0RANDOM"}}, with({{"text", "<@" + me + ">"}}), false},
      {"no mention", SlackTriggerKind::Mention, {}, with({{"text", "hi"}}), false},
      {"dm", SlackTriggerKind::Dm, {}, with({{"channel", "D0X"}, {"channel_type", "im"}}), true},
      {"group dm", SlackTriggerKind::Dm, {}, with({{"channel", "D0X"}, {"channel_type", "mpim"}}), false},
      {"dm by me", SlackTriggerKind::Dm, {}, with({{"channel", "D0X"}, {"channel_type", "im"}, {"user", me}}), false},
      {"message to a reaction trigger", SlackTriggerKind::Reaction, {}, with({}), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each row has its own name and so its own position; n is advanced only below, where the
    // message time is made.
    auto t = std::make_unique<SlackTriggerState>(c.settings, "wf/live" + std::to_string(n), account, host, c.kind);
    // Caught up first, so only the live event counts.
    (void)t->poll(kNow);
    Json m = c.message;
    // Starting from 1000 keeps the number at four digits, so each time has the usual six decimals,
    // such as 1767000001.001000 for the first row, and no two rows share one.
    m["ts"] = "1767000001.00" + std::to_string(1000 + n++);
    // Only rows about mentions or contained text bring their own words; the others need some text
    // but don't depend on it.
    if (!m.contains("text")) m["text"] = "hello";
    queued.push_back(event(m));
    queued.push_back(event(m));  // delivered twice: one item
    auto items = t->poll(kNow);
    ASSERT_TRUE(items) << c.what << ": " << items.error().message;
    EXPECT_EQ(items->size(), c.item ? 1u : 0u) << c.what;
    if (c.item && !items->empty()) {
      EXPECT_EQ((*items)[0]["change"], std::string(slack_change_word(c.kind))) << c.what;
      // Only these two names can occur, because the rows that give an item are written by the
      // account's user or keep the base message's user. That includes the other bot's row, which
      // adds a bot id without changing the user.
      EXPECT_EQ((*items)[0]["userName"], m["user"] == me ? "ada" : "grace") << c.what;
    }
  }
}

TEST_F(SlackNodesTest, ReactionsReadTheMessageBackAndSlashCommandsTakeTheirText) {
  Json posted = peer.add_history("C0GENERAL", "ship it", "U0GRACE");
  Json root = peer.add_history("C0GENERAL", "thread start", "U0GRACE");
  // Passing the root's time files this message inside that thread, so the reaction rows can tell a
  // thread reply from a channel message.
  Json reply = peer.add_history("C0GENERAL", "in the thread", "U0GRACE", root["ts"]);
  // The event holds only where the message is and who wrote it, never its text, so the trigger has
  // to fetch the words. The author is the other user in each row, and that is why the row limited
  // to the user's own messages expects nothing.
  auto reaction = [&](const std::string& name, const std::string& by, const Json& message, std::string channel = "C0GENERAL") {
    return event({{"type", "reaction_added"}, {"user", by}, {"reaction", name}, {"item_user", "U0GRACE"},
                  {"item", {{"type", "message"}, {"channel", channel}, {"ts", message["ts"]}}}});
  };
  struct Case {
    const char* what;
    Json settings;
    Json event;
    std::string text;  // "" for no item; "-" for an item without text
  };
  const std::string me = peer.user_id;
  // Names are compared whole and with case, after colons and a skin tone suffix are removed:
  // "thumbsup::skin-tone-3" matches ":thumbsup:", while "Thumbsup" and "thumbsup_all" don't. With
  // no settings only the account user's own reactions count, and thread replies are included. When
  // the message can't be read, the reaction still gives an item, with empty text.
  const std::vector<Case> cases = {
      {"mine", {{"emoji", ":thumbsup:"}}, reaction("thumbsup", me, posted), "ship it"},
      {"toned", {{"emoji", ":thumbsup:"}}, reaction("thumbsup::skin-tone-3", me, posted), "ship it"},
      {"case differs", {{"emoji", "thumbsup"}}, reaction("Thumbsup", me, posted), ""},
      {"longer name", {{"emoji", "thumbsup"}}, reaction("thumbsup_all", me, posted), ""},
      {"someone else", {}, reaction("eyes", "U0GRACE", posted), ""},
      {"someone else, anyone", {{"by", "anyone"}}, reaction("eyes", "U0GRACE", posted), "ship it"},
      {"on my messages only", {{"onlyMine", true}}, reaction("eyes", me, posted), ""},
      {"other channel", {{"channel", "C0RANDOM"}}, reaction("eyes", me, posted), ""},
      {"in a thread", {}, reaction("eyes", me, reply), "in the thread"},
      {"in a thread, threads off", {{"threads", false}}, reaction("eyes", me, reply), ""},
      {"unreadable channel", {}, reaction("eyes", me, posted, "C0NOWHERE"), "-"},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto t = std::make_unique<SlackTriggerState>(c.settings, "wf/r" + std::to_string(n++), account, host,
                                                 SlackTriggerKind::Reaction);
    forget_calls();
    // The same event twice must give one item, as with messages.
    queued = {c.event, c.event};
    auto items = t->poll(kNow);
    ASSERT_TRUE(items) << c.what;
    if (c.text.empty()) {
      EXPECT_TRUE(items->empty()) << c.what;
      continue;
    }
    ASSERT_EQ(items->size(), 1u) << c.what;
    const Json& item = (*items)[0];
    EXPECT_EQ(item["text"], c.text == "-" ? "" : c.text) << c.what;
    // The item's user is the message's author, not the person who reacted. In the unreadable row
    // nothing was fetched, so the id can only have come from the event's item_user.
    EXPECT_EQ(item["user"], "U0GRACE") << c.what;
    EXPECT_EQ(item["reactedBy"], c.event["event"]["user"] == me ? "ada" : "grace") << c.what;
    EXPECT_EQ(item["change"], "reaction");
    // The read-back uses the user's token, unlike a message trigger's catch-up, which uses the
    // bot's.
    for (auto& call : new_calls("conversations.history")) EXPECT_EQ(call.token_kind, "user") << c.what;
  }
  EXPECT_EQ(reaction_emoji("thumbsup"), "\xF0\x9F\x91\x8D");
  // A skin tone appends a second character to the plain emoji. A name with no known character, as
  // in the next line, comes back between colons.
  EXPECT_EQ(reaction_emoji("thumbsup::skin-tone-3"), "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBC");
  EXPECT_EQ(reaction_emoji("partyparrot"), ":partyparrot:");

  // Expected text after the startsWith word is removed, paired with the full text. No value means
  // the command must be ignored.
  struct Slash {
    Json settings;
    Json payload;
    std::optional<std::pair<std::string, std::string>> text;  // text, fullText
  };
  auto typed = [&](std::string command, std::string text, std::string who, std::string trigger) {
    return Json{{"envelopeType", "slash_commands"}, {"command", command}, {"text", text}, {"user_id", who},
                {"user_name", "ada"}, {"channel_id", "C0GENERAL"}, {"channel_name", "general"}, {"trigger_id", trigger}};
  };
  // The command setting is trimmed and compared without case, and an empty one takes any command.
  // With no settings another person's command is refused, and onlyMe set to false lets it in.
  // startsWith must be at the beginning, whatever its case, and is cut off: "Remind me at 5" gives
  // "me at 5" while fullText keeps it all, and "Please remind me" gives nothing.
  const std::vector<Slash> slashes = {
      {{{"command", " /TALVICK "}}, typed("/talvick", " todo buy milk ", me, "t1"), std::pair{"todo buy milk", "todo buy milk"}},
      {{{"command", ""}}, typed("/other", "x", me, "t2"), std::pair{"x", "x"}},
      {{{"command", "/talvick"}}, typed("/other", "x", me, "t3"), std::nullopt},
      {{}, typed("/talvick", "x", "U0GRACE", "t4"), std::nullopt},
      {{{"onlyMe", false}}, typed("/talvick", "x", "U0GRACE", "t5"), std::pair{"x", "x"}},
      {{{"startsWith", "remind"}}, typed("/talvick", "Remind me at 5", me, "t6"), std::pair{"me at 5", "Remind me at 5"}},
      {{{"startsWith", "remind"}}, typed("/talvick", "Please remind me", me, "t7"), std::nullopt},
  };
  for (const Slash& s : slashes) {
    auto t = std::make_unique<SlackTriggerState>(s.settings, "wf/s" + std::to_string(n++), account, host,
                                                 SlackTriggerKind::Slash);
    // The payload is delivered twice and must count once. The ordinary message behind it must be
    // ignored, because a slash trigger takes only the other envelope type.
    queued = {s.payload, s.payload, event({{"type", "message"}, {"channel", "C0GENERAL"}, {"ts", "1.1"}})};
    auto items = t->poll(kNow + 5);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), s.text ? 1u : 0u) << s.payload.dump();
    if (!s.text) continue;
    EXPECT_EQ((*items)[0]["text"], s.text->first);
    EXPECT_EQ((*items)[0]["fullText"], s.text->second);
    // The payload has no time of its own, so the item is dated with the check's time. The 5 added
    // to the poll tells that apart from the fixture's clock.
    EXPECT_EQ((*items)[0]["date"], kNow + 5);
    EXPECT_EQ((*items)[0]["change"], "command");
  }
}

// How each of the five trigger types plugs into the engine: its check every 20 seconds whatever
// its settings, the watcher that makes a check of its own kind, and its step, which passes the
// event on or, started without one, shows the latest match or a sample.
TEST_F(SlackNodesTest, TriggerEntryPointsByType) {
  const std::pair<std::string_view, std::string_view> types[] = {{"slack.trigger.message", "message"},
                                                                 {"slack.trigger.mention", "mention"},
                                                                 {"slack.trigger.dm", "dm"},
                                                                 {"slack.trigger.reaction", "reaction"},
                                                                 {"slack.trigger.slash", "command"}};
  const auto catalog = slack_catalog();
  // Returns a reference into catalog, which therefore has to outlive its uses. A missing id throws
  // and fails the test at once, instead of handing back a wrong type.
  auto type_of = [&](std::string_view id) -> const registry::NodeType& {
    for (const auto& t : catalog)
      if (t.type_id == id) return t;
    throw std::runtime_error("no type " + std::string(id));
  };
  engine::TriggerWatchers watchers;
  add_slack_watchers(watchers);
  const std::string me = peer.user_id;
  // The third event is a mention and at the same time an ordinary message in the general channel,
  // so the mention and message triggers each take it under their own change word. The reaction
  // trigger finds nothing for itself in the three.
  const Json events[] = {
      {{"envelopeType", "slash_commands"}, {"command", "/talvick"}, {"text", "todo"}, {"user_id", me},
       {"user_name", "ada"}, {"channel_id", "C0GENERAL"}, {"channel_name", "general"}, {"trigger_id", "tr1"}},
      event({{"type", "message"}, {"channel", "D0X"}, {"channel_type", "im"}, {"user", "U0GRACE"},
             {"text", "psst"}, {"ts", "1767000002.000001"}}),
      event({{"type", "message"}, {"channel", "C0GENERAL"}, {"channel_type", "channel"}, {"user", "U0GRACE"},
             {"text", "hi <@" + me + ">"}, {"ts", "1767000002.000002"}}),
  };
  int n = 0;
  for (const auto& [id, change] : types) {
    SCOPED_TRACE(std::string(id));
    const registry::NodeType& t = type_of(id);
    ASSERT_TRUE(t.check_schedule);
    // Null, an empty object, an array and an unused "every" must all give the same interval, so a
    // node with missing or malformed settings is still checked.
    for (const Json& settings : {Json(nullptr), Json::object(), Json{{"every", "1"}, {"channel", "C0RANDOM"}},
                                 Json::array()})
      EXPECT_EQ(t.check_schedule->interval(settings), std::optional<std::uint64_t>(20'000)) << settings.dump();

    // The watcher's check is of the type's own kind: of one slash command, one direct message and
    // one mention, each kind takes only its own.
    const auto* make = watchers.find(std::string(id));
    ASSERT_TRUE(make && *make);
    // The workflow and node are left empty, so the kind of check can only come from the watcher
    // found under the type's id.
    const store::Workflow workflow;
    const store::Node node;
    const Json start_settings{{"channel", "C0GENERAL"}};
    auto state = (*make)(engine::TriggerStart{workflow, node, start_settings, "wf/e" + std::to_string(n++),
                                              account, host});
    (void)state->poll(kNow);  // a message trigger catches up first
    queued = {std::begin(events), std::end(events)};
    auto items = state->poll(kNow + 1);
    ASSERT_TRUE(items) << items.error().message;
    std::vector<std::string> changes;
    for (const Json& i : *items) changes.push_back(i.value("change", ""));
    EXPECT_EQ(changes, change == "reaction" ? std::vector<std::string>{}
                                            : std::vector<std::string>{std::string(change)});

    // An event, whatever its JSON type, is passed on as it is, without a call to Slack.
    forget_calls();
    // Strings, numbers, arrays and booleans are covered as well as objects, because the step must
    // not assume the event has fields. Null is absent from the list: it is what run passes for a
    // start without an event.
    for (const Json& input : {Json{{"text", "hi"}, {"user", "U1"}}, Json("plain"), Json(42), Json::array({1, 2}),
                              Json(true)}) {
      auto out = run(t.run_fn, Json::object(), input);
      EXPECT_EQ(output(out), input);
    }
    // Compares the whole record instead of one method, so a request of any sort to the peer would
    // fail here.
    EXPECT_EQ(peer.calls().size(), calls_before);
  }

  // Started without an event: the message trigger shows the channel's latest message.
  const registry::NodeType& message = type_of("slack.trigger.message");
  (void)peer.add_history("C0GENERAL", "the latest words");
  EXPECT_EQ(output(run(message.run_fn, Json{{"channel", "C0GENERAL"}}))["text"], "the latest words");
  EXPECT_EQ(failure(run(message.run_fn, Json{{"channel", "#random"}})), "That channel has no messages yet.");
  // Kept so that the samples further down can be made both without an account and with one.
  const std::string connected = account;
  account.clear();
  EXPECT_EQ(failure(run(message.run_fn, Json{{"channel", "C0GENERAL"}})),
            "Connect this trigger to a Slack account's messages.");
  // The other kinds show a sample, made with the account's user when there is one.
  const Json unsigned_sample = output(run(type_of("slack.trigger.dm").run_fn, Json::object()));
  EXPECT_EQ(unsigned_sample["sample"], true);
  // Without an account there is no user id to put in the sample, so the field is empty but still
  // present.
  EXPECT_EQ(unsigned_sample["user"], "");
  account = connected;
  const Json mention = output(run(type_of("slack.trigger.mention").run_fn, Json::object()));
  EXPECT_EQ(mention["sample"], true);
  EXPECT_EQ(mention["user"], me);
  EXPECT_EQ(mention["change"], "mention");
  EXPECT_NE(mention["text"].get<std::string>().find("can you look at this?"), std::string::npos);
  // The sample follows the node's settings: the chosen emoji appears as a bare name without colons
  // and as the character itself.
  const Json reaction = output(run(type_of("slack.trigger.reaction").run_fn, Json{{"emoji", ":thumbsup:"}}));
  EXPECT_EQ(reaction["reaction"], "thumbsup");
  EXPECT_EQ(reaction["emoji"], "\xF0\x9F\x91\x8D");
  EXPECT_EQ(output(run(type_of("slack.trigger.slash").run_fn, Json::object()))["command"], "/talvick");
}

TEST_F(SlackNodesTest, ChannelsResolveByIdOrNameThroughTheSharedList) {
  // A small page forces the channel list over two requests, so a look-up that stopped after the
  // first page would miss names on the second.
  peer.channel_page_size = 2;
  peer.add_channel("C0DESIGN", "Design");
  struct Case {
    std::string text;
    std::string result;
    std::size_t lists;
  };
  // Text in the form of an id is returned without asking for the list. Other text is trimmed,
  // loses its leading # signs and is compared without case, so "##Secret-Plans" finds its channel.
  // Each name row expects two requests of its own, so the list is not kept between calls, and a
  // miss is reported only after the last page. Blank text fails before any request.
  const Case cases[] = {
      {"C0GENERAL00", "C0GENERAL00", 0},
      {" #design ", "C0DESIGN", 2},
      {"##Secret-Plans", "G0SECRET", 2},
      {"C0GENERAL", "C0GENERAL", 0},
      {"nowhere", "Slack has no channel called #nowhere that the Talvick app can see.", 2},
      {"  ", "Choose a channel in this step's settings.", 0},
  };
  for (const Case& c : cases) {
    forget_calls();
    auto id = resolve_slack_channel(*host, account, c.text);
    EXPECT_EQ(id ? *id : id.error().message, c.result) << c.text;
    EXPECT_EQ(new_calls("conversations.list").size(), c.lists) << c.text;
  }
}

TEST_F(SlackNodesTest, PostsAndRepliesSendWhatTheCardHolds) {
  // The link below holds this message's time without its dot: erasing the character at index 10
  // turns 1767000000.000100 into 1767000000000100.
  Json root = peer.add_history("C0GENERAL", "deploy is red", "U0GRACE");
  // The workspace link a trigger item carries (Slack's own domain; never contacted).
  const std::string link = "https://talvick-test.slack.com/archives/C0GENERAL/p" +
                           std::string(root["ts"]).erase(10, 1) + "?thread_ts=" + std::string(root["ts"]) + "&cid=C0GENERAL";
  // The step's {{…}} fields are filled from this item. Its threadTs equals its own ts, so the
  // reply starts a thread under the message itself.
  const Json item = {{"channel", "C0GENERAL"}, {"ts", root["ts"]}, {"threadTs", root["ts"]}, {"text", "deploy is red"},
                     {"link", link}};
  Json reply = {{"text", "Got it: {{text}}"}, {"postAs", "bot"}, {"channel", "{{channel}}"}, {"thread", "{{threadTs}}"},
                {"broadcast", true}};

  // Practice and test runs describe the post and send nothing.
  forget_calls();
  // Two separate switches must both stop the post: the practice flag in the node's own settings,
  // and a dry run asked for by the caller.
  Json practised = reply;
  practised["practice"] = true;
  (void)run(slack_reply_run, practised, item);
  (void)run(slack_reply_run, reply, item, registry::DryRun::Yes);
  EXPECT_TRUE(new_calls("chat.postMessage").empty());
  EXPECT_TRUE(new_calls("auth.test").empty());  // no workspace look-up without a card
  EXPECT_TRUE(cards.empty());

  // The card shows the sentence and the message's own link; the edited text is what is sent.
  edit_card = [](Json& data) { data["text"] = "Got it, looking now"; };
  // The edit replaces the filled-in text, so the card's message and the text sent differ, and the
  // assertions below can tell which one was used.
  Json out = output(run(slack_reply_run, reply, item));
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].title, "Reply in Slack?");
  EXPECT_EQ(cards[0].message, "As the Talvick app, reply in C0GENERAL: \u201cGot it: deploy is red\u201d");
  // The link is a function of the card's data, so it follows an edit. With channel and thread
  // unchanged it gives the item's own link.
  EXPECT_EQ((*cards[0].link)(cards[0].data), link);
  // Moved to another thread on the card, the link falls back to the channel's.
  EXPECT_EQ((*cards[0].link)(Json{{"channel", "C0GENERAL"}, {"threadTs", "1.000001"}}),
            peer.api_origin() + "/app_redirect?channel=C0GENERAL&team=T0TALVICK");
  auto posts = new_calls("chat.postMessage");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].token_kind, "bot");
  EXPECT_EQ(posts[0].fields["text"], "Got it, looking now");
  EXPECT_EQ(posts[0].fields["thread_ts"], root["ts"]);
  EXPECT_EQ(posts[0].fields["reply_broadcast"], "true");
  EXPECT_EQ(out["posted"]["text"], "Got it, looking now");
  EXPECT_EQ(out["posted"]["channel"], "C0GENERAL");
  // The step adds its result under "posted" and keeps the input's fields, so later steps still see
  // the original text and not the one sent.
  EXPECT_EQ(out["text"], "deploy is red");

  // A post as the user by channel name; a card emptied fails without sending.
  forget_calls();
  edit_card = nullptr;
  // Broadcasting only has a meaning for a thread reply. With no thread both fields must be left
  // out of the request, even though the setting is on. An input that isn't an object can't take
  // extra fields, so it is kept whole under "input".
  out = output(run(slack_post_run, {{"channel", "#Random"}, {"channelName", "random"}, {"text", "Lunch is here"}, {"postAs", "me"},
                                    {"broadcast", true}},
                   "plain"));
  posts = new_calls("chat.postMessage");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].token_kind, "user");
  EXPECT_EQ(posts[0].fields.count("thread_ts"), 0u);
  EXPECT_EQ(posts[0].fields.count("reply_broadcast"), 0u);
  EXPECT_EQ(posts[0].fields["channel"], "C0RANDOM");
  EXPECT_EQ(cards.back().message, "As you, post in #random: \u201cLunch is here\u201d");
  EXPECT_EQ(out["input"], "plain");
  // The text passes the check before the card and is blanked on it, so it has to be checked again
  // after approval.
  edit_card = [](Json& data) { data["text"] = "  "; };
  forget_calls();
  EXPECT_EQ(failure(run(slack_post_run, {{"channel", "C0GENERAL"}, {"text", "x"}})),
            "There's nothing to post: the message is empty.");
  EXPECT_TRUE(new_calls("chat.postMessage").empty());

  struct Refusal {
    registry::RunFunction fn;
    Json settings;
    Json input;
    std::string text;
  };
  // An unknown {{missing}} fills in as nothing, which leaves only spaces and counts as empty.
  // edit_card still blanks the text of any card here, so the channel, thread and recipient errors
  // have to come before the check of the edited text, or the empty-message error would take their
  // place.
  const std::vector<Refusal> refusals = {
      {slack_post_run, {{"channel", "C0GENERAL"}, {"text", "  {{missing}} "}}, nullptr,
       "There's nothing to post: the message is empty."},
      {slack_post_run, {{"channel", "#nowhere"}, {"text", "x"}}, nullptr,
       "Slack has no channel called #nowhere that the Talvick app can see."},
      {slack_reply_run, {{"channel", "{{channel}}"}, {"thread", "{{threadTs}}"}, {"text", "x"}}, Json::object(),
       "There's no message to reply to. Put this after a Slack trigger."},
      {slack_dm_run, {{"to", "@"}, {"text", "x"}}, nullptr,
       "\u201cTo\u201d is me, @name, an email address, or a Slack member ID (U\u2026)."},
      {slack_dm_run, {{"to", "@nobody"}, {"text", "x"}}, nullptr,
       "Slack has nobody called @nobody in this workspace. Try their email or member ID."},
      {slack_dm_run, {{"to", "me"}, {"text", " "}}, nullptr, "There's nothing to send: the message is empty."},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(failure(run(r.fn, r.settings, r.input)), r.text) << r.settings.dump();
}

TEST_F(SlackNodesTest, DirectMessagesFindTheirRecipient) {
  struct Case {
    std::string to;
    std::string channel;  // where the peer filed it
    std::string card;
  };
  // Four ways to name a person: the account's own user, a name compared without case, a mention
  // with its label, and a bare member id. The card repeats the setting as typed, so the user sees
  // the form they chose and not the id it led to.
  const Case cases[] = {
      {"me", "DU0ADA", "The Talvick app messages you: \u201chello\u201d"},
      {"@Grace", "DU0GRACE", "The Talvick app messages @Grace: \u201chello\u201d"},
      {"<@U0GRACE|grace>", "DU0GRACE", "The Talvick app messages <@U0GRACE|grace>: \u201chello\u201d"},
      {"U0GRACE", "DU0GRACE", "The Talvick app messages U0GRACE: \u201chello\u201d"},
  };
  for (const Case& c : cases) {
    forget_calls();
    Json out = output(run(slack_dm_run, {{"to", c.to}, {"text", "hello"}}));
    EXPECT_EQ(cards.back().message, c.card);
    auto posts = new_calls("chat.postMessage");
    ASSERT_EQ(posts.size(), 1u) << c.to;
    EXPECT_EQ(posts[0].token_kind, "bot");
    // The settings only name a person, so this conversation id can only come from Slack's answer
    // to the post.
    EXPECT_EQ(out["posted"]["channel"], c.channel) << c.to;
  }
}

TEST_F(SlackNodesTest, ReactionsUploadsStatusAndChannelReading) {
  Json message = peer.add_history("C0GENERAL", "shipped", "U0GRACE");
  const Json item = {{"channel", "C0GENERAL"}, {"ts", message["ts"]}};
  // The card's emoji is the one added; a reaction that is already there counts as done.
  edit_card = [](Json& data) { data["emoji"] = ":white_check_mark:"; };
  // The card's sentence is made from the setting, so it says :eyes:, while the reaction sent is
  // the one the card was edited to, with its colons removed.
  Json out = output(run(slack_react_run, {{"emoji", ":eyes:"}, {"postAs", "me"}, {"channel", "{{channel}}"}, {"message", "{{ts}}"}}, item));
  EXPECT_EQ(cards.back().message, "As you, add :eyes: to the message.");
  EXPECT_EQ(out["reacted"], "white_check_mark");
  ASSERT_EQ(peer.reactions().size(), 1u);
  EXPECT_EQ(peer.reactions()[0]["name"], "white_check_mark");
  EXPECT_EQ(peer.reactions()[0]["tokenKind"], "user");
  // The setting says eyes, but edit_card is still in force and turns it into white_check_mark,
  // which is already on the message. The step must succeed and the peer must still hold one
  // reaction.
  out = output(run(slack_react_run, {{"emoji", "eyes"}, {"channel", "{{channel}}"}, {"message", "{{ts}}"}}, item));
  EXPECT_EQ(out["reacted"], "white_check_mark");
  EXPECT_EQ(peer.reactions().size(), 1u);
  edit_card = nullptr;

  // Upload: the bytes through the file host, the size from the file read, the card's comment.
  const std::filesystem::path file = std::filesystem::path(dir.path()) / "report.txt";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the step reads it.
  std::ofstream(file) << std::string(2000, 'r');
  edit_card = [](Json& data) { data["comment"] = "the report"; };
  forget_calls();
  // The upload takes three requests: one for an address, one that sends the bytes there, and one
  // that shares the file. The comment travels only with the last, so an edit on the card still
  // reaches it. No channelName is given, so the card shows the id that "general" resolved to.
  out = output(run(slack_upload_run, {{"channel", "general"}, {"file", "{{path}}"}, {"comment", "x"}},
                   Json{{"path", file.string()}}));
  EXPECT_EQ(cards.back().message, "As the Talvick app, share report.txt (2 KB) in C0GENERAL.");
  EXPECT_EQ(out["uploaded"]["name"], "report.txt");
  auto got = new_calls("files.getUploadURLExternal");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].fields["length"], "2000");
  auto done = new_calls("files.completeUploadExternal");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields["initial_comment"], "the report");
  EXPECT_EQ(peer.uploaded_bytes().begin()->second, std::string(2000, 'r'));
  edit_card = nullptr;
  struct Refused {
    std::string path;
    std::string text;
  };
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/root";
  // Each path must be refused before Slack is asked for an upload address. A folder and an entry
  // under /proc get the same answer. The last path is built with an explicit length of 8, because
  // a string made from the bare literal would end at "/tmp/a" and lose the NUL it is meant to
  // test.
  const Refused refused[] = {
      {"", "There's no file. Put this after a step that gives one."},
      {dir.path().string(), dir.path().string() + " isn't a file."},
      {"/proc/self/environ", "/proc/self/environ isn't a file."},
      {std::string("/tmp/a\0b", 8), "That path holds a NUL character, which no file or folder name can have."},
  };
  for (const Refused& r : refused) {
    forget_calls();
    EXPECT_EQ(failure(run(slack_upload_run, {{"channel", "C0GENERAL"}, {"file", "{{path}}"}}, Json{{"path", r.path}})), r.text);
    EXPECT_TRUE(new_calls("files.getUploadURLExternal").empty());
  }

  // Status: the user token, colons added, the card's text used.
  edit_card = [](Json& data) { data["text"] = "Focus time"; };
  forget_calls();
  // The emoji is given with only one of its colons and must come out with both. The clear setting
  // is in minutes.
  out = output(run(slack_status_run, {{"text", "In a meeting"}, {"emoji", "calendar:"}, {"clear", "30"}}));
  EXPECT_EQ(cards.back().message, "Set your Slack status to :calendar: \u201cIn a meeting\u201d.");
  auto set = new_calls("users.profile.set");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].token_kind, "user");
  // The profile is sent as JSON text inside a form field, so it is parsed before comparing and the
  // order of its keys doesn't matter. The expiry is in seconds: 1767000600 plus 30 times 60 is
  // 1767002400.
  EXPECT_EQ(Json::parse(set[0].fields["profile"]),
            (Json{{"status_text", "Focus time"}, {"status_emoji", ":calendar:"},
                  {"status_expiration", kNow / 1000 + 30 * 60}}));
  EXPECT_EQ(out["status"]["until"], kNow / 1000 + 30 * 60);
  edit_card = nullptr;
  // 101 characters is one past the limit, and the length is refused instead of cut.
  EXPECT_EQ(failure(run(slack_status_run, {{"text", std::string(101, 'x')}})), "Slack statuses are at most 100 characters.");

  // Reading: oldest first, newest `max` kept, texts kept out of run history.
  peer.add_history("C0GENERAL", "second", "U0ADA");
  peer.add_history("C0GENERAL", "edited", "U0ADA");
  // The channel now holds three messages, "shipped", "second" and "edited". With max at 2 the
  // oldest is dropped, and the two that stay are still written oldest first.
  out = output(run(slack_read_channel_run, {{"channel", "C0GENERAL"}, {"channelName", "general"}, {"max", 2}}));
  EXPECT_EQ(out["count"], 2);
  EXPECT_EQ(out["transcript"], "ada: second\nada: edited");
  // With no period in the settings the step reads the last 24 hours. This value is in milliseconds
  // like kNow, unlike the seconds in Slack's own times.
  EXPECT_EQ(out["since"], kNow - 24 * 3'600'000);
  EXPECT_NE(std::find(hidden.begin(), hidden.end(), "ada: second\nada: edited"), hidden.end());
}

// The triggers on the real Socket Mode hub: what the stand-in sends reaches them acknowledged.
TEST_F(SlackNodesTest, TriggersHearTheLiveConnectionAfterEachAck) {
  // The hub opens its connections through the same accounts and HTTP client as the other tests,
  // with blocking work put on the fixture's runtime. The system clock isn't owned by the hub, so
  // its shared pointer has a deleter that does nothing.
  auto hub = std::make_shared<live::SlackSocketHub>(
      live::slack_opener(accounts, accounts->http, peer.api_origin() + "/api/",
                         [this](std::function<void()> f) { runtime.spawn_blocking(std::move(f)); }),
      [] {}, std::shared_ptr<core::Clock>(&core::system_clock(), [](auto*) {}));
  // Replaces the constructor's queue with the real hub. The handler holds its own reference, so
  // the hub lives as long as the host keeps this function.
  host->on_live_events = [hub](const std::string& a, const std::string& key) { return hub->subscribe(a, key); };
  auto message = std::make_unique<SlackTriggerState>(Json{{"channel", "C0GENERAL"}, {"channelName", "general"}},
                                                     "wf/m", account, host, SlackTriggerKind::Message);
  auto slash = std::make_unique<SlackTriggerState>(Json{{"command", "/talvick"}, {"startsWith", "todo"}}, "wf/s",
                                                   account, host, SlackTriggerKind::Slash);
  // Polling is part of the wait, because a poll is what subscribes the trigger to the hub. The
  // deadline only bounds a connection that never comes up.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until && (!hub->connections().status(account) ||
                                                      hub->connections().status(account)->kind !=
                                                          live::ConnectionStatus::Kind::Connected)) {
    (void)message->poll(kNow);
    (void)slash->poll(kNow);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Two triggers on the same account share one connection, so a single task runs.
  ASSERT_EQ(hub->tasks_running(), 1);
  EXPECT_TRUE(message->poll(kNow).value().empty());  // caught up at this session

  // Sent only after the check above has finished this session's catch-up, so what follows is heard
  // over the live connection.
  peer.user_writes("C0GENERAL", "hello <@U0GRACE>");
  const std::string envelope = peer.send_slash("todo buy milk");
  std::vector<Json> heard, commands;
  until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Both kinds may arrive in any order and over several polls, so they are gathered until each has
  // at least one. The counts are asserted after the loop, where a duplicate would show.
  while (std::chrono::steady_clock::now() < until && (heard.empty() || commands.empty())) {
    auto from_message = message->poll(kNow);
    auto from_slash = slash->poll(kNow);
    ASSERT_TRUE(from_message && from_slash);
    for (Json& j : *from_message) heard.push_back(std::move(j));
    for (Json& j : *from_slash) commands.push_back(std::move(j));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Every envelope acknowledged exactly (the stand-in reads the acknowledgement on its own thread).
  auto acked = [&] {
    auto all = peer.acks();
    return std::any_of(all.begin(), all.end(), [&](auto& a) { return a.envelope_id == envelope; });
  };
  until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!acked() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto acks = peer.acks();
  ASSERT_EQ(heard.size(), 1u);
  ASSERT_EQ(commands.size(), 1u);
  // The raw mention <@U0GRACE> is replaced by the person's name in the item's text.
  EXPECT_EQ(heard[0]["text"], "hello @grace");
  EXPECT_EQ(heard[0]["channelName"], "general");
  EXPECT_EQ(commands[0]["text"], "buy milk");
  EXPECT_TRUE(std::any_of(acks.begin(), acks.end(), [&](auto& a) { return a.envelope_id == envelope && a.exact; }));
  // Covers the message's envelope and anything else the session delivered, not just the slash
  // command checked above.
  for (auto& a : acks) EXPECT_TRUE(a.exact) << a.text;
  message.reset();
  slash.reset();
}

}  // namespace
}  // namespace talvick::pipelines::nodes::slack
