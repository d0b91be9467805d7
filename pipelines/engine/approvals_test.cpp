/*
 * Exercises approval cards from both ends: a step that blocks until its card is answered, and the
 * user, start-up or pipeline code that answers, restores or dismisses cards. Steps run on threads
 * owned by the fixture, while the test thread waits for a card to be listed, decides it or moves a
 * manual clock, then reads the step's answer from a future. The decided list and the hook calls
 * are checked after that. A test must see the card waiting before it advances the clock or
 * decides, since the step's thread starts at its own pace. Link checking and JSON output are
 * tested without threads.
 */
#include "pipelines/engine/approvals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <thread>

#include "pipelines/store/document.h"
#include "pipelines/store/run_store.h"
#include "pipelines/store/test_support.h"

namespace talvick::pipelines::engine {
namespace {

using namespace std::chrono_literals;
using Kind = ApprovalDecision::Kind;

// A fixed start in milliseconds lets expected times be written as exact sums, such as kNow + 1500
// for a decision made 1.5 seconds later.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Several tests lean on these defaults: "wf" is the pipeline that gets dismissed, "run1" and "n1"
// are the pair that restored cards are matched on, and the integer 1 in the data is what the
// number test turns into 1.0.
ApprovalRequest request(std::string run = "run1", std::string node = "n1") {
  ApprovalRequest r;
  r.runId = std::move(run);
  r.workflowId = "wf";
  r.workflowName = "Daily report";
  r.nodeId = std::move(node);
  r.title = "Send the report";
  r.message = "To the team";
  r.timeout = std::chrono::hours(24);
  r.data = Json{{"to", "team@example.com"}, {"count", 1}};
  return r;
}

// What a step's thread hands back. The mark is read on the thread that raised the card and carried
// out in this struct, because the test thread has a mark of its own.
struct Answer {
  ApprovalDecision decision;
  bool marked = false;  // the thread's approved_in_step mark afterwards
};

// Owns the clock, the approvals under test and the step threads. The hook captures `this`, so the
// mutex, the list and the counters are declared before `approvals` and are therefore destroyed
// after it.
struct Fixture {
  core::ManualClock clock{static_cast<core::Millis>(kNow)};
  std::mutex mutex;
  std::vector<std::vector<ApprovalCard>> changes;
  int hook_running = 0;
  int hook_overlap = 0;
  // The hook takes the lock twice instead of holding it throughout. The gap between the two blocks
  // lets a second call enter while the first is still counted, which raises hook_running to 2 and
  // records an overlap; under one lock the count could never pass 1.
  std::shared_ptr<Approvals> approvals = std::make_shared<Approvals>(
      [this](const std::vector<ApprovalCard>& waiting) {
        {
          std::lock_guard lock(mutex);
          if (++hook_running > 1) ++hook_overlap;
          changes.push_back(waiting);
        }
        std::lock_guard lock(mutex);
        --hook_running;
      },
      ApprovalsSettings{&clock, 1});

  // Runs `fn` on a thread of the fixture's own. A test that stops early leaves no step waiting:
  // the fixture rejects what still waits and joins its threads.
  template <class F>
  auto spawn(F fn) -> std::future<decltype(fn())> {
    using R = decltype(fn());
    // The promise is fulfilled before `done` goes up, so a test can have its answer while the
    // thread is still finishing. The destructor goes by `done` and then joins. Call spawn from the
    // test thread alone, as the vector of threads has no lock.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    threads.emplace_back([this, promise, fn = std::move(fn)]() mutable {
      promise->set_value(fn());
      ++done;
    });
    return future;
  }

  // The request time is read from the clock when the new thread gets there, not when raise is
  // called. Advancing the clock before the card is seen waiting would make requested_at, and with
  // it the expiry, unpredictable.
  std::future<Answer> raise(ApprovalRequest r) {
    // Clearing the mark first means that a mark found afterwards was set by this approval.
    return spawn([this, r = std::move(r)]() mutable {
      clear_approved_in_step();
      auto d = raise_approval(*approvals, std::move(r), static_cast<std::uint64_t>(clock.now_ms()));
      return Answer{d, approved_in_step()};
    });
  }

  ~Fixture() {
    // One pass would not do: a thread may raise its card after the list was read, and joining it
    // would then block forever. So the loop keeps rejecting until the finished threads match the
    // started ones. Results are ignored because a card can be answered or expire between the
    // listing and the decision.
    while (done.load() != threads.size()) {
      for (auto& c : pending_approvals(*approvals))
        (void)decide_approval(*approvals, c.info.id, ApprovalDecision::rejected());
      std::this_thread::sleep_for(1ms);
    }
    for (auto& t : threads) t.join();
  }

