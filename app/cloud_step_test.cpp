#include "app/cloud_step.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "ai/cloud_models.h"
#include "pipelines/engine/approvals.h"
#include "pipelines/engine/cloud_send.h"
#include "pipelines/engine/normalize.h"
#include "pipelines/registry/registry.h"
#include "pipelines/store/test_support.h"
#include "platform/fake/notifications.h"
#include "tests/support/cloud_peer.h"
#include "tests/support/eventually.h"
#include "tests/support/pipelines_commands.h"

namespace talvick::app {
namespace {

using namespace std::chrono_literals;
using core::Json;
namespace engine = pipelines::engine;
namespace registry = pipelines::registry;
namespace store = pipelines::store;

constexpr std::string_view kCanary = "sk-ant-canary-5f7e2b";
constexpr auto kProvider = ai::CloudProvider::Anthropic;

// The step road on a real host: its approvals list on a clock the test moves, the pipelines'
// store, the cloud keys on the in-memory keychain and one TLS peer standing in for the provider.
class CloudStepSend : public ::testing::Test {
 protected:
  CloudStepSend() {
    (void)c.ok("cloud_set_key", Json{{"provider", "anthropic"}, {"key", kCanary}});
    peer.answer(test::CloudPeer::stream(kProvider, test::CloudStream{{"Tidy ", "answer"}}));
    approvals = std::make_shared<engine::Approvals>(
        [this](const std::vector<engine::ApprovalCard>& cards) { shown_cards = cards.size(); },
        engine::ApprovalsSettings{&clock, 10});
    engine::AppHostParts parts;
    parts.identity = "app.talvick";
    parts.store = c.p().store;
    parts.approvals = approvals;
    parts.notifications = &notifications;
    parts.bridges = bridges;
    parts.clock = &clock;
    host = std::make_shared<engine::AppHost>(std::move(parts));
    EXPECT_TRUE(host->set_cloud(cloud_step_service(c.states.get<ai::Ai>(),
                                                   c.states.get<ai::CloudAuth>(), bridges, *host)));
  }
  ~CloudStepSend() override {
    host->shut_down();
    bridges->stop();
  }

  static engine::CloudStepRequest request(std::string run_id, std::string pipeline = "wf",
                                          std::string text = "Summarise the error") {
    engine::CloudStepRequest r;
    r.run = {std::move(run_id), std::move(pipeline), "Nightly logs", "t"};
    r.node_id = "cloud";
    r.model = fmt::format("anthropic:{}", ai::default_cloud_model(kProvider).id);
    r.system = "Answer briefly.";
    r.text = std::move(text);
    return r;
  }
  std::future<engine::CloudStepResult> start(engine::CloudStepRequest r) {
    return std::async(std::launch::async, [this, r = std::move(r)]() mutable {
      return host->cloud_step_send(std::move(r));
    });
  }
  // The waiting card of `run_id` once it is up.
  store::ApprovalInfo card_of(const std::string& run_id, std::size_t pass = 0) {
    std::optional<store::ApprovalInfo> found;
    EXPECT_TRUE(test::eventually([&] {
      for (const auto& card : engine::pending_approvals(*approvals))
        if (card.info.run_id == run_id && (pass == 0 || card.info.cloud->refiltered)) found = card.info;
      return found.has_value();
    })) << run_id;
    return found.value_or(store::ApprovalInfo{});
  }
  std::size_t sent() { return peer.server().requests().size(); }

  test::CloudPeer peer;
  test::PipelinesCommands c{test::PipelinesCommands::Options{.ai_settings_file = true}};
  core::ManualClock clock;
  engine::NotificationSettings notifications{
      std::make_shared<platform::fake::RecordingNotifications>()};
  std::shared_ptr<engine::BridgeRuntime> bridges = std::make_shared<engine::BridgeRuntime>(c.runtime);
  std::shared_ptr<engine::Approvals> approvals;
  std::shared_ptr<engine::AppHost> host;
  // The number of waiting cards the last waiting-changed event showed.
  std::atomic<std::size_t> shown_cards{0};

