/*
 * Tests AppHost through its public calls: most cases build a host over a real store, a headless
 * application and a clock moved by hand, plug in fake services and check the exact answers. A
 * service is handed over after the host is built, so the tests follow a host through its states:
 * not ready, ready, shut down. Calls that block run on a second thread while the test thread moves
 * the clock, decides the approval or shuts the host down. The last two tests cover the ExampleHost
 * wrapper and the event that reports changed pipelines.
 */
#include "pipelines/engine/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "pipelines/engine/host_services.h"
#include "pipelines/store/test_support.h"
#include "shell/headless.h"

namespace talvick::pipelines::engine {
namespace {

using core::Json;
using ::testing::ElementsAre;
using namespace std::chrono_literals;
namespace asio = core::asio;

// Marks accounts as the accounts service would: own client when signed in with "mine", Google
// accounts keyed by their e-mail address.
class FakeAccounts final : public AccountsService {
 public:
  // The account "hangs" suspends for an hour, so in a test only the call's time limit or a
  // shutdown can end it. Any other account answers at once with its own id in the body, which
  // shows which account the call reached.
  asio::awaitable<ApiResult> send_request(std::string account_id, ApiRequest) override {
    if (account_id == "hangs") co_await core::async_sleep(std::chrono::hours(1));
    co_return ApiResponse{{}, "ok", Json{{"from", account_id}}};
  }
  core::Result<std::vector<AccountSummary>> annotate(core::Database&,
                                                     std::vector<store::AccountRow> rows) override {
    std::vector<AccountSummary> out;
    for (auto& r : rows) {
      AccountSummary s;
      s.id = r.id;
      s.email = r.email;
      s.own_client = r.client_id == "mine";
      s.sign_in_key = r.provider == "google" ? "google:" + r.email : "";
      out.push_back(std::move(s));
    }
    return out;
  }
};

// Each test gets a new fixture, and so its own database and clock. Hosts hold plain pointers to
// app and clock and must not outlive the fixture. The directory is declared before the store, so
// it is destroyed after the fixture has let go of the store.
class HostTest : public ::testing::Test {
 protected:
  HostTest() {
    auto opened = store::open_pipelines_database(dir.db_file());
    // The empty second argument opens the store without a run-history key; the cursor test depends
    // on that when it expects a private cursor not to be kept.
    shared =
        store::make_shared_store(store::PipelinesStore::open(std::move(*opened), std::nullopt));
  }

  // Makes a host with no late services set. Without bridges it suits tests that make no bridged
  // call to a service; those that do pass a BridgeRuntime, which carries the call and its time
  // limit.
  std::shared_ptr<AppHost> make_host(std::shared_ptr<BridgeRuntime> with_bridges = nullptr) {
    AppHostParts parts;
    parts.identity = "app.talvick";
    parts.store = shared;
    parts.app = &app;
    parts.bridges = std::move(with_bridges);
    parts.clock = &clock;
    // Short, so that a hung account call fails within the test. The limit runs in real time: it
    // passes although nobody moves the manual clock.
    parts.settings.limits.account_call = 30ms;
    return std::make_shared<AppHost>(std::move(parts));
  }

  // Inserts a connected account straight into the table. The id also serves as subject and display
  // name (?1 three times), and the creation time as update time (?5 twice). The lock is held until
  // the helper returns, so the host can take it afterwards.
  void add_account(std::string id, std::string provider, std::string email, std::string client,
                   std::int64_t created) {
    auto lock = store::lock_open_store(*shared);
    auto done = (*lock)->db->execute(
        "INSERT INTO accounts (id, provider, subject, display_name, email, scopes, status, "
        "client_id, created_ms, updated_ms) VALUES (?1, ?2, ?1, ?1, ?3, '', 'connected', ?4, ?5, "
        "?5)",
        id, provider, email, client, created);
    // A fatal assertion leaves only this helper, not the test that called it, and it needs a
    // function that returns void.
    ASSERT_TRUE(done) << done.error().message;
  }

