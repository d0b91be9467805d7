// The triggers on the real gateway hub and accounts service, against the gateway stand-in: a
// mention and a reaction sent by the stand-in reach the triggers' checks, and the reaction's
// message is read from the stand-in's REST API with the bot's token.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/endpoints.h"
#include "core/http.h"
#include "core/runtime.h"
#include "pipelines/auth/bot_accounts.h"
#include "pipelines/auth/requests.h"
#include "pipelines/engine/host.h"
#include "pipelines/live/discord_gateway.h"
#include "pipelines/nodes/discord/trigger.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/memory_secret_store.h"
#include "tests/support/discord_gateway_peer.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::pipelines::nodes::discord {
namespace {

using core::Json;
// One fixed time for the account, its calls and the checks. The waiting loops use the steady clock
// instead.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// Wires a test host to the real hub and accounts code, with only the far end of the connection
// replaced. A trigger's poll goes through on_live_events to the hub, and a message read goes
// through on_account_call to the peer's REST side.
class DiscordGatewayTriggerTest : public ::testing::Test {
 protected:
  DiscordGatewayTriggerTest()
      : scoped([this](core::Endpoints& e) {
          // The peer takes the place of Discord's API: its origin becomes the endpoint, its
          // certificate authority is accepted, and each host it serves is mapped to a local port.
          e.discord_api = peer.api_origin();
          e.test.extra_ca_pem = ca.ca_pem();
          for (auto& [h, port] : peer.routes()) e.test.loopback_ports[h] = port;
        }) {
    accounts->store = store::make_shared_store(
        store::PipelinesStore::open(store::OpenedDatabase{store::testing::open_fresh(dir), 0}, std::nullopt));
    accounts->secrets = std::make_shared<platform::fake::MemorySecretStore>();
    accounts->http = std::make_shared<core::HttpClient>(runtime);
    accounts->run_blocking = [this](std::function<void()> f) { runtime.spawn_blocking(std::move(f)); };
    // If this fails, account stays empty and every poll then fails for want of an account, so the
    // expectation here shows the real cause first.
    auto added = runtime.block_on(auth::add_bot_account(accounts, "discord", peer.bot_token, std::nullopt, kNow));
    EXPECT_TRUE(added) << (added ? "" : added.error().message);
    if (added) account = added->id;
    // The empty deleter is needed because the system clock is not owned by this pointer.
    hub = std::make_shared<live::DiscordGatewayHub>(live::discord_gateway_port(accounts), [] {},
                                                    std::shared_ptr<core::Clock>(&core::system_clock(), [](auto*) {}));
    // The subscription is made by a poll, so nothing connects until a trigger is checked for the
    // first time.
    host->on_live_events = [this](const std::string& a, const std::string& key) { return hub->subscribe(a, key); };
    // The call blocks the test's thread until the peer has answered, as reaction_item needs the
    // result at once.
    host->on_account_call = [this](const std::string& id, engine::ApiRequest request) {
      return runtime.block_on(auth::send_account_request(accounts, id, std::move(request), kNow));
    };
  }
  // The HTTP client was built on the runtime, and members are destroyed in reverse order, runtime
  // first. Letting go of the client here drops this reference while the runtime still exists.
  ~DiscordGatewayTriggerTest() override { accounts->http.reset(); }

