// The local-AI work queue on an injected clock: who gets the slot, where runs are placed, what the
// Work Queue shows, the user's moves and cancels, and expiry by age.
#include "ai/queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvick::ai {
namespace {

namespace asio = core::asio;

constexpr std::uint64_t kStart = 10'000'000'000;

AiStepContext step(std::string run, std::string workflow, std::uint64_t started,
                   std::string label = "Summarize", std::vector<std::string> next = {},
                   std::uint64_t step_started = 0) {
  // Start times count from the test's first moment.
  return AiStepContext{run,   workflow + "-id", workflow, "New email", std::move(label),
                       std::move(next), kStart + started, step_started};
}

struct Waiter {
  std::optional<AiTicket> ticket;
  std::optional<RunDecision> decision;
  bool done = false;
  asio::cancellation_signal cancel;
};

// A queue on a single-threaded io_context that the test pumps by hand.
struct Harness {
  asio::io_context io;
  std::uint64_t now = kStart;
  std::vector<QueueView> events;
  std::vector<std::vector<std::string>> saves;
  std::shared_ptr<AiQueue> queue = std::make_shared<AiQueue>(
      [this](const QueueView& v) { events.push_back(v); }, [this] { return now; });

  Harness() {
    queue->install_order({}, [this](const std::vector<std::string>& ids) { saves.push_back(ids); });
  }

  // Waits still pending leave the queue when the io_context goes; nothing is recorded then.
  ~Harness() {
    queue->set_on_change({});
    queue->install_order({}, {});
  }

  void pump() {
    io.restart();
    io.poll();
  }

  std::shared_ptr<Waiter> direct(std::string label) {
    auto w = std::make_shared<Waiter>();
    asio::co_spawn(io, queue->wait_for_turn(std::move(label)),
                   asio::bind_cancellation_slot(w->cancel.slot(),
                                                [w](std::exception_ptr e, AiTicket t) {
                                                  if (!e) w->ticket = std::move(t);
                                                  w->done = true;
                                                }));
    pump();
    return w;
  }

  std::shared_ptr<Waiter> run(AiStepContext context) {
    auto w = std::make_shared<Waiter>();
    asio::co_spawn(io, queue->wait_for_run_turn(std::move(context)),
                   asio::bind_cancellation_slot(
                       w->cancel.slot(),
                       [w](std::exception_ptr e, std::expected<AiTicket, RunDecision> r) {
                         if (!e) {
                           if (r)
                             w->ticket = std::move(*r);
                           else
                             w->decision = r.error();
                         }
                         w->done = true;
                       }));
    pump();
    return w;
  }

  void finish(const std::shared_ptr<Waiter>& w) {
    ASSERT_TRUE(w->ticket.has_value());
    finish_ai_turn(std::move(*w->ticket));
    w->ticket.reset();
    pump();
  }

  void cancel(const std::shared_ptr<Waiter>& w) {
    w->cancel.emit(asio::cancellation_type::terminal);
    pump();
  }