  store::testing::TempDir dir;
  std::shared_ptr<store::SharedStore> shared;
  shell::headless::HeadlessApp app{shell::Builder{}};
  core::ManualClock clock{1'700'000'000'000};
};

// A call made before its service is set must answer with a sentence of its own instead of waiting
// or crashing. Calls whose result has no room for an error text give an empty value instead:
// nullopt, a null snapshot or empty labels.
TEST_F(HostTest, LateServicesAnswerNotReadyUntilSetAndKeepTheFirst) {
  auto host = make_host();
  auto api = host->account_call("a1", ApiRequest{});
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error(), ApiError::plain("accounts aren't ready yet"));
  // The mail call's error carries an extra 0 that the plain account call's error doesn't, so the
  // two are compared as whole values and not just by message.
  EXPECT_EQ(host->account_call_typed("a1", MailJob{}).error(),
            (ApiError::plain("accounts aren't ready yet", 0)));
  EXPECT_EQ(host->wait_local_ai(LocalAiRequest{}).error().message, "the local AI isn't ready yet");
  EXPECT_EQ(host->live_events("a1", "k").error().message, "Live events aren't ready yet");
  EXPECT_EQ(host->call_mcp_tool("s", "t", Json::object()).error().message,
            "MCP servers aren't ready yet");
  EXPECT_EQ(host->mcp_tool_info("s", "t"), std::nullopt);
  EXPECT_EQ(host->current_snapshot(), nullptr);
  EXPECT_EQ(host->cloud_step_send_with_approval(CloudStepRequest{}).error().message,
            "Cloud models aren't ready yet");
  EXPECT_EQ(host->connections("firefox").error().message, "Connections aren't ready yet");
  // The run names no stored pipeline, yet the answer is about the service: readiness is checked
  // before the pipeline is looked up.
  EXPECT_EQ(host->show_in_feed_window({}, "s", {}, nullptr, nullptr).error().message,
            "feed windows aren't ready yet");
  EXPECT_EQ(host->feed_labels(), FeedLabels{});
  EXPECT_EQ(host->run_async_request(WebRequest{}).error().message, "web fetches aren't ready yet");
  EXPECT_EQ(host->sandbox_run(SandboxRun{}).error().message, "custom code steps aren't ready yet");
  // With no queue service there is nobody to cancel a run, so the answer lets it go on.
  EXPECT_EQ(host->run_wanted("r"), RunAnswer::GoOn);
  host->withdraw_from_ai_queue("r", RunOver::Yes);  // nothing to withdraw from
  host->stop_live_events("k");
  EXPECT_EQ(host->account_info("a1"), std::nullopt);

  // Set once: the call goes through; a second set keeps the first.
  EXPECT_TRUE(host->set_connections([](const std::string& app_name) {
    return core::Result<std::vector<Json>>(std::vector<Json>{Json{{"app", app_name}}});
  }));
  // The second function would fail every call. The successful answer below therefore proves that
  // the refused set left the first function in place.
  EXPECT_FALSE(host->set_connections(
      [](const std::string&) { return core::Result<std::vector<Json>>(core::fail("second")); }));
  // The outer parentheses are needed: the preprocessor doesn't group by braces, so the comma
  // between "app" and "firefox" would split the macro's arguments.
  EXPECT_EQ(host->connections("firefox").value(), (std::vector<Json>{Json{{"app", "firefox"}}}));

  auto snapshot = std::make_shared<const Snapshot>(Json{{"cpu", 12}});
  EXPECT_TRUE(host->set_snapshot([snapshot] { return snapshot; }));
  // Compares the pointers, not the contents: the host hands on the very snapshot it was given.
  EXPECT_EQ(host->current_snapshot(), snapshot);

