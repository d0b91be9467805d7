#include "app/cloud_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "ai/ai.h"
#include "ai/cloud_send.h"
#include "tests/support/app_commands.h"
#include "tests/support/cloud_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_http.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_endpoints.h"

namespace talvick::app {
namespace {

using namespace std::chrono_literals;
using core::Json;
using test::HttpReply;

constexpr std::string_view kCanary = "sk-canary-0c41d9";

class CloudSendTest : public ::testing::Test {
 protected:
  CloudSendTest() {
    ai_->cloud_client = std::make_shared<core::HttpClient>(commands_.runtime);
    // An API key from the keychain, as the credentials module answers for a pasted key.
    ai_->cloud_credentials = [](const ai::CloudRequest& request)
        -> core::asio::awaitable<std::expected<ai::CloudAuthHeaders, std::string>> {
      const std::string value = request.key_header == "Authorization"
                                    ? "Bearer " + std::string(kCanary)
                                    : std::string(kCanary);
      co_return ai::CloudAuthHeaders{{request.key_header, value}};
    };
    commands_.states.manage(ai_);
  }

  void answer(HttpReply reply) { peer_.answer(std::move(reply)); }
  static HttpReply stream(ai::CloudProvider p, const test::CloudStream& s) {
    return test::CloudPeer::stream(p, s, 5);
  }
  // Prepares a request as the prepare command does and answers the preview's JSON.
  Json prepare(ai::CloudProvider p, std::string id, ai::CloudRequestOptions options = {}) {
    auto request = ai::build_cloud_request(std::move(id), ai::default_cloud_model(p), "Be brief.",
                                           {{"user", "Hi"}}, {}, std::move(options));
    auto view = ai::cloud_preview_to_json(ai::remember_cloud_preview(*ai_, std::move(request), false));
    return Json::parse(view->dump());
  }
  std::vector<Json> chat_events(std::string_view chat) {
    std::vector<Json> out;
    for (const auto& e : commands_.app().emitted())
      if (e.event == "ai_chat" && e.payload["id"] == chat) out.push_back(e.payload);
    return out;
  }
  Json send_args(const std::string& request, const std::string& chat, bool skip = false) {
    return {{"requestId", request}, {"chatId", chat}, {"skipPreviewFromNow", skip}};
  }

  test::CloudPeer peer_;
  test::LoopbackTlsServer& server_ = peer_.server();
  test::TestCa& ca_ = peer_.ca();
  test::AppCommands commands_;
  std::shared_ptr<ai::Ai> ai_ = std::make_shared<ai::Ai>();
};

TEST_F(CloudSendTest, SendsThePreviewedBodyAndStreamsTheAnswer) {
  for (ai::CloudProvider p : ai::kCloudProviders) {
    SCOPED_TRACE(std::string(ai::cloud_provider_name(p)));
    const std::string id = "req-" + std::string(ai::cloud_provider_name(p));
    const std::string chat = "chat-" + id;
    const Json preview = prepare(p, id);
    EXPECT_EQ(preview["hasKey"], true);
    EXPECT_EQ(preview["request"]["keyHeader"], ai::cloud_key_header(p));
    answer(stream(p, test::CloudStream{{"Hallo ", "Wélt 😀"}}));
    const std::size_t before = server_.requests().size();
    EXPECT_EQ(commands_.ok("cloud_send", send_args(id, chat, true)), Json());

    const auto got = server_.requests();
    ASSERT_EQ(got.size(), before + 1);
    // The previewed body, byte for byte (its members were shown in the order they are sent).
    EXPECT_EQ(got.back().body, preview["request"]["body"].dump());
    int auth = 0;
    for (const auto& [name, value] : got.back().header_lines)
      if (name == "authorization" || name == "x-api-key" || name == "x-goog-api-key") ++auth;
    EXPECT_EQ(auth, 1);

    const auto events = chat_events(chat);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["delta"], "Hallo ");
    EXPECT_EQ(events[1]["delta"], "Wélt 😀");
    EXPECT_EQ(events[2]["done"], true);
    EXPECT_EQ(events[2]["error"], nullptr);
    EXPECT_EQ(events[2]["errorKind"], nullptr);
    EXPECT_EQ(events[2]["stats"]["promptTokens"], 12);
    EXPECT_EQ(events[2]["stats"]["outputTokens"], 34);
    EXPECT_TRUE(events[2]["stats"]["costUsd"].is_number());
    for (const auto& e : commands_.app().emitted()) EXPECT_EQ(e.payload.dump().find(kCanary), std::string::npos);

    // The same id again: gone.
    EXPECT_EQ(commands_.refused("cloud_send", send_args(id, chat)), ai::kCloudRequestExpired);
    EXPECT_EQ(chat_events(chat).size(), 3u);
  }
  EXPECT_TRUE(ai_->preview_skipped.load());
  const auto usage = **ai_->cloud_usage.lock();
  ASSERT_EQ(usage.size(), 4u);
  EXPECT_EQ(usage[3].provider, ai::CloudProvider::OpenRouter);
  EXPECT_DOUBLE_EQ(usage[3].cost_usd, 0.0042);  // OpenRouter's reported cost
}

TEST_F(CloudSendTest, FailuresEndWithTheirKind) {
  HttpReply limited;
  limited.status = 429;
  limited.headers = {{"Retry-After", "30"}};
  limited.body = R"({"error":{"message":"Too many requests"}})";
  answer(limited);
  prepare(ai::CloudProvider::Anthropic, "r1");
  commands_.ok("cloud_send", send_args("r1", "c1"));
  auto events = chat_events("c1");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["errorKind"], "rateLimited");
  EXPECT_EQ(events[0]["error"], "rate limited: Too many requests");
  EXPECT_EQ(server_.requests().size(), 1u);

