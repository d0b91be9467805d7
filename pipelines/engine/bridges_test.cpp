#include "pipelines/engine/bridges.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/http.h"
#include "pipelines/engine/host_services.h"
#include "pipelines/engine/invoke.h"
#include "tests/support/loopback_http.h"

namespace talvick::pipelines::engine {
namespace {

using core::Json;
using namespace std::chrono_literals;
namespace asio = core::asio;

// An accounts service that answers after a delay, fails, or never answers (until cancelled).
class FakeAccounts final : public AccountsService {
 public:
  std::atomic<int> cancelled{0};
  std::atomic<int> started{0};

  asio::awaitable<ApiResult> send_request(std::string account_id, ApiRequest request) override {
    ++started;
    if (account_id == "hangs") {
      // Cancelled, the timer's wait ends with an error instead of an exception.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) ++cancelled;
      co_return std::unexpected(ApiError::plain("cancelled"));
    }
    if (account_id == "fails") {
      ApiError e = ApiError::plain("Slack says the channel is archived", 400);
      e.body = Json{{"error", "is_archived"}};
      co_return std::unexpected(e);
    }
    if (account_id == "slow") co_await core::async_sleep(30ms);
    co_return ApiResponse{{}, std::nullopt, Json{{"account", account_id}, {"path", request.path}}};
  }
  core::Result<std::vector<AccountSummary>> annotate(core::Database&,
                                                     std::vector<store::AccountRow>) override {
    return std::vector<AccountSummary>{};
  }
};

// An accounts service whose every call is one real request to a loopback server.
class HttpAccounts final : public AccountsService {
 public:
  HttpAccounts(core::Runtime& runtime, std::string url) : http(runtime), url(std::move(url)) {}
  asio::awaitable<ApiResult> send_request(std::string, ApiRequest request) override {
    core::HttpRequest r;
    r.url = url + request.path;
    auto answer = co_await http.send(std::move(r));
    if (!answer) co_return std::unexpected(ApiError::plain(answer.error().message));
    co_return ApiResponse{{}, std::nullopt, Json{{"body", answer->body}}};
  }
  core::Result<std::vector<AccountSummary>> annotate(core::Database&,
                                                     std::vector<store::AccountRow>) override {
    return std::vector<AccountSummary>{};
  }
  core::HttpClient http;
  std::string url;
};

class HangingWeb final : public WebFetchService {
 public:
  asio::awaitable<WebResult> fetch(WebRequest) override {
    co_await core::async_sleep(std::chrono::hours(1));
    co_return WebAnswer{};
  }
};

class QuickWeb final : public WebFetchService {
 public:
  asio::awaitable<WebResult> fetch(WebRequest) override { co_return WebAnswer{}; }
};

class BridgeTest : public ::testing::Test {
 protected:
  core::Runtime runtime{2, 1};
  BridgeRuntime bridges{runtime};
  std::shared_ptr<FakeAccounts> accounts = std::make_shared<FakeAccounts>();
};

TEST_F(BridgeTest, AnswersAndFailuresComeBackUnchanged) {
  auto ok = bridged_account_call(&bridges, accounts, "a1", ApiRequest{.path = "/me"}, 10s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, (Json{{"account", "a1"}, {"path", "/me"}}));

  auto failed = bridged_account_call(&bridges, accounts, "fails", ApiRequest{}, 10s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Slack says the channel is archived");
  EXPECT_EQ(failed.error().status, 400);
  EXPECT_EQ(failed.error().body, (Json{{"error", "is_archived"}}));
}

// The answer reaches the caller as the work ends, not after the race with the time limit has
// wound up: here the runtime's only thread is taken right after the answer, until the caller
// has it.
TEST(BridgeAnswer, ReachesTheCallerBeforeTheRaceWindsUp) {
  core::Runtime one{1, 1};
  BridgeRuntime bridge{one};
  std::promise<void> taken;
  auto caller_has_it = taken.get_future().share();
  auto outcome = bridge.run<int>(
      [&one, caller_has_it]() -> asio::awaitable<int> {
        asio::post(one.io(), [caller_has_it] { (void)caller_has_it.wait_for(3s); });
        co_return 7;
      },
      1500ms);
  taken.set_value();
  ASSERT_EQ(outcome.kind, BridgeOutcome<int>::Kind::Answered);
  EXPECT_EQ(*outcome.value, 7);
}

TEST_F(BridgeTest, TwoCallersGetTheirOwnAnswers) {
  auto slow = std::async(std::launch::async, [&] {
    return bridged_account_call(&bridges, accounts, "slow", ApiRequest{.path = "/a"}, 10s);
  });
  auto quick = bridged_account_call(&bridges, accounts, "quick", ApiRequest{.path = "/b"}, 10s);
  auto first = slow.get();
  ASSERT_TRUE(first && quick);
  EXPECT_EQ(first->body["account"], "slow");
  EXPECT_EQ(quick->body["account"], "quick");
}

TEST_F(BridgeTest, AHungServiceEndsTheWaitWithAPlainSentenceAndIsCancelled) {
  auto answer = bridged_account_call(&bridges, accounts, "hangs", ApiRequest{}, 40ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "The service didn't answer within 1 s");
  EXPECT_EQ(answer.error().kind, ApiErrorKind::Plain);
  EXPECT_EQ(answer.error().status, 0);
  // The request had gone out: it may have arrived, so the step that made it isn't tried again.
  EXPECT_TRUE(answer.error().may_have_arrived);
  EXPECT_TRUE(step_error_from_api(answer.error()).may_have_arrived);
  for (int i = 0; i < 5000 && accounts->cancelled == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(accounts->cancelled, 1);

  auto fetched = bridged_web_fetch(&bridges, std::make_shared<HangingWeb>(), WebRequest{}, 20ms);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fetched.error().may_have_arrived);
}

TEST_F(BridgeTest, WorkThatNeverBeganIsNotMarkedAsMaybeArrived) {
  // Both runtime threads are held, so the next call's work can't begin before its limit.
  std::promise<void> let_go;
  std::shared_future<void> held = let_go.get_future().share();
  std::vector<std::future<void>> blockers;
  std::atomic<int> holding{0};
  for (int i = 0; i < 2; ++i) {
    blockers.push_back(std::async(std::launch::async, [&] {
      (void)bridged_local_chat(
          &bridges,
          [&]() -> asio::awaitable<core::Result<Json>> {
            ++holding;
            held.wait();  // blocks the runtime thread itself
            co_return Json();
          },
          10s);
    }));
  }
  for (int i = 0; i < 5000 && holding < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(holding, 2);
  auto answer = bridged_web_fetch(&bridges, std::make_shared<QuickWeb>(), WebRequest{}, 20ms);
  // An account call runs on the calling thread: held runtime threads don't keep it waiting.
  auto account = bridged_account_call(&bridges, accounts, "a1", ApiRequest{.path = "/me"}, 10s);
  let_go.set_value();
  for (auto& b : blockers) b.get();
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().may_have_arrived);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->body["path"], "/me");
}

// Account calls run on the caller's own loop; work they hand to the runtime still comes back to
// them, and a call on a thread already running its loop takes the runtime road.
TEST_F(BridgeTest, AccountCallsRunOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  auto outcome = bridges.run_here<int>(
      [&]() -> asio::awaitable<int> {
        const bool here = std::this_thread::get_id() == caller;
        auto from_runtime = co_await asio::co_spawn(
            runtime.io(), []() -> asio::awaitable<int> { co_return 2; }, asio::use_awaitable);
        const auto nested = bridges.run_here<int>([]() -> asio::awaitable<int> { co_return 3; }, 10s);
        co_return (here && std::this_thread::get_id() == caller ? 10 : 0) + from_runtime + *nested.value;
      },
      10s);
  ASSERT_EQ(outcome.kind, BridgeOutcome<int>::Kind::Answered);
  EXPECT_EQ(*outcome.value, 15);
  EXPECT_TRUE(outcome.started);
}

// An account call's request, sent from the calling thread itself, answers; one that hangs ends
// with the call's own time-limit answer when the limit comes, and one cut short by stopping the
// program ends at once with the shutting-down answer.
TEST_F(BridgeTest, AnAccountCallsRequestKeepsTheCallsLimitAndStop) {
  talvick::test::LoopbackHttpServer server([](const talvick::test::HttpExchange& x) {
    talvick::test::HttpReply r{200, "ok", "text/plain"};
    if (x.target == "/hangs") r.delay = 20s;
    return r;
  });
  auto http_accounts = std::make_shared<HttpAccounts>(runtime, server.url(""));
  auto answered = bridged_account_call(&bridges, http_accounts, "a1", ApiRequest{.path = "/me"}, 10s);
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(answered->body, (Json{{"body", "ok"}}));

  const auto started = std::chrono::steady_clock::now();
  auto late = bridged_account_call(&bridges, http_accounts, "a1", ApiRequest{.path = "/hangs"}, 300ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, account_call_timeout_text(300ms));
  EXPECT_TRUE(late.error().may_have_arrived);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  auto waiting = std::async(std::launch::async, [&] {
    return bridged_account_call(&bridges, http_accounts, "a1", ApiRequest{.path = "/hangs"}, 10min);
  });
  while (server.requests().size() < 3) std::this_thread::sleep_for(5ms);
  bridges.stop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto stopped = waiting.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, kShuttingDownShort);
}

TEST_F(BridgeTest, EachKindWordsItsTimeLimit) {
  EXPECT_EQ(account_call_timeout_text(5min), "The service didn't answer within 5 min");
  EXPECT_EQ(mail_job_timeout_text(90s), "The mail server didn't answer within 1 min 30 s");
  EXPECT_EQ(web_fetch_timeout_text(2min), "The site didn't answer within 2 min.");
  EXPECT_EQ(mcp_tool_timeout_text(10min), "The MCP server didn't answer within 10 min");
  EXPECT_EQ(local_chat_timeout_text(1500ms), "The local AI didn't answer within 2 s.");

  auto chat = bridged_local_chat(
      &bridges,
      []() -> asio::awaitable<core::Result<Json>> {
        co_await core::async_sleep(std::chrono::hours(1));
        co_return Json();
      },
      20ms);
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error().message, "The local AI didn't answer within 1 s.");
}