  EXPECT_TRUE(host->set_local_ai([](const LocalAiRequest& r) -> LocalAiResult {
    return Json{{"user", r.user}};
  }));
  LocalAiRequest llama;
  llama.user = "llama";
  EXPECT_EQ(host->wait_local_ai(llama).value(), (Json{{"user", "llama"}}));
}

TEST_F(HostTest, AfterShutdownServicesAnswerThatTalvickIsShuttingDown) {
  core::Runtime runtime{1, 1};
  auto bridges = std::make_shared<BridgeRuntime>(runtime);
  auto host = make_host(bridges);
  // With these services set, the answers after the shutdown can't be confused with the not-ready
  // ones.
  host->set_accounts(std::make_shared<FakeAccounts>());
  host->set_local_ai([](const LocalAiRequest&) -> LocalAiResult { return Json(1); });
  host->set_connections(
      [](const std::string&) { return core::Result<std::vector<Json>>(std::vector<Json>{}); });
  host->set_cloud(CloudStepService{});

  // A step waiting on its account call when the program stops gets the shutting-down answer.
  auto limits_host = [&] {
    AppHostParts parts;
    parts.store = shared;
    parts.bridges = bridges;
    parts.clock = &clock;
    // Far longer than the test, so the waiting call can end only through the shutdown. The 30 ms
    // of make_host would give the time-limit answer instead.
    parts.settings.limits.account_call = 10min;
    return std::make_shared<AppHost>(std::move(parts));
  }();
  limits_host->set_accounts(std::make_shared<FakeAccounts>());
  auto waiting = std::async(std::launch::async,
                            [&] { return limits_host->account_call("hangs", ApiRequest{}); });
  // Gives the other thread time to get into its wait. If it is slower than that, the call starts
  // after the shutdown and gets the same sentence.
  std::this_thread::sleep_for(20ms);
  limits_host->shut_down();
  EXPECT_EQ(waiting.get().error(), ApiError::plain("Talvick is shutting down"));

  host->shut_down();
  EXPECT_EQ(host->account_call("a", ApiRequest{}).error().message, "Talvick is shutting down");
  EXPECT_EQ(host->account_call_typed("a", MailJob{}).error(),
            (ApiError::plain("Talvick is shutting down", 0)));
  EXPECT_EQ(host->call_mcp_tool("s", "t", nullptr).error().message, "Talvick is shutting down");
  // Differs from the account, mail and MCP answers above only by the full stop; the texts are
  // compared exactly, so the two forms must not be mixed.
  const std::string stopping = "Talvick is shutting down.";
  EXPECT_EQ(host->wait_local_ai({}).error().message, stopping);
  EXPECT_EQ(host->connections("x").error().message, stopping);
  EXPECT_EQ(host->cloud_step_send_with_approval({}).error().message, stopping);
  // Web fetches, live events, custom code and feed windows were never set on this host. They still
  // answer that the program is stopping, so the shutdown is checked before readiness.
  EXPECT_EQ(host->run_async_request({}).error().message, stopping);
  EXPECT_EQ(host->live_events("a", "k").error().message, stopping);
  EXPECT_EQ(host->sandbox_run({}).error().message, stopping);
  EXPECT_EQ(host->show_in_feed_window({}, "s", {}, nullptr, nullptr).error().message, stopping);
  EXPECT_EQ(host->notify_desktop("t", "b").error().message, stopping);
  EXPECT_EQ(host->speak("t", "", "normal").error().message, stopping);
  EXPECT_EQ(host->play_sound("chime", "normal").error().message, stopping);
  // Cursors still work: what a trigger saw is not lost at the end.
  host->save_trigger_position("k", "v");
  EXPECT_EQ(host->read_cursor("k"), "v");
}

TEST_F(HostTest, AHungAccountCallFailsItsStepWithAPlainSentence) {
  core::Runtime runtime{1, 1};
  auto host = make_host(std::make_shared<BridgeRuntime>(runtime));
  host->set_accounts(std::make_shared<FakeAccounts>());
  auto answer = host->account_call("hangs", ApiRequest{});
  ASSERT_FALSE(answer);
  // The limit is 30 ms, but the sentence speaks of 1 s: a limit below a second is not worded as 0
  // s.
  EXPECT_EQ(answer.error().message, "The service didn't answer within 1 s");
  // The same host goes on working after a call has timed out; the hung call doesn't block the next
  // one.
  EXPECT_EQ(host->account_call("quick", ApiRequest{}).value().body, (Json{{"from", "quick"}}));
}

TEST_F(HostTest, SleepsPassOnTheClockAndEndAtShutdown) {
  auto host = make_host();
  // The sleep blocks until the clock moves, so it runs on its own thread. The loop below waits
  // until the clock counts a sleeper; otherwise the wake could come before there is anyone to
  // wake.
  auto sleeper = std::async(std::launch::async, [&] { host->sleep(4s); });
  while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
  clock.wake();  // another user of the clock: the sleep goes on
  std::this_thread::sleep_for(5ms);
  // Asks without waiting. A timeout means that the sleep is still going on, so a wake before the
  // deadline didn't end it.
  EXPECT_EQ(sleeper.wait_for(0s), std::future_status::timeout);
  // 4000 ms is exactly the 4 s asked for: reaching the deadline is enough, it need not be passed.
  clock.advance(4000);
  // Waits for the first sleep to return, so that the next loop counts only the new sleeper.
  sleeper.get();

  auto long_sleep = std::async(std::launch::async, [&] { host->sleep(24h); });
  while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
  // The clock stays still from here on, so only the shutdown can end the 24 h sleep.
  host->shut_down();
  long_sleep.get();
}

TEST_F(HostTest, TheOwnClipboardRecordFollowsTheApplicationsWrites) {
  auto host = make_host();
  EXPECT_EQ(host->own_clipboard_sequence(), std::nullopt);
  app.other_program_copies("someone else's text");
  ASSERT_TRUE(host->write_clipboard_text_step("ours"));
  // Equal numbers mean that the last write came from the application itself. When another program
  // copies, the clipboard's number moves on and the record stays behind, which is how the two are
  // told apart below.
  EXPECT_EQ(host->own_clipboard_sequence(), host->clipboard_sequence());
  EXPECT_EQ(host->read_clipboard_text().value(), "ours");
  app.other_program_copies("changed");
  EXPECT_NE(host->own_clipboard_sequence(), host->clipboard_sequence());
  EXPECT_EQ(host->read_clipboard_text().value(), "changed");
}

TEST_F(HostTest, ConnectionWatchesAreTrimmedAndLowerCased) {
  auto host = make_host();
  host->watch_connections("conn/wf/n", "  Firefox ESR\t");
  host->watch_connections("conn/wf/m", "Slack");
  // A second watch under the same key replaces the first, so "slack" is gone and "zoom" remains.
  // In the other entry only the outer white space goes; the space inside "firefox esr" stays.
  host->watch_connections("conn/wf/m", "Zoom");
  EXPECT_EQ(
      host->connection_watch()->entries(),
      (std::map<std::string, std::string>{{"conn/wf/m", "zoom"}, {"conn/wf/n", "firefox esr"}}));
  host->unwatch_connections("conn/wf/n");
  // Ending a watch that was never set does nothing.
  host->unwatch_connections("conn/none");
  EXPECT_EQ(host->connection_watch()->app_for("conn/wf/n"), std::nullopt);
}

TEST_F(HostTest, AccountLookUpsGoThroughTheAccountsService) {
  add_account("g1", "google", "me@example.com", "builtin", 10);
  add_account("g2", "google", "me@example.com", "mine", 20);
  add_account("g3", "google", "other@example.com", "mine", 30);
  // Added fourth but with the earliest creation time, so a list in order of insertion would differ
  // from one in order of creation.
  add_account("s1", "slack", "", "builtin", 5);
  add_account("t1", "todoist", "", "builtin", 40);
  auto host = make_host();
  EXPECT_EQ(host->account_info("g1"), std::nullopt);  // no accounts service yet
  host->set_accounts(std::make_shared<FakeAccounts>());

  auto g1 = host->account_info("g1");
  ASSERT_TRUE(g1);
  EXPECT_FALSE(g1->own_client);
  EXPECT_TRUE(host->account_info("g2")->own_client);
  EXPECT_EQ(host->account_info("nobody"), std::nullopt);

  auto ids = [](const std::vector<AccountSummary>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.id);
    return out;
  };
  // g1 (created at 10) comes before g2 (20). They share an e-mail address and so a key, although
  // their clients differ; g3 has another address and stays out.
  EXPECT_THAT(ids(host->account_sign_ins("g2")), ElementsAre("g1", "g2"));
  // Accounts without sign-in keys all share the empty key.
  EXPECT_THAT(ids(host->account_sign_ins("t1")), ElementsAre("s1", "t1"));
  // An unknown id gives an empty list, not the group of accounts that have the empty key.
  EXPECT_TRUE(host->account_sign_ins("nobody").empty());
}

