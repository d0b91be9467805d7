// The Work Queue's commands as the page calls them, and the event every change sends.
#include "app/ai_queue_commands.h"

#include <gtest/gtest.h>

#include "pipelines/service/ai_queue_link.h"
#include "pipelines/web/services.h"
#include "tests/support/pipelines_commands.h"

namespace talvick::app {
namespace {

TEST(AiQueueCommands, ReadMoveAndCancelWithTheirArgumentChecks) {
  test::PipelinesCommands commands;
  auto services = start_ai_queue(commands.app(), commands.ai(), commands.runtime);
  EXPECT_EQ(commands.ok("ai_queue"), (core::Json{{"you", core::Json::array()},
                                                 {"runs", core::Json::array()}}));

  // A held direct turn and a waiting run.
  auto queue = commands.ai().queue;
  auto held = queue->wait_for_turn_blocking("Ask");
  core::asio::io_context io;
  const auto now = static_cast<std::uint64_t>(core::now_ms());
  core::asio::co_spawn(
      io, queue->wait_for_run_turn({"r1", "w1", "Mail", "New email", "Summarize", {}, now, now}),
      core::asio::detached);
  io.poll();
  auto view = commands.ok("ai_queue");
  EXPECT_EQ(view["you"], (core::Json::array({{{"label", "Ask"}, {"working", true}}})));
  EXPECT_EQ(view["runs"][0]["runId"], "r1");

  // The main window heard every change.
  const auto events = commands.app().emitted();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "ai_queue_changed");
  EXPECT_EQ(events.back().target, std::optional<std::string>("main"));
  EXPECT_EQ(events.back().payload, view);

  EXPECT_EQ(commands.ok("ai_queue_move", {{"runId", "r1"}, {"up", true}}), false);
  EXPECT_FALSE(commands.refused("ai_queue_move", {{"runId", "r1"}}).empty());
  EXPECT_FALSE(commands.refused("ai_queue_cancel", {{"runId", 5}}).empty());
  EXPECT_EQ(commands.ok("ai_queue_cancel", {{"runId", "nobody"}}), false);
  EXPECT_EQ(commands.ok("ai_queue_cancel", {{"runId", "r1"}}), true);
  io.restart();
  io.poll();
  EXPECT_EQ(commands.ok("ai_queue")["runs"], core::Json::array());
  ai::finish_ai_turn(std::move(held));
  queue->set_on_change({});
}

}  // namespace
}  // namespace talvick::app

namespace talvick::app {
namespace {

TEST(ExplainDiscoveryCommand, AsksWithinItsOwnTurnAndKeepsTheExplainedCopy) {
  test::PipelinesCommands commands;
  auto web_services =
      pipelines::web::start_web_services(commands.runtime, commands.p(), commands.keychain);
  commands.states.manage(web_services);
  EXPECT_EQ(commands.refused("pipelines_explain_discovery"), "Look at a site first.");
  EXPECT_TRUE(commands.ai().queue->view().you.empty());

  // The step requests answer from a chat that records what the Work Queue showed meanwhile.
  auto services = start_ai_queue(commands.app(), commands.ai(), commands.runtime);
  std::vector<ai::QueueDirectItem> during;
  services->chat = [&](ai::LocalAiPrompt prompt, std::shared_ptr<std::atomic<bool>>)
      -> core::asio::awaitable<core::Result<ai::LocalAiReply>> {
    during = services->queue->view().you;
    EXPECT_NE(prompt.user.find("Site: https://example.org"), std::string::npos);
    co_return ai::LocalAiReply{"llama3", R"({"summary":"It has a feed.","recommended":["p1","x"]})"};
  };
  (void)pipelines::service::connect_pipelines_to_ai(commands.p(), services);

  pipelines::web::SiteDiscovery found;
  found.site = "https://example.org";
  found.proposals.push_back(core::OrderedJson{{"id", "p1"}, {"label", "Read"}, {"detail", "d"},
                                              {"credential", nullptr}, {"unsupportedAuth", false}});
  **web_services->last_discovery.lock() = found;

  auto explained = commands.ok("pipelines_explain_discovery");
  EXPECT_EQ(explained["summary"], "It has a feed.");
  EXPECT_EQ(explained["recommended"], (core::Json{"p1"}));
  // The request ran inside the command's turn, which the queue listed as "Find an API".
  EXPECT_EQ(during, (std::vector<ai::QueueDirectItem>{{"Find an API", true}}));
  EXPECT_TRUE(services->queue->view().you.empty());
  EXPECT_EQ((*web_services->last_discovery.lock())->value().summary, "It has a feed.");

  services->chat = [](ai::LocalAiPrompt, std::shared_ptr<std::atomic<bool>>)
      -> core::asio::awaitable<core::Result<ai::LocalAiReply>> {
    co_return core::fail("Ollama isn't running.");
  };
  EXPECT_EQ(commands.refused("pipelines_explain_discovery"),
            "The local AI couldn't answer: Ollama isn't running.");
  EXPECT_EQ((*web_services->last_discovery.lock())->value().summary, "It has a feed.");
  commands.ai().queue->set_on_change({});
  commands.ai().queue->install_order({}, {});
}

}  // namespace
}  // namespace talvick::app
