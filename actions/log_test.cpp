/*
 * Checks the action log against a real SQLite file in a temporary directory, with a clock the
 * tests move by hand. The fixture gives each test its own database and its own Actions, and its
 * helpers reach the table directly, so table and cache can be checked apart. The tests go from
 * JSON round trips and refusals through views, trimming, a restart and a null history to the
 * answers given about proposals.
 */
#include "actions/log.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "tests/support/temp_dir.h"

namespace talvick::actions {
namespace {

// Risk, undone_ms and app_id keep their defaults; the exact text in the round-trip test relies on
// the default risk being "low".
LogEntry entry(std::string id, std::uint64_t ts, LogStatus status = LogStatus::Done,
               std::optional<Undo> undo = std::nullopt) {
  LogEntry e;
  e.id = std::move(id);
  e.ts_ms = ts;
  e.kind = ActionKind::ClearCache;
  e.title = "Clear the pip download cache";
  e.reason = "Big.";
  e.status = status;
  e.detail = "Moved 1 MB to the Trash. Empty the Trash to free the space.";
  e.undo = std::move(undo);
  return e;
}

// Member order matters: `file` needs `dir`, open() needs `file`, and `actions` is built on
// `clock`. Destruction runs in reverse, so the database goes before its directory.
struct LogFixture : ::testing::Test {
  test::TempDir dir;
  std::filesystem::path file = dir.path() / "history.sqlite3";
  std::unique_ptr<monitor::History> history = open();
  core::ManualClock clock;
  Actions actions{clock};