TEST_F(HostTest, CursorsGoToTheStore) {
  add_account("a_b", "google", "x@example.com", "mine", 1);
  auto host = make_host();
  host->save_trigger_position("gmail/wf/n/a_b", "h1");
  // The cursor key ends in the account id, after the pipeline and the step. Carrying replaces that
  // last part: the value "h1" saved under "gmail/wf/n/a_b" can then be read under
  // "gmail/wf/n/new".
  host->carry_cursors("wf/n", "a_b", "new");
  EXPECT_EQ(host->read_cursor("gmail/wf/n/new"), "h1");
  host->save_private_cursor("conn/wf/n", "secret");  // no run-history key: not stored
  EXPECT_EQ(host->read_private_cursor("conn/wf/n"), std::nullopt);
  host->remember_step_write("run", "copy", ClipboardWrite{"before"});
  EXPECT_EQ(host->step_writes()->size(), 1u);
}

// Notes each subscription as "account:key" and each removal by its key, so that a test can see
// which hub a call reached.
class FakeHub final : public LiveHub {
 public:
  std::vector<std::string> subscribed, unsubscribed;
  core::Result<LiveTake> take_events(const std::string& account, const std::string& key) override {
    subscribed.push_back(account + ":" + key);
    return LiveTake{};
  }
  void unsubscribe(const std::string& key) override { unsubscribed.push_back(key); }
};