  std::vector<std::thread> threads;
  std::atomic<std::size_t> done{0};

  // Waits for exactly n cards, counting those already waiting from earlier calls, not just new
  // ones. There is no time limit, so a count that is never reached hangs the test instead of
  // failing it.
  std::vector<ApprovalCard> wait_for_waiting(std::size_t n) {
    for (;;) {
      auto now = pending_approvals(*approvals);
      if (now.size() == n) return now;
      std::this_thread::sleep_for(1ms);
    }
  }
};

TEST(Approvals, ApprovedAsItIsTheStepGoesOnWithItsData) {
  Fixture f;
  auto answer = f.raise(request());
  auto waiting = f.wait_for_waiting(1);
  // `card` refers into the copied list in `waiting`, so it stays usable for comparison after the
  // card itself has been decided.
  const auto& card = waiting[0].info;
  EXPECT_EQ(card.id.size(), 32u);
  EXPECT_EQ(card.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(card.run_id, "run1");
  EXPECT_EQ(card.workflow_name, "Daily report");
  EXPECT_EQ(card.requested_at, kNow);
  // 24 hours are 24 × 3600 × 1000 = 86'400'000 ms, counted from the time of the request.
  EXPECT_EQ(card.expires_at, kNow + 86'400'000);
  EXPECT_FALSE(waiting[0].restored);

  // Moving the clock between request and decision makes decidedAt differ from requested_at, so a
  // mix-up of the two would show.
  f.clock.advance(1500);
  // Handing back the card's own data unchanged is what makes the outcome Approved and not
  // ApprovedWithEdits.
  ASSERT_TRUE(decide_approval(*f.approvals, card.id, ApprovalDecision::approved(card.data)));
  auto a = answer.get();
  EXPECT_EQ(a.decision, ApprovalDecision::approved(card.data));
  EXPECT_TRUE(a.marked);
  EXPECT_TRUE(pending_approvals(*f.approvals).empty());
  auto decided = decided_approvals(*f.approvals);
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_EQ(decided[0].outcome, ApprovalOutcome::Approved);
  // Approval does not end the record: the step goes on working with the data, and the record
  // counts as running until close_step_approval is called for its run and node.
  EXPECT_TRUE(decided[0].running);
  EXPECT_EQ(decided[0].decidedAt, kNow + 1500);
  EXPECT_EQ(decided[0].card, card);
  // The waiting-changed hook saw the card come and go.
  std::lock_guard lock(f.mutex);
  // The list is shared with the hook, hence the lock. It is declared after the fixture and so
  // released before the fixture's destructor runs, which may cause further hook calls.
  EXPECT_EQ(f.changes.front().size(), 1u);
  EXPECT_TRUE(f.changes.back().empty());
  EXPECT_EQ(f.hook_overlap, 0);
}

// The link is worked out twice from the data: once when the card is raised and again from the
// edited data on approval. The record must not keep an address that belongs to the old recipient.
TEST(Approvals, EditedDataIsKeptWithItsLink) {
  Fixture f;
  auto r = request();
  r.linkOf = [](const Json& data) -> std::optional<std::string> {
    return "https://example.com/" + data.value("to", std::string("none"));
  };
  auto answer = f.raise(r);
  auto card = f.wait_for_waiting(1)[0].info;
  EXPECT_EQ(card.link, "https://example.com/team@example.com");
  Json edited{{"to", "boss"}, {"count", 1}};
  ASSERT_TRUE(decide_approval(*f.approvals, card.id, ApprovalDecision::approved(edited)));
  EXPECT_EQ(answer.get().decision.data, edited);
  auto d = decided_approvals(*f.approvals)[0];
  EXPECT_EQ(d.outcome, ApprovalOutcome::ApprovedWithEdits);
  EXPECT_EQ(d.card.data, edited);
  EXPECT_EQ(d.card.link, "https://example.com/boss");
}

TEST(Approvals, NumbersAreEqualOnlyWithTheSameKind) {
  Fixture f;
  auto answer = f.raise(request());
  auto card = f.wait_for_waiting(1)[0].info;
  // Only the kind of number differs here, 1 against 1.0, and that alone must count as an edit.
  Json same_but_float{{"to", "team@example.com"}, {"count", 1.0}};
  ASSERT_TRUE(decide_approval(*f.approvals, card.id, ApprovalDecision::approved(same_but_float)));
  answer.get();
  EXPECT_EQ(decided_approvals(*f.approvals)[0].outcome, ApprovalOutcome::ApprovedWithEdits);
}

TEST(Approvals, RejectedCardsEndTheirRunAndLeaveARecord) {
  Fixture f;
  auto answer = f.raise(request());
  auto card = f.wait_for_waiting(1)[0].info;
  ASSERT_TRUE(decide_approval(*f.approvals, card.id, ApprovalDecision::rejected()));
  auto a = answer.get();
  EXPECT_EQ(a.decision.kind, Kind::Rejected);
  // A rejected step must not carry the approved mark, and its record is closed from the start:
  // nothing runs on after a rejection, so no close_step_approval call is needed.
  EXPECT_FALSE(a.marked);
  auto d = decided_approvals(*f.approvals)[0];
  EXPECT_EQ(d.outcome, ApprovalOutcome::Rejected);
  EXPECT_FALSE(d.running);
  // Deciding again: the card is no longer waiting.
  auto again = decide_approval(*f.approvals, card.id, ApprovalDecision::rejected());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "That approval is no longer waiting.");
}