  // A ChatGPT plan send shows no cost.
  answer(stream(ai::CloudProvider::OpenAi, test::CloudStream{{"x"}}));
  prepare(ai::CloudProvider::OpenAi, "r2", {.auth = ai::KeyKind::ChatGpt});
  commands_.ok("cloud_send", send_args("r2", "c2"));
  events = chat_events("c2");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["stats"]["costUsd"], nullptr);

  // Nothing answers: "{company} couldn't be reached: …".
  unsigned short closed = 0;
  {
    test::LoopbackTlsServer gone(ca_, [](const test::HttpExchange&) { return HttpReply{}; });
    closed = gone.port();
  }
  test::ScopedEndpoints nowhere([&](core::Endpoints& e) {
    e.gemini_api = "https://127.0.0.1:" + std::to_string(closed);
    e.test.extra_ca_pem = ca_.ca_pem();
  });
  prepare(ai::CloudProvider::Gemini, "r3");
  commands_.ok("cloud_send", send_args("r3", "c3"));
  events = chat_events("c3");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["errorKind"], "unreachable");
  EXPECT_TRUE(events[0]["error"].get<std::string>().starts_with("Google couldn't be reached: "));
}

// A send the provider never answered, because nothing reached it (a closed port) or no answer
// head came in time, shows no tokens and no cost, and This computer's usage counts no call; one
// it answered, even with a refusal, still counts.
TEST_F(CloudSendTest, OnlyAnsweredSendsCountTokensAndCost) {
  unsigned short closed = 0;
  {
    test::LoopbackTlsServer gone(ca_, [](const test::HttpExchange&) { return HttpReply{}; });
    closed = gone.port();
  }
  HttpReply late = stream(ai::CloudProvider::OpenAi, test::CloudStream{{"late"}});
  late.delay = 5s;
  HttpReply limited;
  limited.status = 429;
  limited.body = R"({"error":{"message":"Too many requests"}})";
  struct Case {
    std::string name;
    ai::CloudProvider provider;
    std::function<void()> arrange;
    std::string error_kind;
    bool counted;
  };
  const std::string closed_origin = "https://127.0.0.1:" + std::to_string(closed);
  const Case cases[] = {
      {"a closed port", ai::CloudProvider::Anthropic, [] {}, "unreachable", false},
      {"no answer head in time", ai::CloudProvider::OpenAi, [&] { answer(late); }, "unreachable",
       false},
      {"a rate limit", ai::CloudProvider::Gemini, [&] { answer(limited); }, "rateLimited", true},
  };
  // Anthropic's sends go to the closed port; the others to the peer.
  test::ScopedEndpoints table([&](core::Endpoints& e) {
    e.anthropic_api = closed_origin;
    e.openai_api = server_.origin();
    e.gemini_api = server_.origin();
    e.test.extra_ca_pem = ca_.ca_pem();
  });
  ai_->cloud_limits.head = 300ms;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.arrange();
    const Json preview = prepare(k.provider, "r-" + k.name);
    ASSERT_GT(preview["request"]["estimatedInputTokens"].get<std::uint64_t>(), 0u);
    commands_.ok("cloud_send", send_args("r-" + k.name, "c-" + k.name));
    const auto events = chat_events("c-" + k.name);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["done"], true);
    EXPECT_EQ(events[0]["errorKind"], k.error_kind);
    const auto usage = **ai_->cloud_usage.lock();
    const auto entry = std::find_if(usage.begin(), usage.end(),
                                    [&](const ai::ProviderUsage& u) { return u.provider == k.provider; });
    if (k.counted) {
      EXPECT_TRUE(events[0]["stats"].is_object());
      ASSERT_NE(entry, usage.end());
      EXPECT_EQ(entry->calls, 1u);
    } else {
      EXPECT_EQ(events[0]["stats"], nullptr);
      EXPECT_EQ(entry, usage.end());
    }
  }
  // What This computer shows of the cloud: the one answered send.
  const auto snapshot = ai::cloud_usage_snapshot_json(ai_->cloud_usage);
  ASSERT_TRUE(snapshot);
  const Json providers = Json::parse(*snapshot)["providers"];
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0]["provider"], "gemini");
}