  std::vector<std::string> order() {
    std::vector<std::string> ids;
    for (const auto& r : queue->view().runs) ids.push_back(r.run_id);
    return ids;
  }
};

bool holds(const std::shared_ptr<Waiter>& w) { return w->ticket.has_value(); }

// ---------------------------------------------------------------------------------------------
// Granting the slot

TEST(AiQueue, DirectRequestsGoFirstInArrivalOrderThenTheRun) {
  Harness h;
  auto first = h.direct("Ask");
  ASSERT_TRUE(holds(first));
  auto run = h.run(step("r1", "Mail", 1));
  auto second = h.direct("App description");
  auto third = h.direct("Test this node");
  EXPECT_FALSE(holds(run));
  EXPECT_FALSE(holds(second));

  h.finish(first);
  EXPECT_TRUE(holds(second));
  EXPECT_FALSE(holds(third));
  h.finish(second);
  EXPECT_TRUE(holds(third));
  EXPECT_FALSE(holds(run));
  h.finish(third);
  EXPECT_TRUE(holds(run));
  EXPECT_TRUE(h.queue->view().you.empty());
}

TEST(AiQueue, TheServedRunKeepsTheSlotBetweenItsSteps) {
  Harness h;
  auto a = h.run(step("A", "Mail", 1, "Summarize", {"Draft reply"}));
  ASSERT_TRUE(holds(a));
  auto b = h.run(step("B", "News", 2));
  h.finish(a);
  // A has no request now, but B still waits: the slot is kept for A.
  EXPECT_FALSE(holds(b));

  // A direct request comes before A's next step.
  auto ask = h.direct("Ask");
  EXPECT_TRUE(holds(ask));
  auto a2 = h.run(step("A", "Mail", 1, "Draft reply"));
  EXPECT_FALSE(holds(a2));
  h.finish(ask);
  EXPECT_TRUE(holds(a2));
  EXPECT_FALSE(holds(b));
  h.finish(a2);

  // Once A is released, B is served.
  h.queue->release_run("A", true);
  h.pump();
  EXPECT_TRUE(holds(b));
  EXPECT_EQ(h.order(), (std::vector<std::string>{"B"}));
}

// Joining says whether the slot is held at once: yes while a served run is between its steps,
// no behind another holder; the wait then ends with the grant, and a dropped ticket leaves.
TEST(AiQueue, JoiningSaysWhetherTheTurnIsGrantedAtOnce) {
  Harness h;
  auto a = h.run(step("A", "Mail", 1, "Summarize", {"Draft reply"}));
  h.finish(a);
  AiQueue::DirectPlace ask = h.queue->join_for_turn("Ask");
  EXPECT_TRUE(ask.granted);

  AiQueue::DirectPlace behind = h.queue->join_for_turn("Ask");
  EXPECT_FALSE(behind.granted);
  AiQueue::DirectPlace last = h.queue->join_for_turn("Test this node");
  EXPECT_FALSE(last.granted);
  bool waited = false;
  asio::co_spawn(h.io, h.queue->wait_until_granted(behind.ticket),
                 [&](std::exception_ptr e) { waited = !e; });
  h.pump();
  EXPECT_FALSE(waited);
  finish_ai_turn(std::move(ask.ticket));
  h.pump();
  EXPECT_TRUE(waited);
  // Dropped while waiting: the next in line holds the slot once the holder is done.
  { AiQueue::DirectPlace gone = std::move(last); }
  EXPECT_EQ(h.queue->view().you.size(), 1u);
  finish_ai_turn(std::move(behind.ticket));
  h.queue->release_run("A", true);
  h.pump();
}

TEST(AiQueue, DroppingATicketOrCancellingAWaitHandsTheSlotOn) {
  Harness h;
  auto holder = h.direct("Ask");
  auto waiting = h.direct("Kill check");
  auto next = h.direct("Find an API");
  // Cancelling the wait removes the entry; the one after it is next.
  h.cancel(waiting);
  EXPECT_TRUE(waiting->done);
  EXPECT_FALSE(holds(waiting));
  ASSERT_EQ(h.queue->view().you.size(), 2u);

  // Dropping the holder's ticket without finishing it leaves the queue.
  holder->ticket.reset();
  h.pump();
  EXPECT_TRUE(holds(next));

  // A moved ticket leaves only once.
  AiTicket moved = std::move(*next->ticket);
  next->ticket.reset();
  EXPECT_EQ(h.queue->view().you.size(), 1u);
  { AiTicket gone = std::move(moved); }
  EXPECT_TRUE(h.queue->view().you.empty());
}

TEST(AiQueue, ARunWhoseWaitIsCancelledLosesItsWholeEntry) {
  Harness h;
  auto ask = h.direct("Ask");
  auto a = h.run(step("A", "Mail", 1, "Summarize"));
  h.cancel(a);
  EXPECT_TRUE(a->done);
  EXPECT_TRUE(h.queue->view().runs.empty());
  EXPECT_EQ(h.saves.back(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Placing runs

TEST(AiQueue, PlacesNewRunsByPipelineSavedOrderAndStartTime) {
  struct Arrival {
    std::string run;
    std::string workflow;
    std::uint64_t started;
  };
  struct Case {
    std::string name;
    std::vector<std::string> saved;
    std::vector<Arrival> arrivals;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"by start time", {}, {{"late", "A", 30}, {"early", "B", 10}, {"mid", "C", 20}},
       {"early", "mid", "late"}},
      {"never ahead of an earlier run of its pipeline", {},
       {{"a1", "A", 100}, {"a2", "A", 50}, {"b", "B", 10}}, {"b", "a1", "a2"}},
      {"saved order wins whoever asks first", {"r2", "r1"}, {{"r1", "A", 1}, {"r2", "B", 99}},
       {"r2", "r1"}},
      {"an unsaved run never goes ahead of a saved one", {"S"},
       {{"S", "A", 50}, {"N", "B", 10}, {"M", "C", 5}}, {"S", "M", "N"}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.queue->install_order(c.saved, {});
    auto hold = h.direct("Ask");
    std::vector<std::shared_ptr<Waiter>> waiters;
    for (const auto& a : c.arrivals) waiters.push_back(h.run(step(a.run, a.workflow, a.started)));
    EXPECT_EQ(h.order(), c.order) << c.name;
  }
}

TEST(AiQueue, ARunThatSteppedOutComesBackBehindTheServedRunWithItsDoneSteps) {
  Harness h;
  auto a = h.run(step("A", "Mail", 1, "Summarize", {"Classify"}));
  h.finish(a);
  // A steps out for a delay; B is served meanwhile and C waits.
  h.queue->release_run("A", false);
  auto b = h.run(step("B", "News", 2));
  ASSERT_TRUE(holds(b));
  auto c = h.run(step("C", "Chat", 3));
  h.now += 3'600'000;
  auto a2 = h.run(step("A", "Mail", 1, "Classify", {}, h.now));
  EXPECT_EQ(h.order(), (std::vector<std::string>{"B", "A", "C"}));
  const auto view = h.queue->view();
  EXPECT_EQ(view.runs[1].steps,
            (std::vector<QueueStepItem>{{"Summarize", "done"}, {"Classify", "next"}}));
}

TEST(AiQueue, AStepAskedAgainShowsAsCurrentNotDoneTwice) {
  Harness h;
  auto a = h.run(step("A", "Mail", 1, "Summarize"));
  h.finish(a);
  auto again = h.run(step("A", "Mail", 1, "Summarize"));
  ASSERT_TRUE(holds(again));
  EXPECT_EQ(h.queue->view().runs[0].steps,
            (std::vector<QueueStepItem>{{"Summarize", "working"}}));
}

// ---------------------------------------------------------------------------------------------
// Age

TEST(AiQueue, AStepThatWaitedMoreThanADayExpiresUnlessItsRunIsServed) {
  Harness h;
  h.now += 10 * kQueueMaxAgeMs;
  auto hold = h.direct("Ask");
  const std::uint64_t began = h.now - kQueueMaxAgeMs;
  auto exactly = h.run(step("exact", "A", 1, "Summarize", {}, began));
  EXPECT_FALSE(exactly->done);
  auto older = h.run(step("older", "B", 1, "Summarize", {}, began - 1));
  EXPECT_EQ(older->decision, RunDecision::Expired);
  EXPECT_EQ(h.queue->run_decision("older"), 1);
  // Its later requests end the same way.
  auto later = h.run(step("older", "B", 1, "Classify", {}, h.now));
  EXPECT_EQ(later->decision, RunDecision::Expired);

  // A run that waited days in a delay and asks in a new step is not too old.
  auto delayed = h.run(step("delayed", "C", 0, "Summarize", {}, h.now));
  EXPECT_FALSE(delayed->done);
  // Start times in the future count as no age.
  auto future = h.run(step("future", "D", 11 * kQueueMaxAgeMs, "Summarize", {}, h.now + 5000));
  EXPECT_FALSE(future->done);
}

TEST(AiQueue, TheServedRunIsNeverTooOld) {
  Harness h;
  auto a = h.run(step("A", "Mail", 1, "Summarize", {}, h.now));
  h.finish(a);
  h.now += 3 * kQueueMaxAgeMs;
  auto again = h.run(step("A", "Mail", 1, "Classify", {}, kStart));
  EXPECT_TRUE(holds(again));
}

TEST(AiQueue, TheMinuteSweepExpiresOldWaitsAndForgetsOldDecisions) {
  Harness h;
  auto served = h.run(step("served", "S", 0, "Summarize", {}, h.now));
  h.finish(served);
  auto again = h.run(step("served", "S", 0, "Classify", {}, h.now));  // holds at once
  ASSERT_TRUE(holds(again));
  auto plus = h.run(step("plus", "P", 0, "Summarize", {}, h.now));
  h.now += 1;
  auto exact = h.run(step("exact", "E", 0, "Summarize", {}, h.now));
  h.now += kQueueMaxAgeMs;  // "plus" waited 24 h + 1 ms, "exact" exactly 24 h
  const std::size_t events = h.events.size();
  h.queue->minute_sweep();
  h.pump();
  EXPECT_EQ(plus->decision, RunDecision::Expired);
  EXPECT_FALSE(exact->done);
  EXPECT_TRUE(holds(again));
  EXPECT_EQ(h.order(), (std::vector<std::string>{"served", "exact"}));
  EXPECT_EQ(h.events.size(), events + 1);

  // A decision lives more than 24 hours, until the first sweep after that.
  h.now += kQueueMaxAgeMs;
  h.queue->minute_sweep();
  EXPECT_EQ(h.queue->run_decision("plus"), 1);
  h.now += 1;
  const std::size_t before = h.events.size();
  h.finish(again);
  h.queue->release_run("served", true);
  (void)h.queue->cancel_run("exact");
  h.now += kQueueMaxAgeMs + 1;
  const std::size_t quiet = h.events.size();
  h.queue->minute_sweep();
  EXPECT_EQ(h.queue->run_decision("plus"), kNoRunDecision);
  EXPECT_EQ(h.queue->run_decision("exact"), kNoRunDecision);
  // Forgetting alone publishes nothing.
  EXPECT_EQ(h.events.size(), quiet);
  EXPECT_GT(quiet, before);
}

// ---------------------------------------------------------------------------------------------
// The view

TEST(AiQueueView, ShowsWhoWorksWhatIsHeldAndEachRunsSteps) {
  Harness h;
  EXPECT_EQ(queue_view_to_json(h.queue->view()), R"({"you":[],"runs":[]})");

  auto a = h.run(step("A", "Mail", 7, "Summarize", {"Draft reply"}));
  h.finish(a);
  // Between two steps, served last, nobody else holding.
  EXPECT_EQ(queue_view_to_json(h.queue->view()),
            R"({"you":[],"runs":[{"runId":"A","workflowId":"Mail-id","pipeline":"Mail",)"
            R"("trigger":"New email","startedAt":10000000007,"working":true,"holding":true,"steps":[)"
            R"({"name":"Summarize","state":"done"},{"name":"Draft reply","state":"next"}]}]})");

  // The same run while a direct request holds the slot, and a run that was never served.
  auto ask = h.direct("Ask");
  auto b = h.run(step("B", "News", 9, "Classify"));
  const auto view = h.queue->view();
  EXPECT_EQ(view.you, (std::vector<QueueDirectItem>{{"Ask", true}}));
  EXPECT_FALSE(view.runs[0].working);
  EXPECT_TRUE(view.runs[0].holding);
  EXPECT_FALSE(view.runs[1].working);
  EXPECT_FALSE(view.runs[1].holding);
  EXPECT_EQ(view.runs[1].steps, (std::vector<QueueStepItem>{{"Classify", "next"}}));
  // Every change was published, the last one being this view.
  EXPECT_EQ(h.events.back(), view);
}

// ---------------------------------------------------------------------------------------------
// Moves and cancels

TEST(AiQueueCommands, MovesFollowTheRules) {
  Harness h;
  auto served = h.run(step("S", "Served", 1));
  auto a1 = h.run(step("A1", "A", 2));
  auto a2 = h.run(step("A2", "A", 3));
  auto b = h.run(step("B", "B", 4));
  ASSERT_EQ(h.order(), (std::vector<std::string>{"S", "A1", "A2", "B"}));
  struct Case {
    std::string run;
    bool up;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"A1", true, false},   // the served run stays first
      {"S", false, false},   // the served run itself doesn't move
      {"A2", true, false},   // past a run of its own pipeline
      {"B", false, false},   // the last run down
      {"nobody", true, false},
      {"A2", false, true},   // A2 down past B
      {"B", true, true},     // B up past A1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.queue->move_run(c.run, c.up), c.moved) << c.run << (c.up ? " up" : " down");
  }
  EXPECT_EQ(h.order(), (std::vector<std::string>{"S", "B", "A1", "A2"}));
  EXPECT_EQ(h.saves.back(), (std::vector<std::string>{"S", "B", "A1", "A2"}));
  // A move changes only the order: the served run still holds.
  EXPECT_TRUE(holds(served));
}

TEST(AiQueueCommands, CancellingEndsTheRunsWaitsForADay) {
  Harness h;
  auto hold = h.direct("Ask");
  auto a = h.run(step("A", "Mail", 1));
  const std::size_t events = h.events.size();
  EXPECT_FALSE(h.queue->cancel_run("nobody"));
  EXPECT_EQ(h.events.size(), events);

  EXPECT_TRUE(h.queue->cancel_run("A"));
  h.pump();
  EXPECT_EQ(a->decision, RunDecision::Cancelled);
  EXPECT_TRUE(h.queue->view().runs.empty());
  EXPECT_EQ(h.queue->run_decision("A"), 0);
  auto again = h.run(step("A", "Mail", 1, "Classify"));
  EXPECT_EQ(again->decision, RunDecision::Cancelled);
  EXPECT_FALSE(h.queue->cancel_run("A"));
}

TEST(AiQueueCommands, ACancelWakesTheHolderWaitingForADecision) {
  Harness h;
  auto a = h.run(step("A", "Mail", 1));
  ASSERT_TRUE(holds(a));
  std::optional<RunDecision> decided;
  asio::co_spawn(h.io, h.queue->wait_for_run_decision(*a->ticket),
                 [&](std::exception_ptr e, RunDecision d) {
                   if (!e) decided = d;
                 });
  h.pump();
  EXPECT_FALSE(decided);
  EXPECT_TRUE(h.queue->cancel_run("A"));
  h.pump();
  EXPECT_EQ(decided, RunDecision::Cancelled);
  // The holder gives its turn back; the slot is free again.
  h.finish(a);
  auto next = h.direct("Ask");
  EXPECT_TRUE(holds(next));
}

TEST(AiQueue, ABlockingWaitIsServedInTurn) {
  Harness h;
  auto first = h.direct("Ask");
  std::optional<AiTicket> got;
  std::thread waiter([&] { got = h.queue->wait_for_turn_blocking("Test this node"); });
  while (h.queue->view().you.size() < 2) std::this_thread::yield();
  EXPECT_FALSE(got);
  h.finish(first);
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(h.queue->view().you, (std::vector<QueueDirectItem>{{"Test this node", true}}));
}

}  // namespace
}  // namespace talvick::ai
