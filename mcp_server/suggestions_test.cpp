/*
 * Tests the suggestion queue and the pipeline handles against a clock set by hand, so limits can
 * be checked to the millisecond without waiting. The Queue fixture wires a real registry, its log
 * and a queue together, and its add helper runs the same admit, make_card, push sequence as a real
 * proposal. The tests then answer, sweep or age the records and look at status, log entries and
 * cards.
 */
#include "mcp_server/suggestions.h"

#include <gtest/gtest.h>

namespace talvick::mcp_server {
namespace {

// Members are built in the order they are declared, and later ones use earlier ones: the registry
// and the queue hold the clock, log refers into the registry, and the queue's callback counts in
// changes. Keep that order.
struct Queue : ::testing::Test {
  core::ManualClock clock{1'700'000'000'000};
  int changes = 0;
  std::shared_ptr<AiAppsRegistry> registry = load_ai_apps_registry(std::nullopt, nullptr, clock, {});
  AiAppsStore& log = *registry->store;
  WaitingSuggestions queue{[this] { ++changes; }, clock};

  // Gives the new card's id, or the refusal text behind "refused: ". With a pipeline the record
  // becomes a change, because a set change_id is what suggestion_tool and mark_stale look at.
  std::string add(const std::string& client, std::optional<std::string> pipeline = std::nullopt) {
    if (auto refused = queue.admit(client, pipeline, log)) return "refused: " + *refused;
    WaitingSuggestion s;
    s.card = queue.make_card(client, "P");
    if (pipeline) {
      s.pipeline_id = pipeline;
      s.change_id = "c-" + *pipeline;
    }
    std::string id = s.card.id;
    queue.push(std::move(s));
    return id;
  }
  std::vector<LogEntry> entries() { return *log.log.lock().value(); }
};

TEST_F(Queue, OneWaitingSuggestionPerAppAndOneChangePerPipeline) {
  const std::string first = add("A");
  EXPECT_TRUE(first.ends_with("-1")) << first;
  EXPECT_TRUE(add("A").starts_with("refused: A suggestion from this app is already waiting"));
  EXPECT_FALSE(add("B", "w1").starts_with("refused"));
  EXPECT_EQ(add("C", "w1"), "refused: A change to this pipeline is already waiting for the user in Talvick.");
  // Answering ends the wait, so the same app is admitted again on the next line.
  ASSERT_TRUE(queue.answer(first, SuggestionStatus::Dismissed, "", log));
  EXPECT_FALSE(add("A").starts_with("refused"));
  EXPECT_EQ(entries().front().outcome, Outcome::Dismissed);
  EXPECT_EQ(entries().front().tool, "propose_pipeline");
  EXPECT_EQ(entries().front().args, "{\"id\":\"" + first + "\"}");
}

TEST_F(Queue, TwentyAnHourFromOneApp) {
  for (int i = 0; i < 20; ++i) {
    auto id = add("A");
    ASSERT_FALSE(id.starts_with("refused")) << i << id;
    // Without an answer the second round would be refused for the waiting card, and the hourly
    // limit would never be reached.
    ASSERT_TRUE(queue.answer(id, SuggestionStatus::Dismissed, "", log));
    clock.set_wall(clock.now_ms() + 1000);
  }
  EXPECT_EQ(add("A"), "refused: Too many proposals: at most 20 an hour from one app.");
  // Exactly an hour after the first admission, that one drops out and 19 remain, the second being
  // 3,599,000 ms old. One more therefore fits.
  clock.set_wall(1'700'000'000'000 + 3'600'000);
  EXPECT_FALSE(add("A").starts_with("refused"));
}

TEST_F(Queue, ExpiryWithdrawalAndOpenCards) {
  const std::string a = add("A");
  const std::string b = add("B");
  // Stands in for the user opening the card, which shields it from the sweeps.
  queue.update(b, [](WaitingSuggestion& s) { s.open_draft_id = "d"; });
  // This is the default lifetime to the millisecond, and a card runs out at that moment, not one
  // later.
  clock.set_wall(clock.now_ms() + 1'800'000);
  queue.expire_due(log);
  EXPECT_EQ(queue.find(a, "A", log)->status, SuggestionStatus::Expired);
  EXPECT_EQ(queue.find(b, "B", log)->status, SuggestionStatus::WaitingForUser);  // open: left alone
  EXPECT_FALSE(queue.find(a, "B", log));
  // No client means the cards of all apps, yet B's open card still stays.
  queue.withdraw(std::nullopt, log);
  EXPECT_EQ(queue.get(b)->status, SuggestionStatus::WaitingForUser);
  queue.update(b, [](WaitingSuggestion& s) { s.open_draft_id.reset(); });
  queue.withdraw(std::string_view("B"), log);
  EXPECT_EQ(queue.get(b)->status, SuggestionStatus::Withdrawn);
  // The expiry of A was logged earlier, so finding the withdrawal in front shows that the newest
  // entry comes first.
  EXPECT_EQ(entries().front().outcome, Outcome::Withdrawn);
  EXPECT_EQ(queue.cards_json().size(), 0u);
}

TEST_F(Queue, StaleChangesKeepANoticeCard) {
  const std::string id = add("A", "w1");
  // The callback says that no pipeline is as the app read it, so the one waiting change goes
  // stale.
  queue.mark_stale([](const WaitingSuggestion&) { return false; }, log);
  EXPECT_EQ(queue.get(id)->status, SuggestionStatus::Stale);
  auto cards = queue.cards_json();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["outOfDate"], true);
  EXPECT_EQ(entries().size(), 1u);
  queue.mark_stale([](const WaitingSuggestion&) { return false; }, log);
  EXPECT_EQ(entries().size(), 1u);  // logged once
}

TEST_F(Queue, AnsweredRecordsMakeRoomWaitingOnesStay) {
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    // Each record has its own app name, since one app can't have two suggestions waiting.
    ids.push_back(add("app" + std::to_string(i)));
    if (i < 10) {
      ASSERT_TRUE(queue.answer(ids.back(), SuggestionStatus::Dismissed, "", log));
    }
  }
  // The 51st record pushes out one: the oldest answered, ids[0]. The next answered one and the
  // first waiting one, ids[10], remain.
  add("late");
  EXPECT_FALSE(queue.get(ids[0]));
  EXPECT_TRUE(queue.get(ids[1]));
  EXPECT_TRUE(queue.get(ids[10]));
}

}  // namespace
}  // namespace talvick::mcp_server