TEST_F(HostTest, LiveEventsGoToTheHubOfTheAccountsService) {
  auto host = make_host();
  auto slack = std::make_shared<FakeHub>();
  auto discord = std::make_shared<FakeHub>();
  auto telegram = std::make_shared<FakeHub>();
  LiveEventsServices live;
  // Takes the provider from the id's part before the first dash: "slack-1" gives "slack". The id
  // "gone" stands for a look-up that fails, and its text must reach the caller unchanged.
  live.account_provider = [](const std::string& id) -> core::Result<std::string> {
    if (id == "gone") return core::fail("That account was removed.");
    return id.substr(0, id.find('-'));
  };
  live.slack = slack;
  live.discord = discord;
  live.telegram = telegram;
  ASSERT_TRUE(host->set_live_events(live));
  EXPECT_TRUE(host->live_events("slack-1", "k1"));
  EXPECT_TRUE(host->live_events("discord-1", "k2"));
  EXPECT_TRUE(host->live_events("telegram-1", "k3"));
  EXPECT_EQ(host->live_events("github-1", "k4").error().message,
            "That account has no live events.");
  EXPECT_EQ(host->live_events("gone", "k5").error().message, "That account was removed.");
  EXPECT_THAT(slack->subscribed, ElementsAre("slack-1:k1"));
  EXPECT_THAT(discord->subscribed, ElementsAre("discord-1:k2"));
  // Only the subscriber key is given, which doesn't tell the provider. The hubs that never saw
  // "k1" are therefore told as well.
  host->stop_live_events("k1");
  EXPECT_THAT(slack->unsubscribed, ElementsAre("k1"));
  EXPECT_THAT(telegram->unsubscribed, ElementsAre("k1"));
  EXPECT_THAT(discord->unsubscribed, ElementsAre("k1"));
}

// Offers one named feed, with the id "f1" and the name "Team news". It keeps only the target of
// each entry, so the tests check where an entry goes and not what it says.
class FakeFeeds final : public FeedsService {
 public:
  int loads = 0;
  std::vector<FeedTarget> targets;
  void ensure_loaded(core::Database&) override { ++loads; }
  FeedLabels labels() override {
    FeedLabels l;
    l.feeds.push_back(store::NamedFeed{"f1", "Team news", 1});
    return l;
  }
  void add_entry(Entry entry) override { targets.push_back(entry.target); }
};