TEST(Approvals, ExpiresOnTheInjectedClock) {
  Fixture f;
  auto answer = f.raise(request());
  f.wait_for_waiting(1);
  // One millisecond short of the expiry the step must still wait. The 20 ms below are real time,
  // giving the waiting thread a chance to wake and wrongly expire.
  f.clock.advance(86'400'000 - 1);
  EXPECT_EQ(answer.wait_for(20ms), std::future_status::timeout);
  // The clock now equals expires_at exactly, and equality already counts as expired.
  f.clock.advance(1);
  auto a = answer.get();
  EXPECT_EQ(a.decision.kind, Kind::Expired);
  EXPECT_TRUE(pending_approvals(*f.approvals).empty());
  auto d = decided_approvals(*f.approvals)[0];
  EXPECT_EQ(d.outcome, ApprovalOutcome::Expired);
  EXPECT_FALSE(d.running);
  EXPECT_EQ(d.decidedAt, kNow + 86'400'000);
  // The change of the waiting cards was told.
  std::lock_guard lock(f.mutex);
  EXPECT_TRUE(f.changes.back().empty());
}

TEST(Approvals, AZeroTimeoutExpiresAtOnceAndAHugeOneSaturates) {
  Fixture f;
  auto r = request();
  // With no time allowed the expiry equals the request time, so the step gets its answer without
  // the clock moving or anyone deciding.
  r.timeout = std::chrono::duration<std::uint64_t, std::milli>(0);
  EXPECT_EQ(f.raise(r).get().decision.kind, Kind::Expired);

  auto huge = request("run2");
  // kNow plus this timeout does not fit in 64 bits. Wrapped around, the sum would be kNow - 6, a
  // time already past, and the card would expire at once; held at the maximum, it waits until it
  // is decided.
  huge.timeout = std::chrono::duration<std::uint64_t, std::milli>(
      std::numeric_limits<std::uint64_t>::max() - 5);
  auto answer = f.raise(huge);
  auto card = f.wait_for_waiting(1)[0].info;
  EXPECT_EQ(card.expires_at, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(decide_approval(*f.approvals, card.id, ApprovalDecision::rejected()));
  EXPECT_EQ(answer.get().decision.kind, Kind::Rejected);
}

TEST(Approvals, EditedDataIsCheckedWhileTheCardStillWaits) {
  Fixture f;
  auto answer = f.raise(request());
  auto card = f.wait_for_waiting(1)[0].info;
  int checks = 0;
  // Stands in for a caller's own rule on edited data. It counts its calls so the test can tell
  // which decisions reached it.
  EditCheck check = [&](const store::ApprovalInfo& c, const Json& edited) -> core::Status {
    ++checks;
    EXPECT_EQ(c.id, card.id);
    if (edited.value("to", "") == "nobody")
      return core::fail(core::ErrorKind::InvalidInput, "Recipient: that isn't an address.");
    return {};
  };

  // The card's data is an object, so a bare 5 is refused for its shape before the caller's check
  // is asked.
  auto not_fields =
      decide_approval(*f.approvals, card.id, ApprovalDecision::approved(Json(5)), check);
  ASSERT_FALSE(not_fields);
  EXPECT_EQ(not_fields.error().message, "The edited data must stay a set of fields.");
  auto refused = decide_approval(*f.approvals, card.id,
                                 ApprovalDecision::approved(Json{{"to", "nobody"}}), check);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Recipient: that isn't an address.");
  // Both refusals left the card waiting, and the step still waits.
  EXPECT_EQ(pending_approvals(*f.approvals).size(), 1u);
  EXPECT_EQ(answer.wait_for(10ms), std::future_status::timeout);
  // The card's own data needs no check.
  ASSERT_TRUE(decide_approval(*f.approvals, card.id, ApprovalDecision::approved(card.data), check));
  // Of the three decisions just the one with "nobody" reached the check: the 5 was refused
  // earlier, and the unchanged data skipped it.
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(answer.get().decision.kind, Kind::Approved);

  // A card whose data is not an object takes any value.
  auto r = request("run2");
  r.data = Json::array({1, 2});
  auto second = f.raise(r);
  auto id = f.wait_for_waiting(1)[0].info.id;
  ASSERT_TRUE(decide_approval(*f.approvals, id, ApprovalDecision::approved("text")));
  EXPECT_EQ(second.get().decision.data, "text");
}

// A restored card is held under its run and node until a step with the same pair raises a request.
// That request then takes over the kept id and times, while title, message and data come from the
// request itself.
TEST(Approvals, ARestoredCardKeepsItsIdAndTimes) {
  Fixture f;
  store::ApprovalInfo kept;
  kept.id = "0123456789abcdef0123456789abcdef";
  kept.run_id = "run1";
  kept.node_id = "n1";
  kept.requested_at = kNow - 60'000;
  kept.expires_at = kNow + 60'000;
  restore_approval(*f.approvals, kept);
  EXPECT_TRUE(has_restored_approval(*f.approvals, "run1", "n1"));
  EXPECT_FALSE(has_restored_approval(*f.approvals, "run1", "n2"));

  auto answer = f.raise(request());
  auto waiting = f.wait_for_waiting(1);
  EXPECT_EQ(waiting[0].info.id, kept.id);
  EXPECT_EQ(waiting[0].info.requested_at, kept.requested_at);
  // The request's own 24 hours would end at kNow + 86'400'000. The kept expiry wins, so a restart
  // does not give a card more time.
  EXPECT_EQ(waiting[0].info.expires_at, kept.expires_at);
  EXPECT_EQ(waiting[0].info.title, "Send the report");  // the rest comes from the request
  EXPECT_TRUE(waiting[0].restored);
  EXPECT_FALSE(has_restored_approval(*f.approvals, "run1", "n1"));  // used once
  // It waits only until its first expiry.
  f.clock.advance(60'000);
  EXPECT_EQ(answer.get().decision.kind, Kind::Expired);

  // One whose expiry has passed expires at once.
  kept.expires_at = kNow;
  restore_approval(*f.approvals, kept);
  // The clock stands at kNow + 60'000 by now and the kept expiry is kNow, so the step is answered
  // without waiting.
  EXPECT_EQ(f.raise(request()).get().decision.kind, Kind::Expired);
  EXPECT_EQ(decided_approvals(*f.approvals)[0].outcome, ApprovalOutcome::Expired);
}

// Plays two program runs against one database, with a fixture for each. The default request
// matches the parked run's "run1" and "wf", which is how the card finds the row it is saved with.
TEST(Approvals, CardsComeBackAfterARestartFromTheirParkedRunsUntilAnswered) {
  store::testing::TempDir dir;
  auto opened = store::open_pipelines_database(dir.db_file());
  ASSERT_TRUE(opened) << opened.error().message;
  auto shared = store::make_shared_store(
      store::PipelinesStore::open(std::move(*opened), store::HistoryKey::generate()));
  store::AppRunStore runs(shared, nullptr);
  store::Parked parked;
  parked.workflow = store::testing::make_workflow("wf");
  parked.run = store::testing::make_run("run1", "wf", 100, store::RunStatus::Waiting);
  {
    // The store's lock is held just for this block, so it is free again when `runs` writes to the
    // same store below.
    auto lock = store::try_lock_open_store(*shared);
    ASSERT_TRUE(store::save_workflow(*(*lock)->db, parked.workflow));
  }
  runs.record_run(parked.run);
  runs.park_run(parked);
  // Reads the stored card straight from the database. A missing row and a row without a card both
  // give nullopt, so the missing row also records a failure; otherwise the last check of the test
  // would pass on a lost run.
  auto kept_approval = [&]() -> std::optional<store::ApprovalInfo> {
    auto lock = store::try_lock_open_store(*shared);
    auto rows = store::load_readable_parked_runs(*(*lock)->db, (*lock)->history_key());
    if (!rows || rows->size() != 1) {
      ADD_FAILURE() << "the parked run is not there";
      return std::nullopt;
    }
    return rows->front().approval;
  };

  // Before the restart: the card is kept with its parked run, without its link.
  store::ApprovalInfo first;
  {
    Fixture before;
    // The hook must be set before the step asks, or the card is never stored. No answered hook is
    // set in this fixture, so the rejection that frees the thread leaves the stored card in place,
    // as if the program had ended while it waited.
    before.approvals->set_new_card_hook(
        [&](const store::ApprovalInfo& card) { runs.save_parked_approval(card); });
    auto r = request();
    r.linkOf = [](const Json&) -> std::optional<std::string> { return "https://example.com/x"; };
    auto answer = before.raise(r);
    first = before.wait_for_waiting(1)[0].info;
    // The database is read as soon as the card is listed, so the new-card hook has to have saved
    // it by then.
    auto kept = kept_approval();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->id, first.id);
    EXPECT_EQ(kept->link, std::nullopt);
    EXPECT_EQ(first.link, "https://example.com/x");
    // The program ends here; the step's thread goes with it.
    ASSERT_TRUE(decide_approval(*before.approvals, first.id, ApprovalDecision::rejected()));
    answer.get();
  }

  // After the restart: start-up restores the kept card; the resumed step asks again.
  Fixture after;
  after.approvals->set_new_card_hook(
      [&](const store::ApprovalInfo& card) { runs.save_parked_approval(card); });
  // This fixture forgets stored cards once they are answered, which the final check depends on.
  after.approvals->set_card_answered_hook(
      [&](std::string_view run_id) { runs.clear_parked_approval(run_id); });
  // Restoring has to come before the step asks; otherwise the request would get a new id and its
  // full time again.
  restore_approval(*after.approvals, *kept_approval());
  auto answer = after.raise(request());
  auto back = after.wait_for_waiting(1);
  EXPECT_EQ(back[0].info.id, first.id);
  EXPECT_EQ(back[0].info.requested_at, first.requested_at);
  EXPECT_TRUE(back[0].restored);
  // Being taken up by the step does not clear the stored copy. It stays until the answer, so a
  // second restart in between would still find it.
  ASSERT_TRUE(kept_approval());

  // Answered, it is forgotten: it does not come back after another restart.
  ASSERT_TRUE(decide_approval(*after.approvals, first.id, ApprovalDecision::approved(first.data)));
  EXPECT_EQ(answer.get().decision.kind, Kind::Approved);
  EXPECT_EQ(kept_approval(), std::nullopt);
}

TEST(Approvals, DeletingAPipelineRejectsItsCardsWithoutARecord) {
  Fixture f;
  auto mine = f.raise(request("run1"));
  auto r = request("run2");
  r.workflowId = "other";
  auto other = f.raise(r);
  // Both cards must be waiting first, as a card raised after the dismissal would not be covered by
  // it.
  f.wait_for_waiting(2);
  dismiss_pipeline_approvals(*f.approvals, "wf");
  // The step gets the same answer as from a user's rejection, but the decided list stays empty,
  // unlike in the other rejection tests.
  EXPECT_EQ(mine.get().decision.kind, Kind::Rejected);
  EXPECT_TRUE(decided_approvals(*f.approvals).empty());
  auto left = pending_approvals(*f.approvals);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].info.workflow_id, "other");
  // The other pipeline's card is decided as usual.
  ASSERT_TRUE(decide_approval(*f.approvals, left[0].info.id, ApprovalDecision::rejected()));
  other.get();
  EXPECT_EQ(decided_approvals(*f.approvals).size(), 1u);
}