namespace talvick::mcp_server {
namespace {

pipelines::service::SharedPipeline reading_of(std::string pipeline_id) {
  pipelines::service::SharedPipeline r;
  r.pipeline_id = std::move(pipeline_id);
  return r;
}

// A handle is the app's own, lives two hours, and only the 50 newest are kept; handles and cards
// are numbered by one counter.
TEST_F(Queue, PipelineHandlesAreBoundToTheirAppAndRunOut) {
  const std::string h = queue.new_handle();
  EXPECT_EQ(h, "h1700000000000-1");
  // The handle took number 1 from the shared counter, so the first card gets 2.
  EXPECT_TRUE(add("A").ends_with("-2"));
  queue.remember_handle("A", h, reading_of("w1"));
  struct Case {
    std::string what;
    std::string client;
    std::string handle;
    std::uint64_t age_ms;
    bool found;
  };
  for (const Case& c : {Case{"its own app", "A", h, 0, true},
                        Case{"another app", "B", h, 0, false},
                        Case{"made up", "A", "h1700000000000-9", 0, false},
                        Case{"a millisecond short of two hours", "A", h, 7'199'999, true},
                        Case{"two hours old", "A", h, 7'200'000, false}}) {
    // Ages are counted from the start time, at which the handle was remembered. The last two cases
    // sit on either side of the two-hour limit.
    clock.set_wall(1'700'000'000'000 + static_cast<core::Millis>(c.age_ms));
    auto found = queue.find_handle(c.client, c.handle);
    EXPECT_EQ(found.has_value(), c.found) << c.what;
    if (found) {
      EXPECT_EQ(found->pipeline_id, "w1") << c.what;
    }
  }
  // A clock set back makes a handle look new, not expired.
  clock.set_wall(1'600'000'000'000);
  EXPECT_TRUE(queue.find_handle("A", h));

  // The 51st read pushes out the oldest though it is young; the app may reuse a handle meanwhile.
  clock.set_wall(1'700'000'000'000);
  std::vector<std::string> later;
  for (int i = 0; i < 50; ++i) {
    later.push_back(queue.new_handle());
    // Even rounds go to B and odd ones to A, which is why the first of these handles is looked up
    // as B's and the last as A's.
    queue.remember_handle(i % 2 ? "A" : "B", later.back(), reading_of("w" + std::to_string(i)));
    if (i == 48) {
      EXPECT_TRUE(queue.find_handle("A", h)) << "still one of the 50 newest";
    }
  }
  EXPECT_FALSE(queue.find_handle("A", h));
  EXPECT_EQ(queue.find_handle("B", later.front())->pipeline_id, "w0");
  EXPECT_EQ(queue.find_handle("A", later.back())->pipeline_id, "w49");
  // Number 1 was h and 2 the card, so these fifty handles run from 3 to 52.
  EXPECT_EQ(later.back(), "h1700000000000-52");
}

}  // namespace
}  // namespace talvick::mcp_server
