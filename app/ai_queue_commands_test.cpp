// The Work Queue's commands as the page calls them, and the event every change sends.
#include "app/ai_queue_commands.h"

#include <gtest/gtest.h>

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