TEST(Approvals, AtMostTwoHundredDecidedCardsNewestFirst) {
  Fixture f;
  for (int i = 0; i < 201; ++i) {
    auto r = request("run" + std::to_string(i));
    r.timeout = std::chrono::duration<std::uint64_t, std::milli>(0);
    // Each answer is awaited before the next request, which fixes the order of the records. The
    // clock never moves, so their decision times are equal and cannot settle the order.
    f.raise(r).get();
  }
  auto decided = decided_approvals(*f.approvals);
  ASSERT_EQ(decided.size(), kDecidedApprovalsKept);
  EXPECT_EQ(decided.front().card.run_id, "run200");
  // 201 records with room for 200: run0, the oldest, has been dropped, which leaves run200 down to
  // run1.
  EXPECT_EQ(decided.back().card.run_id, "run1");
}

TEST(Approvals, ClosingTheApprovedStepEndsItsRecord) {
  Fixture f;
  int decided_changes = 0;
  f.approvals->set_decided_changed_hook([&] { ++decided_changes; });
  // The second hook is refused and the first stays in force. Had it been replaced, the counts
  // below would remain at 0.
  EXPECT_FALSE(f.approvals->set_decided_changed_hook([] {}));  // set once

  // Takes one run through to approval. Waiting for a single card works because the previous run's
  // card has already left the list.
  auto approve = [&](std::string run) {
    auto answer = f.raise(request(run));
    auto card = f.wait_for_waiting(1)[0].info;
    EXPECT_TRUE(decide_approval(*f.approvals, card.id, ApprovalDecision::approved(card.data)));
    answer.get();
  };
  approve("a");
  approve("b");
  approve("c");
  EXPECT_EQ(decided_changes, 3);

  // The three records end in different ways: with a failure text, with an https link, and with an
  // http link that is not taken over although the step still counts as finished.
  close_step_approval(*f.approvals, "a", "n1", StepApprovalEnd::failed("The run was stopped"));
  close_step_approval(*f.approvals, "b", "n1",
                      StepApprovalEnd::finished("https://docs.example.com/page"));
  close_step_approval(*f.approvals, "c", "n1", StepApprovalEnd::finished("http://plain.example"));
  close_step_approval(*f.approvals, "nobody", "n1", StepApprovalEnd::finished());
  // Three approvals and four closings make 7.
  EXPECT_EQ(decided_changes, 7);  // also for the pair without a record

  auto decided = decided_approvals(*f.approvals);
  ASSERT_EQ(decided.size(), 3u);
  // The newest record comes first, so "a", approved first, is at index 2.
  EXPECT_EQ(decided[2].card.run_id, "a");
  EXPECT_FALSE(decided[2].running);
  EXPECT_EQ(decided[2].failed, "The run was stopped");
  EXPECT_EQ(decided[1].card.link, "https://docs.example.com/page");
  EXPECT_FALSE(decided[1].running);
  EXPECT_EQ(decided[0].card.link, std::nullopt);  // an http link is refused
  EXPECT_FALSE(decided[0].running);

  EXPECT_TRUE(clear_decided_approvals(*f.approvals));
  EXPECT_TRUE(decided_approvals(*f.approvals).empty());
}