  // The order of these members matters: peer is built from ca, and the endpoint setup reads both,
  // so scoped must come after them.
  test::TestCa ca;
  test::DiscordGatewayPeer peer{ca};
  store::testing::TempDir dir;
  test::ScopedEndpoints scoped;
  std::shared_ptr<auth::AccountsContext> accounts = std::make_shared<auth::AccountsContext>();
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  std::string account;
  std::shared_ptr<live::DiscordGatewayHub> hub;
  core::Runtime runtime{2, 2};
};

TEST_F(DiscordGatewayTriggerTest, AMentionAndAReactionReachTheirTriggers) {
  // The two keys differ while the account is the same, which is what lets the test check for a
  // single shared connection.
  auto mention = std::make_unique<DiscordTriggerState>(DiscordTriggerKind::mention, Json::object(), "wf/m", account, host);
  auto reaction = std::make_unique<DiscordTriggerState>(
      DiscordTriggerKind::reaction, Json{{"emoji", "\u2b50"}, {"by", "me"}}, "wf/r", account, host);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto connected = [&] {
    auto s = hub->connections().status(account);
    return s && s->kind == live::ConnectionStatus::Kind::Connected;
  };
  // Polling is what subscribes, so both triggers are checked while waiting. The results are
  // dropped because a check may fail until the connection stands.
  while (std::chrono::steady_clock::now() < until && !connected()) {
    (void)mention->poll(kNow);
    (void)reaction->poll(kNow);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(connected());
  EXPECT_EQ(hub->tasks_running(), 1) << "two triggers, one connection";

  const std::string mention_id = "1300000000000000001";
  peer.dispatch("MESSAGE_CREATE", {{"id", mention_id},
                                   {"channel_id", "555"},
                                   {"guild_id", "777"},
                                   {"author", {{"id", "200"}, {"username", "grace"}}},
                                   {"content", "<@" + peer.bot_id + "> can you look at this?"},
                                   {"mentions", Json::array({{{"id", peer.bot_id}, {"username", peer.bot_username}}})}});
  // The message is in place before the reaction is sent, so the read that the reaction sets off
  // can find it.
  peer.add_message({{"id", "1300000000000000002"},
                    {"channel_id", "555"},
                    {"guild_id", "777"},
                    {"author", {{"id", "200"}, {"global_name", "Grace"}}},
                    {"content", "ship it"}});
  peer.dispatch("MESSAGE_REACTION_ADD", {{"message_id", "1300000000000000002"},
                                         {"channel_id", "555"},
                                         {"guild_id", "777"},
                                         {"user_id", peer.owner_id},
                                         {"member", {{"user", {{"id", peer.owner_id}, {"global_name", "The Owner"}}}}},
                                         {"emoji", {{"name", "\u2b50"}}}});
  std::vector<Json> mentions, reactions;
  until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // From here on a failed check ends the test, since the connection already stood. The loop stops
  // once both triggers have given something or after 20 seconds.
  while (std::chrono::steady_clock::now() < until && (mentions.empty() || reactions.empty())) {
    auto m = mention->poll(kNow);
    auto r = reaction->poll(kNow);
    ASSERT_TRUE(m && r);
    for (Json& j : *m) mentions.push_back(std::move(j));
    for (Json& j : *r) reactions.push_back(std::move(j));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(mentions.size(), 1u);
  // The mentioned bot has a username but no global_name, so the username replaces the token.
  EXPECT_EQ(mentions[0]["text"], "@" + peer.bot_username + " can you look at this?");
  EXPECT_EQ(mentions[0]["link"], "https://discord.com/channels/777/555/" + mention_id);
  EXPECT_EQ(mentions[0]["fromOwner"], false);
  ASSERT_EQ(reactions.size(), 1u);
  // The reaction event carries no text and no author, so "ship it" and "Grace" can only come from
  // the message read. The reacting user's name comes from the event.
  EXPECT_EQ(reactions[0]["text"], "ship it");
  EXPECT_EQ(reactions[0]["userName"], "Grace");
  EXPECT_EQ(reactions[0]["reactedBy"], "The Owner");
  bool read = false;
  // The trigger gives just the path from "channels/" on; the version prefix and the bot's
  // authorization are added on the way out.
  for (auto& c : peer.rest_calls())
    if (c.path == "/api/v10/channels/555/messages/1300000000000000002") {
      read = true;
      EXPECT_EQ(c.authorization, "Bot " + peer.bot_token);
    }
  EXPECT_TRUE(read);
  // Both states end here, while the hub and the host still exist, because their destructors call
  // the host.
  mention.reset();
  reaction.reset();
}

}  // namespace
}  // namespace talvick::pipelines::nodes::discord