  std::unique_ptr<monitor::History> open() {
    auto db = monitor::open_history_db(file);
    EXPECT_TRUE(db) << db.error().message;
    return std::make_unique<monitor::History>(std::move(*db));
  }
  // Counts unreadable rows too, which actions_log leaves out.
  std::int64_t rows() {
    auto lock = history->db.lock();
    auto st = (**lock)->prepare("SELECT count(*) FROM actions");
    EXPECT_TRUE(st && st->step().value_or(false));
    return st->column_int64(0);
  }
  // Goes around record_action, so nothing is trimmed and the cache isn't told. That is how a row
  // that can't be parsed gets into the table.
  void put_row(const std::string& id, std::int64_t ts, const std::string& json) {
    auto lock = history->db.lock();
    ASSERT_TRUE((**lock)->execute("INSERT INTO actions VALUES (?1, ?2, ?3)", id, ts, json));
  }
};

TEST_F(LogFixture, RoundTripsEveryUndoAndKeepsMemberOrder) {
  // UndoReopen comes with and without a script because the left-out member has to read back as
  // none; a5 has no undo and covers the null.
  const std::vector<LogEntry> entries = {
      entry("a1", 1, LogStatus::Done, UndoReopen{"/usr/bin/gedit", std::nullopt}),
      entry("a2", 2, LogStatus::Done, UndoReopen{"/usr/bin/python3", "/home/u/x.py"}),
      entry("a3", 3, LogStatus::Done, UndoEnable{"autostart:x.desktop", "[Desktop Entry]\nName=X"}),
      entry("a4", 4, LogStatus::Done, UndoPutBack{"/t/files/pip", "/h/.cache/pip"}),
      entry("a5", 5, LogStatus::StillRunning),
  };
  for (const auto& e : entries) {
    auto json = write_log_entry(e);
    ASSERT_TRUE(json);
    auto back = read_log_entry(*json);
    ASSERT_TRUE(back) << *json;
    EXPECT_EQ(*back, e);
  }
  // Comparing the whole string also pins the member order, the null members and the absence of
  // spaces.
  EXPECT_EQ(*write_log_entry(entries[3]),
            "{\"id\":\"a4\",\"tsMs\":4,\"kind\":\"clearCache\",\"title\":\"Clear the pip download "
            "cache\",\"reason\":\"Big.\",\"risk\":\"low\",\"status\":\"done\",\"detail\":\"Moved 1 "
            "MB to the Trash. Empty the Trash to free the space.\",\"undo\":{\"type\":\"putBack\","
            "\"from\":\"/t/files/pip\",\"to\":\"/h/.cache/pip\"},\"undoneMs\":null,\"appId\":null}");
  // A path that isn't UTF-8 can't be written.
  EXPECT_FALSE(write_log_entry(entry("a6", 6, LogStatus::Done, UndoPutBack{"/t/\xff", "/h"})));
}

TEST_F(LogFixture, UnreadableEntriesAreRefused) {
  // Has no undo, undoneMs or appId and an empty reason, all of which the reader accepts, so the
  // refusals below come from their own defects.
  const std::string good =
      R"({"id":"a","tsMs":1,"kind":"endApp","title":"t","reason":"","risk":"low","status":"done","detail":"d"})";
  ASSERT_TRUE(read_log_entry(good));
  // In order: no kind, an unknown status, id given twice, a negative time, an unknown undo type,
  // text after the object, and an array in place of an object.
  const std::string bad[] = {
      R"({"id":"a","tsMs":1,"title":"t","reason":"","risk":"low","status":"done","detail":"d"})",
      R"({"id":"a","tsMs":1,"kind":"endApp","title":"t","reason":"","risk":"low","status":"gone","detail":"d"})",
      R"({"id":"a","id":"b","tsMs":1,"kind":"endApp","title":"t","reason":"","risk":"low","status":"done","detail":"d"})",
      R"({"id":"a","tsMs":-1,"kind":"endApp","title":"t","reason":"","risk":"low","status":"done","detail":"d"})",
      R"({"id":"a","tsMs":1,"kind":"endApp","title":"t","reason":"","risk":"low","status":"done","detail":"d","undo":{"type":"other"}})",
      good + " x",
      "[]",
  };
  for (const auto& text : bad) EXPECT_FALSE(read_log_entry(text)) << text;
}

TEST_F(LogFixture, ViewsOfferUndoAndForceQuitOnlyWhenTheyApply) {
  struct Case {
    LogEntry e;
    std::optional<std::string> label;
    bool force;
  };
  // The status stays Done, so undone_ms alone has to hide the label.
  LogEntry undone = entry("u", 1, LogStatus::Done, UndoPutBack{"/a", "/b"});
  undone.undone_ms = 5;
  // Cases d and e differ only in the script, which decides whether an interpreter can be reopened.
  // Case g has a usable undo but is still running, so it offers force quit and no label.
  const Case cases[] = {
      {entry("a", 1, LogStatus::Done, UndoPutBack{"/a", "/b"}), "Put back", false},
      {entry("b", 1, LogStatus::Done, UndoEnable{"autostart:x.desktop", std::nullopt}), "Turn back on", false},
      {entry("c", 1, LogStatus::Done, UndoReopen{"/usr/bin/gedit", std::nullopt}), "Reopen", false},
      {entry("d", 1, LogStatus::Done, UndoReopen{"/usr/bin/python3.12", std::nullopt}), std::nullopt, false},
      {entry("e", 1, LogStatus::Done, UndoReopen{"/usr/bin/python3.12", "/x.py"}), "Reopen", false},
      {entry("f", 1, LogStatus::Failed, UndoPutBack{"/a", "/b"}), std::nullopt, false},
      {entry("g", 1, LogStatus::StillRunning, UndoReopen{"/usr/bin/gedit", std::nullopt}), std::nullopt, true},
      {undone, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto v = log_entry_view(c.e);
    EXPECT_EQ(v["undoLabel"].is_null() ? std::nullopt : std::optional<std::string>(v["undoLabel"]), c.label) << c.e.id;
    EXPECT_EQ(v["canForceQuit"].get<bool>(), c.force) << c.e.id;
  }
  EXPECT_TRUE(log_entry_view(cases[0].e).dump().starts_with("{\"id\":\"a\",\"tsMs\":1,\"kind\""));
}

TEST_F(LogFixture, RecordReplacesByIdTrimsTo500AndSurvivesARestart) {
  // Loads the cache while the table is empty. The later records reach it through record_action
  // alone, so the list checked below comes from inserts and not from a reload.
  EXPECT_EQ(actions_log(actions, history.get()).dump(), "[]");
  // Times run from 1000 to 1499, so a0 is the oldest by time as well as by position, and table and
  // cache drop the same entry.
  for (std::uint64_t i = 0; i < 500; ++i) (void)record_action(actions, history.get(), entry("a" + std::to_string(i), 1000 + i));
  EXPECT_EQ(rows(), 500);
  (void)record_action(actions, history.get(), entry("new", 5000));
  EXPECT_EQ(rows(), 500);
  auto log = actions_log(actions, history.get());
  ASSERT_EQ(log.size(), 500u);
  EXPECT_EQ(log[0]["id"], "new");
  EXPECT_EQ(log[499]["id"], "a1");  // a0 was placed last and dropped
  // Recorded again under its id (an undo): one row, first in this run's list.
  LogEntry again = entry("a10", 1010, LogStatus::Undone);
  (void)record_action(actions, history.get(), again);
  EXPECT_EQ(rows(), 500);
  log = actions_log(actions, history.get());
  EXPECT_EQ(log[0]["id"], "a10");
  EXPECT_EQ(log[0]["status"], "undone");
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const auto& v) { return v["id"] == "a10"; }), 1);