// The record of an approved step that is still running gives way when the same run and node ask
// again, so one step does not show as approved and waiting at once. A record that has ended is
// history and stays.
TEST(Approvals, AskingAgainReplacesTheRecordOfTheEarlierApproval) {
  Fixture f;
  auto answer = f.raise(request());
  auto card = f.wait_for_waiting(1)[0].info;
  ASSERT_TRUE(decide_approval(*f.approvals, card.id, ApprovalDecision::approved(card.data)));
  answer.get();
  ASSERT_EQ(decided_approvals(*f.approvals).size(), 1u);
  auto retry = f.raise(request());
  f.wait_for_waiting(1);
  EXPECT_TRUE(decided_approvals(*f.approvals).empty());
  // This rejection leaves a record with running false, the one that must survive the third
  // request.
  ASSERT_TRUE(decide_approval(*f.approvals, pending_approvals(*f.approvals)[0].info.id,
                              ApprovalDecision::rejected()));
  retry.get();
  // A record that no longer runs stays when the step asks again.
  auto third = f.raise(request());
  f.wait_for_waiting(1);
  EXPECT_EQ(decided_approvals(*f.approvals).size(), 1u);
  ASSERT_TRUE(decide_approval(*f.approvals, pending_approvals(*f.approvals)[0].info.id,
                              ApprovalDecision::rejected()));
  third.get();
}