TEST_F(CloudSendTest, CancelWhileNothingArrivesEndsCancelled) {
  HttpReply silent = stream(ai::CloudProvider::Anthropic, test::CloudStream{{"never"}});
  silent.piece = 0;
  silent.stall_after = 0;
  silent.stall = 60s;
  answer(silent);
  prepare(ai::CloudProvider::Anthropic, "r");
  auto pending = commands_.call_async("cloud_send", send_args("r", "chat"));
  ASSERT_TRUE(test::eventually([&] { return server_.requests().size() == 1; }));
  std::this_thread::sleep_for(200ms);
  commands_.ok("ai_cancel_chat", {{"id", "chat"}});
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);  // a guard against a hang only
  EXPECT_TRUE(pending.get().ok);
  const auto events = chat_events("chat");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["errorKind"], "cancelled");
  EXPECT_EQ(events[0]["error"], nullptr);
  server_.stop();
}

TEST_F(CloudSendTest, NoCredentialFailsTheCommandAndDropsTheRequest) {
  ai_->cloud_credentials = [](const ai::CloudRequest&)
      -> core::asio::awaitable<std::expected<ai::CloudAuthHeaders, std::string>> {
    co_return std::unexpected(std::string("the sign-in expired; sign in again"));
  };
  prepare(ai::CloudProvider::OpenAi, "r", {.auth = ai::KeyKind::ChatGpt});
  EXPECT_EQ(commands_.refused("cloud_send", send_args("r", "c")), "the sign-in expired; sign in again");
  EXPECT_EQ(commands_.refused("cloud_send", send_args("r", "c")), ai::kCloudRequestExpired);
  EXPECT_TRUE(chat_events("c").empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CloudSendTest, ANinthPreparedRequestDropsTheEightWaiting) {
  for (int i = 0; i < 8; ++i) prepare(ai::CloudProvider::Anthropic, "r" + std::to_string(i));
  prepare(ai::CloudProvider::Anthropic, "r8");
  EXPECT_EQ(commands_.refused("cloud_send", send_args("r0", "c")), ai::kCloudRequestExpired);
  EXPECT_EQ(commands_.refused("cloud_send", send_args("r7", "c")), ai::kCloudRequestExpired);
  EXPECT_TRUE(ai::take_kept_request(*ai_, "r8"));
}

}  // namespace
}  // namespace talvick::app