  // A restart reads the table in ts_ms order; unreadable rows are left out.
  put_row("broken", 9000, R"({"id":"broken","tsMs":9000})");
  put_row("huge", std::numeric_limits<std::int64_t>::max(), "not json");
  // A second Actions starts with an empty cache and so has to read the table.
  Actions restarted(clock);
  auto reloaded = actions_log(restarted, history.get());
  // The reload sorts by time, so a10, first in the earlier list, goes back to its place at 1010.
  EXPECT_EQ(reloaded[0]["id"], "new");
  EXPECT_EQ(reloaded.size(), 498u);  // the two bad rows pushed two good ones out of the 500
  EXPECT_EQ(find_log_entry(restarted, history.get(), "a10")->status, LogStatus::Undone);
}

TEST_F(LogFixture, TimesAboveTheSignedRangeAreCappedInTheTable) {
  LogEntry e = entry("big", std::numeric_limits<std::uint64_t>::max());
  (void)record_action(actions, history.get(), e);
  auto lock = history->db.lock();
  auto st = (**lock)->prepare("SELECT ts_ms, entry FROM actions");
  ASSERT_TRUE(st && st->step().value_or(false));
  // The column holds the capped value while the JSON beside it keeps the full unsigned one.
  EXPECT_EQ(st->column_int64(0), std::numeric_limits<std::int64_t>::max());
  EXPECT_NE(std::string(st->column_text(1)).find("\"tsMs\":18446744073709551615"), std::string::npos);
}

TEST_F(LogFixture, WithoutHistoryTheEntryStillShowsForThisRun) {
  // record_action doesn't return a write failure, so the message on stderr is the only sign of it
  // to check.
  testing::internal::CaptureStderr();
  (void)record_action(actions, nullptr, entry("lonely", 1));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("action log write failed: history unavailable"), std::string::npos) << err;
  EXPECT_EQ(actions_log(actions, nullptr)[0]["id"], "lonely");
}

TEST_F(LogFixture, ProposalStatusFollowsTheProposal) {
  EXPECT_EQ(proposal_status(actions, history.get(), "p-never").dump(),
            R"({"id":"p-never","status":"unknown_or_expired"})");
  {
    // Placed straight into the map, without make_proposals. The block ends the lock before
    // proposal_status asks for it.
    auto lock = actions.waiting.lock();
    (**lock)["p1"] = WaitingProposal{{}, ClearCache{"pip"}, clock.monotonic_ms()};
    (**lock)["p2"] = WaitingProposal{{}, ClearCache{"pip"}, clock.monotonic_ms()};
  }
  clock.advance(599'000);
  EXPECT_EQ(proposal_status(actions, history.get(), "p1")["status"], "waiting_for_user");
  // Exactly 600,000 ms after creation already counts as expired; 599,000 ms did not.
  clock.advance(1'000);
  EXPECT_EQ(proposal_status(actions, history.get(), "p1")["status"], "expired");
  // p2 is as old as p1 but reads as dismissed, because a decision is looked up before the waiting
  // map.
  dismiss(actions, "p2");
  EXPECT_EQ(proposal_status(actions, history.get(), "p2")["status"], "dismissed");
  (void)record_action(actions, history.get(), entry("a-x", 1, LogStatus::StillRunning));
  actions.record_decision("p3", "a-x");
  // No entry has this id, so p4 ends up approved with neither result nor detail.
  actions.record_decision("p4", "a-missing");
  // Json puts its members in name order, unlike the OrderedJson used for the log itself.
  EXPECT_EQ(proposal_status(actions, history.get(), "p3").dump(),
            R"({"detail":"Moved 1 MB to the Trash. Empty the Trash to free the space.","id":"p3","result":"stillRunning","status":"approved"})");
  EXPECT_EQ(proposal_status(actions, history.get(), "p4").dump(), R"({"id":"p4","status":"approved"})");
  clock.advance(600'000);
  // proposal_status doesn't look at a decision's age, so p2 would go on reading as dismissed;
  // recording another decision is what drops the old one.
  actions.record_decision("p5", std::nullopt);  // the dismissal of p2 is 600 s old now
  EXPECT_EQ(proposal_status(actions, history.get(), "p2")["status"], "unknown_or_expired");
}

}  // namespace
}  // namespace talvick::actions