  std::vector<platform::DesktopNotification> notices() {
    return static_cast<platform::fake::RecordingNotifications&>(*notifications.notifications).shown();
  }
};

TEST_F(CloudStepSend, ATestOnlyPreviewsAndSendsNothing) {
  auto r = request("r-test", "wf", "Look at /home/ada/app.log");
  r.test = registry::DryRun::Yes;
  auto reply = host->cloud_step_send(r);
  ASSERT_TRUE(reply) << reply.error().message;
  const auto& preview = std::get<engine::CloudPreview>(*reply);
  EXPECT_EQ(preview.company, "Anthropic");
  EXPECT_EQ(preview.text, "Look at [path]");
  EXPECT_EQ(preview.redactions, std::vector<std::string>{"file paths"});
  EXPECT_EQ(preview.system, "Answer briefly.");
  EXPECT_FALSE(preview.refiltered);
  EXPECT_EQ(preview.url.rfind(peer.server().origin(), 0), 0u) << preview.url;
  EXPECT_TRUE(engine::pending_approvals(*approvals).empty());
  EXPECT_TRUE(notices().empty());

  // With the user's keep-identifiers switch on, the text goes as written.
  (void)c.ok("cloud_set_settings", Json{{"provider", "anthropic"}, {"keepIdentifiers", true}});
  reply = host->cloud_step_send(r);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(std::get<engine::CloudPreview>(*reply).text, "Look at /home/ada/app.log");
  EXPECT_TRUE(std::get<engine::CloudPreview>(*reply).redactions.empty());
  EXPECT_EQ(sent(), 0u);
}

TEST_F(CloudStepSend, AnEditFilteringLeavesAloneIsSentWithoutASecondCard) {
  auto send = start(request("r-calm"));
  const auto card = card_of("r-calm");
  ASSERT_TRUE(engine::decide_approval(
      *approvals, card.id, engine::ApprovalDecision::approved(Json{{"text", "Summarise it all"}})));
  ASSERT_TRUE(send.get());
  ASSERT_EQ(sent(), 1u);
  EXPECT_EQ(Json::parse(peer.server().requests()[0].body)["messages"][0]["content"],
            "Summarise it all");
  EXPECT_EQ(engine::decided_approvals(*approvals).size(), 1u);
}

TEST_F(CloudStepSend, AnApprovedCardSendsItsBodyByteForByteWithOneAuthHeader) {
  testing::internal::CaptureStderr();
  auto send = start(request("r-plain"));
  const store::ApprovalInfo card = card_of("r-plain");
  ASSERT_TRUE(card.cloud);
  EXPECT_EQ(card.title, fmt::format("Send to Anthropic ({})?", ai::default_cloud_model(kProvider).label));
  EXPECT_EQ(card.message, "");
  EXPECT_EQ(card.data, (Json{{"text", "Summarise the error"}}));
  EXPECT_EQ(card.expires_at, static_cast<std::uint64_t>(clock.now_ms()) + 30 * 60'000);
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].summary, "Send to a cloud model?");
  EXPECT_EQ(notices()[0].body,
            "Nightly logs wants to send text to Anthropic. Open Talvick → Pipelines → Approvals.");
  // What the card shows is the request that goes out.
  const ai::CloudRequest expected = engine::build_step_cloud_request(
      *ai::validate_cloud_model(*c.states.get<ai::CloudAuth>(), c.ai(), request("x").model),
      std::nullopt, "Answer briefly.", "Summarise the error", {}, 0).request;

  ASSERT_TRUE(engine::decide_approval(*approvals, card.id, engine::ApprovalDecision::approved(card.data)));
  auto reply = send.get();
  ASSERT_TRUE(reply) << reply.error().message;
  const auto& answer = std::get<engine::CloudAnswer>(*reply);
  EXPECT_EQ(answer.text, "Tidy answer");
  EXPECT_EQ(answer.provider_label, card.cloud->provider_label);