TEST_F(HostTest, FeedEntriesGoToTheNamedFeedOrTheStepsOwn) {
  auto w = store::testing::make_workflow("wf");
  w.nodes.push_back(store::testing::make_node("feed", "local.notify.feed"));
  {
    // The lock lives only in this block. The host needs the store itself to look up the pipeline
    // and the step, so it must be free before the first call.
    auto lock = store::lock_open_store(*shared);
    ASSERT_TRUE(store::save_workflow(*(*lock)->db, w));
  }
  auto host = make_host();
  auto feeds = std::make_shared<FakeFeeds>();
  host->set_feeds(feeds);
  FeedRunIdentity run{"r1", "wf", "trigger-node"};
  // The step names its feed by id; a name matches nothing.
  FeedStepSettings named{"f1", "", {}};
  FeedStepSettings unknown{"Team news", "", {}};
  FeedStepSettings own{"", "", {}};
  EXPECT_TRUE(host->show_in_feed_window(run, "feed", named, nullptr, Json::object()));
  EXPECT_TRUE(host->show_in_feed_window(run, "feed", unknown, nullptr, Json::object()));
  EXPECT_TRUE(host->show_in_feed_window(run, "feed", own, nullptr, Json::object()));
  // An empty feed id in the target means the step's own feed. A choice that matches no feed falls
  // back to it, just as an empty choice does, so the entry isn't lost.
  EXPECT_THAT(feeds->targets,
              ElementsAre(FeedTarget{"f1", "wf", "feed"}, FeedTarget{std::nullopt, "wf", "feed"},
                          FeedTarget{std::nullopt, "wf", "feed"}));
  // One load for each of the three entries: the host asks for it every time and leaves it to the
  // service to load only once.
  EXPECT_EQ(feeds->loads, 3);
  EXPECT_EQ(host->show_in_feed_window(run, "a", own, nullptr, nullptr).error().message,
            "That Show in a feed window step no longer exists.");
  EXPECT_EQ(
      host->show_in_feed_window({"r", "gone", ""}, "feed", own, nullptr, nullptr).error().message,
      "That pipeline no longer exists.");
  // Comes last because the store can't be used afterwards. The lock's own error text reaches the
  // caller instead of a false report that the pipeline is gone.
  shared->poison();
  EXPECT_EQ(host->show_in_feed_window(run, "feed", own, nullptr, nullptr).error().message,
            "pipelines store poisoned");
}

TEST_F(HostTest, ApprovalsGoToTheCardsAndTheRunLeavesTheLocalAiQueue) {
  class Queue final : public AiQueueService {
   public:
    std::vector<std::pair<std::string, RunOver>> withdrawn;
    RunAnswer run_wanted(const std::string& id) override {
      return id == "stopped" ? RunAnswer::Cancelled : RunAnswer::GoOn;
    }
    void withdraw(const std::string& id, RunOver over) override {
      withdrawn.emplace_back(id, over);
    }
  };
  auto approvals = std::make_shared<Approvals>([](const std::vector<ApprovalCard>&) {});
  // Built by hand because make_host passes no approvals. There is no application either, and the
  // request below skips the desktop notice.
  AppHostParts parts;
  parts.store = shared;
  parts.approvals = approvals;
  parts.clock = &clock;
  auto host = std::make_shared<AppHost>(std::move(parts));
  auto queue = std::make_shared<Queue>();
  host->set_ai_queue(queue);
  EXPECT_EQ(host->run_wanted("stopped"), RunAnswer::Cancelled);

  registry::ApprovalRequest request;
  request.run_id = "run-1";
  request.workflow_id = "wf";
  request.node_id = "send";
  request.title = "Send this?";
  request.wait_limit = 24h;
  request.data = Json{{"to", "a@example.com"}};
  request.notify = registry::DesktopNotice::Skip;
  // Blocks until someone decides, so it runs on its own thread while this one plays the user.
  auto decided = std::async(std::launch::async, [&] { return host->notify_approval(request); });
  std::vector<ApprovalCard> cards;
  // The card appears at some moment after the thread starts. Up to 5000 looks with a 1 ms pause
  // allow at least 5 s before the test gives up.
  for (int i = 0; i < 5000 && cards.empty(); ++i) {
    cards = pending_approvals(*approvals);
    if (cards.empty()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].info.title, "Send this?");
  ASSERT_TRUE(decide_approval(*approvals, cards[0].info.id,
                              ApprovalDecision::approved(Json{{"to", "b@example.com"}})));
  auto decision = decided.get();
  EXPECT_EQ(decision.kind, registry::ApprovalDecision::Kind::Approved);
  EXPECT_EQ(decision.data, (Json{{"to", "b@example.com"}}));
  // The run gave up its place once, marked as not over: it goes on after the decision. The list is
  // read only after get() has returned, so the other thread no longer writes to it.
  EXPECT_THAT(queue->withdrawn, ElementsAre(std::pair<std::string, RunOver>{"run-1", RunOver::No}));
}