// Ids are made up when a card is raised, so fixed ones are brought in by restoring cards first.
// The threads may ask in any order; the list must not depend on it.
TEST(Approvals, WaitingCardsAreOrderedByTimeThenId) {
  Fixture f;
  for (auto [run, id] : {std::pair{"r1", "bb"}, {"r2", "b"}, {"r3", "a"}}) {
    store::ApprovalInfo kept;
    kept.id = id;
    kept.run_id = run;
    kept.node_id = "n1";
    // r3 has the smallest id but the latest time and must come last, which shows that time goes
    // before id. The other two share a time, so their ids decide: "b" before "bb".
    kept.requested_at = std::string(run) == "r3" ? kNow + 5 : kNow;
    kept.expires_at = kNow + 1'000'000;
    restore_approval(*f.approvals, kept);
  }
  std::vector<std::future<Answer>> answers;
  for (auto run : {"r1", "r2", "r3"}) answers.push_back(f.raise(request(run)));
  auto waiting = f.wait_for_waiting(3);
  EXPECT_EQ(waiting[0].info.id, "b");
  EXPECT_EQ(waiting[1].info.id, "bb");
  EXPECT_EQ(waiting[2].info.id, "a");
  for (auto& c : waiting)
    ASSERT_TRUE(decide_approval(*f.approvals, c.info.id, ApprovalDecision::rejected()));
  for (auto& a : answers) a.get();
}

