// The Work Queue's order in a real pipelines database (one write for a burst of moves, gaps for
// runs without a row, read back at the next start), the engine's questions, and a step's
// request through the engine's hook.
#include "pipelines/service/ai_queue_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/runtime.h"
#include "tests/support/eventually.h"
#include "pipelines/store/run_store.h"
#include "pipelines/store/test_support.h"

namespace talvick::pipelines::service {
namespace {

using namespace std::chrono_literals;
namespace asio = core::asio;

// A pipelines database in a temporary directory with one running row per given id. The order
// writer needs those rows: an id without one gets no place in ai_queue_order.
struct StoredRuns {
  store::testing::TempDir dir;
  engine::Pipelines p;
  explicit StoredRuns(const std::vector<std::string>& runs) {
    auto opened = store::open_pipelines_database(dir.db_file());
    EXPECT_TRUE(opened) << opened.error().message;
    p.store =
        store::make_shared_store(store::PipelinesStore::open(std::move(*opened), std::nullopt));
    for (const auto& id : runs) {
      EXPECT_TRUE(db().exec("INSERT INTO runs VALUES ('" + id + "', 'w', 't', 1, NULL, 'running')"));
    }
  }
  core::Database& db() { return *(**p.store->lock()).db; }
  // Sorted by position, so an id that was left out shows as a jump in the numbers, such as 0
  // followed by 2.
  std::vector<std::pair<std::string, std::int64_t>> rows() {
    auto locked = p.store->lock();
    auto st = (*(*locked)->db).prepare("SELECT run_id, position FROM ai_queue_order ORDER BY position");
    std::vector<std::pair<std::string, std::int64_t>> out;
    while (st->step().value()) out.emplace_back(st->text(0).value(), st->int64(1).value());
    return out;
  }
};

using test::eventually;

TEST(QueueOrderWriter, ABurstWhileTheWriterIsBusyEndsInOneWriteOfTheLastOrder) {
  StoredRuns s({"r1", "r2", "r3"});
  auto writer = QueueOrderWriter::start(s.p.store);
  ASSERT_TRUE(writer);
  {
    // Holding the store stops the writer after it has taken the first order but before it can
    // write it. The five later orders then replace one another in the channel, which leaves two
    // writes: {"r1"} and {"r3", "r2", "r1"}.
    auto held = s.p.store->lock();  // the writer waits for the store
    writer->send({"r1"});
    // Without this wait the second send could replace the first order before the writer took it,
    // and the count would be 1 instead of 2.
    ASSERT_TRUE(eventually([&] { return writer->writing(); }));
    writer->send({"r1", "r2"});
    writer->send({"r2", "r1"});
    writer->send({"r2", "r1", "r3"});
    writer->send({"r3", "r1"});
    writer->send({"r3", "r2", "r1"});
  }
  writer->wait_idle();
  EXPECT_EQ(writer->writes(), 2u);
  EXPECT_EQ(s.rows(), (std::vector<std::pair<std::string, std::int64_t>>{
                          {"r3", 0}, {"r2", 1}, {"r1", 2}}));

  // A run without a row leaves a gap where it was.
  writer->send({"r1", "gone", "r3"});
  writer->wait_idle();
  EXPECT_EQ(s.rows(),
            (std::vector<std::pair<std::string, std::int64_t>>{{"r1", 0}, {"r3", 2}}));
  // An empty list is still an order to write, not the absence of one: the channel holds an
  // optional with an empty vector in it, and writing that clears the table.
  writer->send({});
  writer->wait_idle();
  EXPECT_TRUE(s.rows().empty());
}

TEST(QueueOrderLink, TheStoredOrderLinesUpResumedRunsAfterARestart) {
  StoredRuns s({"a-run", "b-run"});
  ASSERT_TRUE(s.db().exec("INSERT INTO ai_queue_order VALUES ('b-run', 0), ('a-run', 1)"));
  auto services = std::make_shared<ai::AiStepServices>();
  services->queue = std::make_shared<ai::AiQueue>();
  auto writer = connect_pipelines_to_ai(s.p, services);
  ASSERT_TRUE(writer);

  asio::io_context io;
  // Takes the turn first, so both runs have to line up behind it and their order can be read from
  // the view.
  auto hold = services->queue->wait_for_turn_blocking("Ask");
  auto ask = [&](std::string run, std::string workflow, std::uint64_t started) {
    asio::co_spawn(io,
                   services->queue->wait_for_run_turn(ai::AiStepContext{
                       run, workflow, workflow, "t", "Summarize", {}, started, started}),
                   asio::detached);
    // Clears the stopped state an earlier poll may have left; poll then runs the new coroutine up
    // to the point where it waits for its turn.
    io.restart();
    io.poll();
  };
  // The later one asks first; the stored order still puts b-run ahead.
  const auto now = static_cast<std::uint64_t>(core::now_ms());
  // a-run asks first and started 10 ms earlier, so neither the order of asking nor the start time
  // would put b-run ahead. Its stored position 0 against a-run's 1 does.
  ask("a-run", "A", now - 10);
  ask("b-run", "B", now);
  std::vector<std::string> order;
  for (const auto& r : services->queue->view().runs) order.push_back(r.run_id);
  EXPECT_EQ(order, (std::vector<std::string>{"b-run", "a-run"}));
  // The new order went to the database.
  writer->wait_idle();
  EXPECT_EQ(s.rows(), (std::vector<std::pair<std::string, std::int64_t>>{{"b-run", 0},
                                                                          {"a-run", 1}}));
  // Swaps the save callback for an empty one, so the queue no longer shares ownership of the
  // writer.
  services->queue->install_order({}, {});
}

TEST(QueueOrderLink, TheEngineAsksForDecisionsAndReleasesRuns) {
  auto queue = std::make_shared<ai::AiQueue>();
  QueueForEngine engine_side(queue);
  asio::io_context io;
  const auto now = static_cast<std::uint64_t>(core::now_ms());
  // With the turn taken here, r1 stays waiting and can be cancelled while it is in line.
  auto hold = queue->wait_for_turn_blocking("Ask");
  asio::co_spawn(io, queue->wait_for_run_turn({"r1", "w", "Mail", "t", "Summarize", {}, now, now}),
                 asio::detached);
  io.poll();
  EXPECT_EQ(engine_side.run_wanted("r1"), engine::RunAnswer::GoOn);
  EXPECT_TRUE(queue->cancel_run("r1"));
  // Lets the waiting coroutine see the cancellation and end. The engine asks afterwards, so the
  // decision has to outlast the wait itself.
  io.restart();
  io.poll();
  EXPECT_EQ(engine_side.run_wanted("r1"), engine::RunAnswer::Cancelled);

  // A run that steps out keeps its done steps for its return.
  ai::finish_ai_turn(std::move(hold));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // r2 gets the free turn for Summarize, with Classify still ahead, and gives it back at
        // once. That makes Summarize a done step before the run steps out.
        ai::AiStepContext first{"r2", "w", "Mail", "t", "Summarize", {"Classify"}, now, now};
        auto turn = co_await queue->wait_for_run_turn(std::move(first));
        ai::finish_ai_turn(std::move(*turn));
      },
      asio::detached);
  io.restart();
  io.poll();
  // RunOver::No takes the run out of the view but keeps what it has done, which the steps checked
  // below depend on.
  engine_side.withdraw("r2", engine::RunOver::No);
  EXPECT_TRUE(queue->view().runs.empty());
  std::optional<ai::AiTicket> back;
  asio::co_spawn(io, queue->wait_for_run_turn({"r2", "w", "Mail", "t", "Classify", {}, now, now}),
                 [&](std::exception_ptr, std::expected<ai::AiTicket, ai::RunDecision> turn) {
                   // Keeping the ticket keeps the turn, so Classify is shown as working when the
                   // view is read.
                   if (turn) back = std::move(*turn);
                 });
  io.restart();
  io.poll();
  EXPECT_EQ(queue->view().runs.at(0).steps,
            (std::vector<ai::QueueStepItem>{{"Summarize", "done"}, {"Classify", "working"}}));
  ai::finish_ai_turn(std::move(*back));
  engine_side.withdraw("r2", engine::RunOver::Yes);
  EXPECT_TRUE(queue->view().runs.empty());
}

