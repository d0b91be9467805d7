// Step requests on the real runtime: answered, not JSON, cancelled mid-chat, asked again after a
// restart of Ollama, run inside a held turn or as a direct request, and ended by shutdown.
#include "ai/step_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "core/runtime.h"
#include "tests/support/eventually.h"

namespace talvick::ai {
namespace {

namespace asio = core::asio;
using namespace std::chrono_literals;
using core::Json;

AiStepContext context(std::string run) {
  const std::uint64_t now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  return AiStepContext{run, "w-" + run, "Mail", "New email", "Summarize", {}, now, now};
}

LocalAiPrompt prompt(std::optional<std::uint64_t> limit = std::nullopt) {
  return LocalAiPrompt{limit, "You summarize.", "Hello", Json(nullptr)};
}

// A chat that answers `text` from model "llama3".
LocalAiChat answering(std::string text) {
  return [text](LocalAiPrompt, std::shared_ptr<std::atomic<bool>>)
             -> asio::awaitable<core::Result<LocalAiReply>> {
    co_return LocalAiReply{"llama3", text};
  };
}

using test::eventually;

struct StepRequests : ::testing::Test {
  std::unique_ptr<core::Runtime> runtime = std::make_unique<core::Runtime>(2, 1);
  std::shared_ptr<AiStepServices> services = [this] {
    auto s = std::make_shared<AiStepServices>();
    s->queue = std::make_shared<AiQueue>();
    s->executor = runtime->executor();
    s->restart_poll = 10ms;
    return s;
  }();

  std::future<core::Result<Json>> ask(StepRequestKind kind, LocalAiPrompt p = prompt()) {
    return std::async(std::launch::async, [this, kind = std::move(kind), p = std::move(p)] {
      return spawn_ai_step_request(services, kind, p);
    });
  }
};

TEST_F(StepRequests, AnswersWithTheParsedJsonOrNamesTheModel) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> limit;
    core::Result<Json> answer;
  };
  const std::vector<Case> cases = {
      {R"({"summary":"hi"})", std::nullopt, Json{{"summary", "hi"}}},
      {"Sure! Here it is", std::nullopt,
       core::fail("llama3 didn't answer in the expected shape")},
      {R"({"summary":)", 200,
       core::fail("llama3's answer ran too long or wasn't in the expected shape")},
  };
  for (const auto& c : cases) {
    services->chat = answering(c.text);
    // One run asking step after step.
    auto got = ask({context("r1"), std::nullopt}, prompt(c.limit)).get();
    ASSERT_EQ(got.has_value(), c.answer.has_value()) << c.text;
    if (got)
      EXPECT_EQ(*got, *c.answer);
    else
      EXPECT_EQ(got.error().message, c.answer.error().message);
  }
  // Each step's label moved to its run's done list; nothing holds the slot.
  const auto view = services->queue->view();
  ASSERT_EQ(view.runs.size(), 1u);  // the served run keeps its place until the engine releases it
  EXPECT_EQ(view.runs[0].steps, (std::vector<QueueStepItem>{{"Summarize", "done"}}));

  services->chat = nullptr;
  EXPECT_EQ(ask({std::nullopt, 1}).get().error().message, "the local AI isn't ready yet");
}

TEST_F(StepRequests, CancellingTheRunEndsTheChatAtOnce) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  services->chat = [cancelled](LocalAiPrompt, std::shared_ptr<std::atomic<bool>> cancel)
      -> asio::awaitable<core::Result<LocalAiReply>> {
    // A chat that streams for a long time and stops when told.
    while (!cancel->load()) co_await core::async_sleep(5ms);
    cancelled->store(true);
    co_return core::fail("stopped");
  };
  auto answer = ask({context("r1"), std::nullopt});
  ASSERT_TRUE(eventually([&] {
    auto v = services->queue->view();
    return !v.runs.empty() && v.runs[0].working;
  }));
  EXPECT_TRUE(services->queue->cancel_run("r1"));
  EXPECT_EQ(answer.get().error().message, "Cancelled");
  EXPECT_TRUE(eventually([&] { return cancelled->load(); }));
  // The turn went back: a direct request is served.
  services->chat = answering("1");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ask({std::nullopt, std::nullopt}).get().value(), Json(1));
  (void)testing::internal::GetCapturedStderr();
}

TEST_F(StepRequests, AFailureDuringARestartIsAskedAgainOnceItIsOver) {
  std::atomic<std::uint64_t> restarts{1};  // a restart runs
  std::atomic<int> calls{0};
  services->restart_count = [&] { return restarts.load(); };
  services->chat = [&](LocalAiPrompt, std::shared_ptr<std::atomic<bool>>)
      -> asio::awaitable<core::Result<LocalAiReply>> {
    if (calls.fetch_add(1) == 0) co_return core::fail("Ollama isn't running.");
    co_return LocalAiReply{"llama3", "[1,2]"};
  };
  auto answer = ask({context("r1"), std::nullopt});
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(calls.load(), 1);  // still waiting for the restart to end
  restarts.store(2);
  EXPECT_EQ(answer.get().value(), (Json{1, 2}));
  EXPECT_EQ(calls.load(), 2);

  // Without a restart in between the failure is the answer.
  services->chat = [](LocalAiPrompt, std::shared_ptr<std::atomic<bool>>)
      -> asio::awaitable<core::Result<LocalAiReply>> { co_return core::fail("model not found: x"); };
  EXPECT_EQ(ask({context("r1"), std::nullopt}).get().error().message, "model not found: x");
}

TEST_F(StepRequests, ATurnRequestSkipsTheQueueAndADirectOneWaitsAsATest) {
  services->chat = answering("true");
  // The caller holds a direct turn; its own request is not blocked by it and isn't listed.
  auto held = services->queue->wait_for_turn_blocking("Find an API");
  EXPECT_EQ(ask({std::nullopt, held.number()}).get().value(), Json(true));

  testing::internal::CaptureStderr();
  auto direct = ask({std::nullopt, std::nullopt});
  ASSERT_TRUE(eventually([&] { return services->queue->view().you.size() == 2; }));
  EXPECT_EQ(services->queue->view().you[1], (QueueDirectItem{"Test this node", false}));
  finish_ai_turn(std::move(held));
  EXPECT_EQ(direct.get().value(), Json(true));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "work queue: a local-AI request outside a step or a turn"),
            std::string::npos);
  EXPECT_TRUE(services->queue->view().you.empty());
}

TEST_F(StepRequests, EndingTheRuntimeEndsAWaitingStep) {
  services->chat = answering("1");
  auto holder = services->queue->wait_for_turn_blocking("Ask");
  auto waiting = ask({context("r1"), std::nullopt});
  ASSERT_TRUE(eventually([&] { return services->queue->view().runs.size() == 1; }));
  runtime.reset();
  EXPECT_EQ(waiting.get().error().message, "Talvick is shutting down");
  // Its ticket left the queue with the task.
  EXPECT_TRUE(services->queue->view().runs.empty());
}

}  // namespace
}  // namespace talvick::ai