TEST(Approvals, JsonOfDecidedCards) {
  DecidedApproval d;
  d.card.id = "x";
  d.card.data = Json::object();
  d.outcome = ApprovalOutcome::ApprovedWithEdits;
  d.decidedAt = 9;
  d.running = false;
  d.failed = "The step stopped unexpectedly";
  auto text = core::to_json_text(decided_approval_json(d));
  // Compares the text from expiresAt to the end, which pins the order of these fields as well as
  // their values. The 0 is there because no expiry was set.
  EXPECT_EQ(text.substr(text.find("\"expiresAt\"")),
            R"("expiresAt":0,"outcome":"approvedWithEdits","decidedAt":9,"running":false,)"
            R"("failed":"The step stopped unexpectedly"})");
  d.failed.reset();
  // Without a failure the key is left out altogether, not written as null.
  EXPECT_EQ(core::to_json_text(decided_approval_json(d)).find("failed"), std::string::npos);
  for (auto [o, t] : {std::pair{ApprovalOutcome::Approved, "approved"},
                      {ApprovalOutcome::Rejected, "rejected"},
                      {ApprovalOutcome::Expired, "expired"}})
    EXPECT_EQ(approval_outcome_text(o), t);
}

// Cards follow the rule of every link the user may open: the address as a browser reads it, in
// its normal form, so what opens is what was checked.
TEST(AcceptLink, OnlyHttpsWithAHostAndTelegramNames) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
      {"https://example.com", "https://example.com/"},
      {"HTTPS://Example.COM/x", "https://example.com/x"},
      {"http://example.com", std::nullopt},
      // A browser reads these as a host after all.
      {"https:///path-only", "https://path-only/"},
      {"https:relative", "https://relative/"},
      {"https://", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"https://example.com/\t", std::nullopt},
      {"https://example.com/\u00a0", std::nullopt},
      // A user name before the host hides where the link really goes.
      {"https://google.com@evil.example/", std::nullopt},
      {"https://user:pw@example.com/", std::nullopt},
      {"https://example.com/" + std::string(1980, 'a'),
       "https://example.com/" + std::string(1980, 'a')},
      {"https://example.com/" + std::string(1981, 'a'), std::nullopt},
      {"tg://resolve?domain=talvick_bot", "tg://resolve?domain=talvick_bot"},
      {"tg://resolve?domain=abcd", std::nullopt},
      {"tg://resolve?domain=talvick_bot&start=x", std::nullopt},
      {"tg://resolve?name=talvick_bot", std::nullopt},
      {"tg://join?domain=talvick_bot", std::nullopt},
      {"tg:resolve?domain=talvick_bot", std::nullopt},
      {"TG://resolve?domain=talvick_bot", "tg://resolve?domain=talvick_bot"},
      {"javascript:alert(1)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [link, expected] : cases) EXPECT_EQ(accept_link(link), expected) << link;
}

TEST(Approvals, WaitingChangesFoldIntoOneMoreRunAndNeverOverlap) {
  Fixture f;
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < 8; ++i) answers.push_back(f.raise(request("run" + std::to_string(i))));
  auto waiting = f.wait_for_waiting(8);
  std::vector<std::thread> deciders;
  for (auto& c : waiting)
    deciders.emplace_back([&, id = c.info.id] {
      EXPECT_TRUE(decide_approval(*f.approvals, id, ApprovalDecision::rejected()));
    });
  for (auto& t : deciders) t.join();
  for (auto& a : answers) a.get();
  std::lock_guard lock(f.mutex);
  EXPECT_EQ(f.hook_overlap, 0);
  // Changes that arrive during a hook call may be folded together but not lost: the last call must
  // show the final, empty list. If a change were dropped while a call was running, the last list
  // seen would still hold cards.
  EXPECT_TRUE(f.changes.back().empty());
}