TEST(QueueOrderLink, AStepsRequestQueuesAsItsRunThroughTheEnginesHook) {
  // The test's own thread blocks inside step(request), so the request needs a runtime with its own
  // threads to run on.
  core::Runtime runtime(1, 1);
  auto services = std::make_shared<ai::AiStepServices>();
  services->queue = std::make_shared<ai::AiQueue>();
  services->executor = runtime.executor();
  ai::LocalAiPrompt seen;
  // Keeps the prompt and answers with fixed JSON text. It writes to seen by reference, which the
  // test reads after the step has its answer.
  services->chat = [&](ai::LocalAiPrompt prompt, std::shared_ptr<std::atomic<bool>>)
      -> asio::awaitable<core::Result<ai::LocalAiReply>> {
    seen = prompt;
    co_return ai::LocalAiReply{"llama3", R"({"ok":true})"};
  };
  auto step = ai_step_function(services);
  const auto now = static_cast<std::uint64_t>(core::now_ms());
  engine::LocalAiRequest request{256, "system text", "user text", core::Json{{"type", "object"}}};
  core::Result<core::Json> answer;
  {
    // The hook learns the run, pipeline and trigger from this record, not from the request, so the
    // call must happen inside this scope and on this thread.
    engine::ScopedCurrentStep current(engine::CurrentStep{
        "run-1", "wf-1", "Morning mail", "New email", "Summarize", {"Draft reply"}, now, now});
    answer = step(request);
  }
  // The chat replied with text; the step receives it parsed, as a JSON object.
  EXPECT_EQ(answer.value(), (core::Json{{"ok", true}}));
  EXPECT_EQ(seen.max_tokens, 256u);
  EXPECT_EQ(seen.system, "system text");
  EXPECT_EQ(seen.user, "user text");
  EXPECT_EQ(seen.format, (core::Json{{"type", "object"}}));
  const auto view = services->queue->view();
  ASSERT_EQ(view.runs.size(), 1u);
  EXPECT_EQ(view.runs[0].pipeline, "Morning mail");
  EXPECT_EQ(view.runs[0].trigger, "New email");
  EXPECT_EQ(view.runs[0].steps, (std::vector<ai::QueueStepItem>{{"Summarize", "done"},
                                                                 {"Draft reply", "next"}}));
}

}  // namespace
}  // namespace talvick::pipelines::service