TEST_F(BridgeTest, StoppingEndsWaitsWithTheShuttingDownAnswers) {
  auto waiting = std::async(std::launch::async, [&] {
    return bridged_account_call(&bridges, accounts, "hangs", ApiRequest{}, 10min);
  });
  auto fetching = std::async(std::launch::async, [&] {
    return bridged_web_fetch(&bridges, std::make_shared<HangingWeb>(), WebRequest{}, 10min);
  });
  for (int i = 0; i < 5000 && accounts->started == 0; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(10ms);
  bridges.stop();

  auto answer = waiting.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Talvick is shutting down");
  EXPECT_EQ(answer.error().status, 0);
  EXPECT_TRUE(answer.error().body.is_null());
  auto web = fetching.get();
  ASSERT_FALSE(web);
  EXPECT_EQ(web.error().message, "Talvick is shutting down.");

  // Later calls answer at once, each in its own words.
  auto mail = bridged_mail_job(&bridges, nullptr, "a", MailJob{}, 10min);
  ASSERT_FALSE(mail);
  EXPECT_EQ(mail.error(), (ApiError::plain("Talvick is shutting down", 0)));
  auto tool = bridged_mcp_call(&bridges, nullptr, "s", "t", Json::object(), 10min);
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error().message, "Talvick is shutting down");
  EXPECT_FALSE(tool.error().retryable);
  auto chat = bridged_local_chat(&bridges, {}, 10min);
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error().message, "Talvick is shutting down.");
}

}  // namespace
}  // namespace talvick::pipelines::engine