TEST(NotifyApproval, OneDesktopNotificationPerTenSeconds) {
  Fixture f;
  ApprovalNotices notices;
  std::vector<std::pair<std::string, std::string>> shown;
  // The title and body arrive as views, so they are copied into strings to be compared later.
  DesktopNotify notify = [&](std::string_view title, std::string_view body) -> core::Status {
    shown.emplace_back(title, body);
    return {};
  };
  // Runs the whole step on its own thread, as notify_approval does not return until the card is
  // answered.
  auto ask = [&](std::string run, ApprovalRequest::Notify n = ApprovalRequest::Notify::Yes) {
    auto r = request(run);
    r.notify = n;
    return f.spawn([&, r] { return notify_approval(*f.approvals, notices, notify, r); });
  };
  auto first = ask("r1");
  f.wait_for_waiting(1);
  // 9'999 ms after the first notification the second card is raised silently. One more millisecond
  // completes the ten seconds, so r3 is announced. That also shows that the silent r2 did not
  // start a new ten-second wait.
  f.clock.advance(9'999);
  auto second = ask("r2");
  f.wait_for_waiting(2);
  f.clock.advance(1);
  auto third = ask("r3");
  auto fourth = ask("r4", ApprovalRequest::Notify::No);
  auto waiting = f.wait_for_waiting(4);
  // r1 and r3 were announced; r2 came too early and r4 asked for no notification.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].first, "Approval needed");
  EXPECT_EQ(shown[0].second,
            "Daily report: Send the report. Open Talvick \u2192 Pipelines \u2192 Approvals.");
  // A title that already ends a sentence with a full stop, question mark, exclamation mark or
  // ellipsis gets no second stop; "Send the report" gets one added.
  for (auto [title, body] : std::initializer_list<std::pair<const char*, const char*>>{
           {"Send the report", "P: Send the report. Open"},
           {"Go ahead?", "P: Go ahead? Open"},
           {"Done.", "P: Done. Open"},
           {"Stop!", "P: Stop! Open"},
           {"Wait\u2026", "P: Wait\u2026 Open"}})
    EXPECT_TRUE(approval_notice_body("P", title).starts_with(body)) << title;
  // The card is raised at the wall-clock time.
  EXPECT_EQ(waiting[0].info.requested_at, kNow);
  // r3 and r4 were both raised at this time, so it does not matter which of them is listed last.
  EXPECT_EQ(waiting[3].info.requested_at, kNow + 10'000);

  // A restored card was announced before the restart.
  f.clock.advance(20'000);
  store::ApprovalInfo kept;
  kept.id = "restored";
  kept.run_id = "r5";
  kept.node_id = "n1";
  kept.requested_at = kNow;
  kept.expires_at = kNow + 10'000'000;
  // The clock is 20 seconds past the last notification, so the time limit would allow another.
  // Being restored is the one reason left for r5 to stay silent.
  restore_approval(*f.approvals, kept);
  auto fifth = ask("r5");
  f.wait_for_waiting(5);
  EXPECT_EQ(shown.size(), 2u);

  for (auto& c : pending_approvals(*f.approvals))
    ASSERT_TRUE(decide_approval(*f.approvals, c.info.id, ApprovalDecision::rejected()));
  for (auto* a : {&first, &second, &third, &fourth, &fifth})
    EXPECT_EQ(a->get().kind, Kind::Rejected);
}

TEST(NotifyApproval, AFailedNotificationOnlyGoesToStandardError) {
  Fixture f;
  ApprovalNotices notices;
  DesktopNotify notify = [](std::string_view, std::string_view) -> core::Status {
    return core::fail("the system didn't take the notification in time");
  };
  auto r = request();
  r.notify = ApprovalRequest::Notify::Yes;
  // The message is written on the step's thread, so capturing has to begin before that thread
  // starts. It ends once the card is listed, by which time the failure must have been reported.
  testing::internal::CaptureStderr();
  auto answer = f.spawn([&] { return notify_approval(*f.approvals, notices, notify, r); });
  auto card = f.wait_for_waiting(1)[0].info;
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "pipelines: approval notification failed: the system didn't take the "
            "notification in time\n");
  // The card can still be decided: a failed notification neither ends the step nor takes its card
  // away.
  ASSERT_TRUE(decide_approval(*f.approvals, card.id, ApprovalDecision::rejected()));
  answer.get();
}

}  // namespace
}  // namespace talvick::pipelines::engine