  const auto got = peer.server().requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, expected.body_text());
  Json body = Json::parse(got[0].body);
  EXPECT_EQ(body["messages"][0]["content"], "Summarise the error");
  int auth = 0;
  for (const auto& [name, value] : got[0].header_lines) {
    if (name == "authorization" || name == "x-api-key" || name == "x-goog-api-key") {
      ++auth;
      EXPECT_EQ(value, kCanary);
    }
  }
  EXPECT_EQ(auth, 1);
  EXPECT_EQ((*c.ai().cloud_usage.lock())->size(), 1u);

  // The key shows nowhere but in that header.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find(kCanary), std::string::npos);
  for (const auto& e : c.app().emitted()) EXPECT_EQ(e.payload.dump().find(kCanary), std::string::npos);
  for (const auto& d : engine::decided_approvals(*approvals))
    EXPECT_EQ(engine::decided_approval_json(d).dump().find(kCanary), std::string::npos);
  for (const auto& n : notices()) EXPECT_EQ((n.summary + n.body).find(kCanary), std::string::npos);
}

TEST_F(CloudStepSend, AnEditIsFilteredAgainBeforeItIsSent) {
  auto send = start(request("r-edit"));
  const store::ApprovalInfo first = card_of("r-edit");
  clock.advance(29 * 60'000);
  ASSERT_TRUE(engine::decide_approval(
      *approvals, first.id,
      engine::ApprovalDecision::approved(Json{{"text", "Summarise /home/ada/notes.txt"}})));
  // The filtered edit comes back on a second card, before the same deadline; nothing went out.
  const store::ApprovalInfo second = card_of("r-edit", 1);
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(second.data, (Json{{"text", "Summarise [path]"}}));
  EXPECT_EQ(second.message, "Talvick filtered your edit. This is what will be sent.");
  EXPECT_TRUE(second.cloud->refiltered);
  EXPECT_EQ(second.cloud->redactions, std::vector<std::string>{"file paths"});
  EXPECT_EQ(second.expires_at, first.expires_at);
  EXPECT_EQ(sent(), 0u);
  EXPECT_EQ(notices().size(), 1u);

  // Data that is not an object with a text sends what the card shows.
  ASSERT_TRUE(engine::decide_approval(*approvals, second.id,
                                      engine::ApprovalDecision::approved(Json{{"text", 5}})));
  auto reply = send.get();
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_EQ(sent(), 1u);
  EXPECT_EQ(Json::parse(peer.server().requests()[0].body)["messages"][0]["content"],
            "Summarise [path]");
}

TEST_F(CloudStepSend, CancelAndExpirySendNothing) {
  auto cancelled = start(request("r-cancel"));
  const auto card = card_of("r-cancel");
  ASSERT_TRUE(engine::decide_approval(*approvals, card.id, engine::ApprovalDecision::rejected()));
  EXPECT_EQ(std::get<engine::CloudRefused>(*cancelled.get()).message,
            "You cancelled the send; nothing was sent.");

  auto expiring = start(request("r-late"));
  (void)card_of("r-late");
  clock.advance(30 * 60'000);
  EXPECT_EQ(std::get<engine::CloudRefused>(*expiring.get()).message,
            "No answer in 30 minutes, so nothing was sent.");
  EXPECT_EQ(sent(), 0u);
}

// The Work Queue's answer for the runs the user stopped.
class StoppedRuns : public engine::AiQueueService {
 public:
  engine::RunAnswer run_wanted(const std::string& run_id) override {
    std::lock_guard lock(mutex_);
    return stopped_.contains(run_id) ? engine::RunAnswer::Cancelled : engine::RunAnswer::GoOn;
  }
  void withdraw(const std::string&, engine::RunOver) override {}
  void stop(const std::string& run_id) {
    std::lock_guard lock(mutex_);
    stopped_.insert(run_id);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> stopped_;
};

TEST_F(CloudStepSend, AStoppedRunOrAShutdownWithdrawsTheWaitingCardAndSendsNothing) {
  auto queue = std::make_shared<StoppedRuns>();
  ASSERT_TRUE(host->set_ai_queue(queue));
  auto kept = start(request("r-kept"));
  auto stopped = start(request("r-stop"));
  (void)card_of("r-kept");
  (void)card_of("r-stop");
  ASSERT_TRUE(test::eventually([&] { return shown_cards == 2; }));

  queue->stop("r-stop");
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(std::get<engine::CloudRefused>(*stopped.get()).message,
            "The run was stopped, so nothing was sent.");
  // The card left the waiting ones (the windows were told) without a decided record.
  ASSERT_EQ(engine::pending_approvals(*approvals).size(), 1u);
  EXPECT_EQ(engine::pending_approvals(*approvals)[0].info.run_id, "r-kept");
  EXPECT_TRUE(test::eventually([&] { return shown_cards == 1; }));
  EXPECT_TRUE(engine::decided_approvals(*approvals).empty());

  host->shut_down();
  ASSERT_EQ(kept.wait_for(5s), std::future_status::ready);
  auto ended = kept.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "Talvick is shutting down.");
  EXPECT_TRUE(engine::pending_approvals(*approvals).empty());
  EXPECT_TRUE(test::eventually([&] { return shown_cards == 0; }));
  EXPECT_TRUE(engine::decided_approvals(*approvals).empty());
  EXPECT_EQ(sent(), 0u);
}

TEST_F(CloudStepSend, AFourthWaitingSendOfOnePipelineIsRefused) {
  std::vector<std::future<engine::CloudStepResult>> waiting;
  for (const char* run : {"r1", "r2", "r3"}) waiting.push_back(start(request(run)));
  waiting.push_back(start(request("o1", "other")));  // another pipeline's send doesn't count
  for (const char* run : {"r1", "r2", "r3", "o1"}) (void)card_of(run);

  auto fourth = host->cloud_step_send(request("r4"));
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().message,
            "3 sends of this pipeline are already waiting for you in Approvals.");
  EXPECT_FALSE(fourth.error().retryable);

  for (const auto& card : engine::pending_approvals(*approvals))
    ASSERT_TRUE(engine::decide_approval(*approvals, card.info.id, engine::ApprovalDecision::rejected()));
  for (auto& w : waiting) EXPECT_TRUE(std::holds_alternative<engine::CloudRefused>(*w.get()));
  EXPECT_EQ(sent(), 0u);
}

TEST_F(CloudStepSend, ACardKeptFromBeforeARestartIsNotAnnouncedAgain) {
  // The card as the earlier run of the program left it, 10 minutes before its deadline.
  auto r = request("r-kept");
  auto preview_request = r;
  preview_request.test = registry::DryRun::Yes;
  store::ApprovalInfo kept;
  kept.id = "card-kept";
  kept.run_id = "r-kept";
  kept.workflow_id = "wf";
  kept.workflow_name = "Nightly logs";
  kept.node_id = "cloud";
  kept.title = "Send to Anthropic?";
  kept.data = Json{{"text", "Summarise the error"}};
  kept.requested_at = static_cast<std::uint64_t>(clock.now_ms()) - 20 * 60'000;
  kept.expires_at = static_cast<std::uint64_t>(clock.now_ms()) + 10 * 60'000;
  kept.cloud = std::get<engine::CloudPreview>(*host->cloud_step_send(preview_request));
  engine::restore_approval(*approvals, kept);

  auto send = start(r);
  const auto card = card_of("r-kept");
  EXPECT_EQ(card.id, "card-kept");
  EXPECT_EQ(card.expires_at, kept.expires_at);
  ASSERT_TRUE(engine::decide_approval(*approvals, card.id, engine::ApprovalDecision::approved(card.data)));
  ASSERT_TRUE(send.get());
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(sent(), 1u);
}

// A whole run, as the user meets it: Run now, the card in Approvals, Send; the answer reaches
// the run, and the key is in no row of the database (the run history read back decrypted too),
// no event and no line on standard error.
TEST(CloudStepRun, ARunSendsOnlyAfterTheCardIsApprovedAndKeepsTheKeyOutOfItsHistory) {
  test::CloudPeer peer;
  peer.answer(test::CloudPeer::stream(kProvider, test::CloudStream{{"Tidy ", "answer"}}));
  test::PipelinesCommands c;
  (void)c.ok("cloud_set_key", Json{{"provider", "anthropic"}, {"key", kCanary}});
  store::Workflow wf;
  wf.id = "w";
  wf.name = "Nightly logs";
  wf.nodes = {store::testing::make_node("t", "local.schedule.every", store::NodeKind::Trigger),
              store::testing::make_node("ask", "ai.cloud", store::NodeKind::Ai)};
  wf.nodes[0].config = Json{{"every", 1}, {"unit", "hours"}};
  wf.nodes[1].config =
      Json{{"model", fmt::format("anthropic:{}", ai::default_cloud_model(kProvider).id)},
           {"prompt", "Say something about /home/ada/app.log"}};
  wf.edges = {{"e1", "t", "out", "ask", "in"}};
  wf.created_at = wf.updated_at = 1000;
  auto normal = engine::normalize_workflow(pipelines::registry::node_registry(), wf);
  ASSERT_TRUE(normal) << normal.error().message;
  c.store_workflow(*normal);

  testing::internal::CaptureStderr();
  ASSERT_TRUE(c.call("pipelines_run_now", {{"id", "w"}}).ok);
  ASSERT_TRUE(test::eventually([&] { return c.ok("pipelines_approvals").size() == 1; }));
  const Json card = c.ok("pipelines_approvals")[0];
  EXPECT_EQ(card["cloud"]["redactions"], Json::array({"file paths"}));
  EXPECT_NE(card["data"]["text"].get<std::string>().find("Say something about [path]"),
            std::string::npos);
  EXPECT_TRUE(peer.server().requests().empty());

  EXPECT_EQ(c.ok("pipelines_decide", {{"id", card["id"]}, {"approve", true}, {"data", card["data"]}}),
            nullptr);
  Json runs;
  ASSERT_TRUE(test::eventually([&] {
    runs = c.ok("pipelines_runs", {{"workflowId", "w"}});
    return !runs.empty() && runs[0]["status"] == "succeeded";
  })) << runs.dump();
  ASSERT_EQ(peer.server().requests().size(), 1u);
  EXPECT_EQ(Json::parse(peer.server().requests()[0].body)["messages"][0]["content"],
            card["data"]["text"]);
  const std::string run = c.ok("pipelines_run", {{"id", runs[0]["id"]}}).dump();
  EXPECT_NE(run.find("Tidy answer"), std::string::npos) << run;
  EXPECT_EQ(run.find(kCanary), std::string::npos);

  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find(kCanary), std::string::npos);
  for (const auto& e : c.app().emitted()) EXPECT_EQ(e.payload.dump().find(kCanary), std::string::npos);
  auto locked = c.lock_store();
  std::vector<std::string> tables;
  {
    auto names = locked->db->prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
    ASSERT_TRUE(names);
    while (*names->step()) tables.emplace_back(names->column_text(0));
  }
  EXPECT_NE(std::find(tables.begin(), tables.end(), "runs"), tables.end());
  for (const std::string& table : tables) {
    auto st = locked->db->prepare(fmt::format("SELECT * FROM \"{}\"", table));
    ASSERT_TRUE(st) << table;
    while (*st->step())
      for (int i = 0; i < st->column_count(); ++i)
        EXPECT_EQ(std::string(st->column_blob(i)).find(kCanary), std::string::npos) << table;
  }
}

}  // namespace
}  // namespace talvick::app