// ExampleHost wraps another host. What a test must not do is answered by the wrapper itself; the
// counters and lists of the inner TestHost show what got through.
TEST(ExampleHost, RefusesWhatATestMustNotDoAndForwardsTheRest) {
  auto inner = std::make_shared<TestHost>();
  inner->on_account_call = [](const std::string& id, ApiRequest) -> ApiResult {
    return ApiResponse{{}, std::nullopt, Json(id)};
  };
  // The inner host knows this account. The wrapper's empty answers for "a" below therefore come
  // from its own refusal and not from a failed look-up.
  inner->accounts["a"] = AccountSummary{"a", "a@example.com", {}, "", true, false};
  ExampleHost example(inner);

  EXPECT_EQ(example.show_in_feed_window({}, "s", {}, nullptr, nullptr).error().message,
            "feed windows aren't available here");
  EXPECT_EQ(example.speak("hello", "", "normal").error().message,
            "reading aloud isn't available here");
  // This exact id stands for a step without an account, and the wrapper answers for it in account,
  // mail and live-event calls alike.
  EXPECT_EQ(example.account_call("(account not chosen)", ApiRequest{}).error(),
            ApiError::plain("No account is chosen for this step yet"));
  EXPECT_EQ(example.live_events("(account not chosen)", "k").error().message,
            "No account is chosen for this step yet");
  EXPECT_EQ(example.account_call_typed("(account not chosen)", MailJob{}).error(),
            (ApiError::plain("No account is chosen for this step yet", 0)));
  EXPECT_EQ(example.account_info("a"), std::nullopt);
  EXPECT_TRUE(example.account_sign_ins("a").empty());
  example.carry_cursors("wf/n", "a", "b");
  // The call returns nothing, so only the inner host's empty list shows that it was dropped.
  EXPECT_TRUE(inner->carried().empty());
  EXPECT_EQ(inner->calls("speak"), 0);

  // Everything else reaches the wrapped host unchanged, an empty account id too.
  EXPECT_EQ(example.account_call("", ApiRequest{}).value().body, Json(""));
  EXPECT_TRUE(example.play_sound("chime", "normal"));
  example.sleep(2s);
  EXPECT_THAT(inner->sleeps(), ElementsAre(std::chrono::nanoseconds(2s)));
  ASSERT_TRUE(example.write_clipboard_text_step("copied"));
  EXPECT_EQ(example.own_clipboard_sequence(), example.clipboard_sequence());
  EXPECT_EQ(example.read_clipboard_text().value(), "copied");
  example.save_trigger_position("k", "v");
  EXPECT_EQ(example.read_cursor("k"), "v");
  EXPECT_EQ(inner->calls("play_sound"), 1);
}

// The payload must be the bare JSON string "accounts", not an object around it, and the event is
// sent once and without a target.
TEST(Host, PipelinesChangedCarriesItsCauseAsAJsonString) {
  shell::headless::HeadlessApp app{shell::Builder{}};
  emit_pipelines_changed(app, "accounts");
  auto events = app.emitted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "pipelines_changed");
  EXPECT_EQ(events[0].payload, Json("accounts"));
  EXPECT_EQ(events[0].target, std::nullopt);
}

}  // namespace
}  // namespace talvick::pipelines::engine
