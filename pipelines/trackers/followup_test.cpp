#include "pipelines/trackers/followup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "core/local_time.h"
#include "pipelines/engine/host.h"
#include "tests/support/followup_memory_check.h"
#include "tests/support/scoped_env.h"

namespace talvick::pipelines::trackers {
namespace {

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 24 * kHour;
// Every check runs on this injected time line; t(h) is h hours after its start.
constexpr std::int64_t kStart = 1'790'000'000'000;
constexpr std::int64_t t(double hours) { return kStart + static_cast<std::int64_t>(hours * kHour); }

std::int64_t at(const char* utc) { return *core::parse_timestamp_ms(utc); }

// A tracker whose items, comments and failures the test scripts between checks.
class ScriptedTracker final : public FollowupTracker {
 public:
  std::vector<FollowedItem> open;
  std::vector<FollowedItem> done;
  std::map<std::string, std::vector<TrackerComment>> comments;  // newest last
  std::optional<ApiError> fail_next;
  std::optional<std::string> own_user;
  Json extras = Json::object();
  mutable std::atomic<int> requests{0};

  std::string_view service_key() const override { return "trello"; }
  std::string_view display_name() const override { return "Trello"; }
  ApiOr<std::vector<FollowedItem>> list_open_items(PipelineHost&, const std::string&,
                                                   const Json&) const override {
    ++requests;
    if (fail_next) return std::unexpected(*fail_next);
    return open;
  }
  ApiOr<FollowedItem> fetch_followed_item(PipelineHost&, const std::string&,
                                          const std::string& task) const override {
    ++requests;
    for (const FollowedItem& i : open)
      if (i.id == task) return i;
    return std::unexpected(ApiError::plain("not found", 404));
  }
  ApiOr<std::optional<TrackerComment>> comments_since(
      PipelineHost&, const std::string&, const FollowedItem& item,
      const std::set<std::string>& skip, std::int64_t) const override {
    ++requests;
    auto it = comments.find(item.id);
    if (it == comments.end()) return std::optional<TrackerComment>{};
    for (auto c = it->second.rbegin(); c != it->second.rend(); ++c)
      if (!skip.contains(c->id)) return std::optional<TrackerComment>(*c);
    return std::optional<TrackerComment>{};
  }
  ApiOr<std::vector<FollowedItem>> done_since(PipelineHost&, const std::string&, const Json&,
                                              std::int64_t) const override {
    ++requests;
    if (fail_next) return std::unexpected(*fail_next);
    return done;
  }
  std::size_t max_open = 150;
  std::size_t max_open_items() const override { return max_open; }
  std::string scope_kind(const Json&) const override { return "board"; }
  Json people_property(const Json&) const override { return extras; }
  ApiOr<std::optional<std::string>> own_account_id(PipelineHost&,
                                                   const std::string&) const override {
    ++requests;
    return own_user;
  }
};

FollowedItem item(std::string id, std::int64_t created, ItemDue due = {}) {
  FollowedItem i;
  i.id = id;
  i.title = "Task " + id;
  i.created_at = created;
  i.due = std::move(due);
  i.assignees = {{"u-ann", "Ann", std::nullopt}};
  return i;
}

struct Rig {
  std::shared_ptr<ScriptedTracker> tracker = std::make_shared<ScriptedTracker>();
  std::shared_ptr<engine::TestHost> host = std::make_shared<engine::TestHost>();
  // The engine makes a new poll whenever it rebuilds its triggers; only the stored memory stays.
  std::vector<Json> check(FollowupKind kind, const Json& settings, std::int64_t now,
                          std::string* failure = nullptr) {
    FollowupPoll poll(tracker, kind, settings, "wf/n1", std::string("acct"), host);
    auto items = poll.poll(static_cast<std::uint64_t>(now));
    if (!items) {
      if (failure) *failure = items.error().message;
      return {{{"failed", items.error().message}}};
    }
    return *items;
  }
  std::vector<std::string> ids(FollowupKind kind, const Json& settings, std::int64_t now) {
    std::vector<std::string> out;
    for (const Json& j : check(kind, settings, now))
      out.push_back(j.contains("id") ? j["id"].get<std::string>() : j.dump());
    return out;
  }
};

using Ids = std::vector<std::string>;

TEST(FollowupQuiet, FiresOncePerStretchFromExactlyTheQuietTime) {
  Rig rig;
  rig.tracker->open = {item("a", t(0)), item("b", t(10))};
  const Json settings = {{"quietFor", "72"}};
  EXPECT_EQ(rig.ids(FollowupKind::Quiet, settings, t(71.99)), Ids{});
  auto first = rig.check(FollowupKind::Quiet, settings, t(72));  // exactly 72 h is quiet
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["id"], "a");
  EXPECT_EQ(first[0]["quietDays"], 3);
  EXPECT_EQ(first[0]["lastCommentAt"], "");
  EXPECT_EQ(first[0]["lastCommentBy"], "");
  EXPECT_EQ(first[0]["change"], "quiet");
  EXPECT_EQ(rig.ids(FollowupKind::Quiet, settings, t(80)), Ids{});  // fired ≥ activity
  EXPECT_EQ(rig.ids(FollowupKind::Quiet, settings, t(82)), Ids{"b"});
  // A comment by someone else opens a new stretch; the program's own comment does not.
  rig.tracker->comments["a"] = {{"c1", TrackerPerson{"u-bob", "Bob"}, t(90)}};
  rig.tracker->comments["b"] = {{"mine", TrackerPerson{"u-me", "Me"}, t(90)}};
  remember_own_comment(*rig.host, "trello", "acct", "mine");
  EXPECT_EQ(rig.ids(FollowupKind::Quiet, settings, t(161.9)), Ids{});
  auto again = rig.check(FollowupKind::Quiet, settings, t(162));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["id"], "a");
  EXPECT_EQ(again[0]["lastCommentBy"], "Bob");
  EXPECT_EQ(again[0]["lastCommentAt"], core::format_utc_ms(t(90)));
}

TEST(FollowupQuiet, QuietTimesOnlyAssigneeAndOrder) {
  struct Case {
    Json quiet_for;
    std::int64_t ms;
  };
  for (const Case& c : {Case{"0", 72 * kHour}, Case{"abc", 72 * kHour}, Case{48, 72 * kHour},
                        Case{nullptr, 72 * kHour}, Case{" +24 ", 24 * kHour},
                        Case{"-5", 72 * kHour}, Case{"1", kHour}})
    EXPECT_EQ(quiet_time_ms({{"quietFor", c.quiet_for}}), c.ms) << c.quiet_for.dump();

  // Only comments by an assignee count; ten strangers in a row count as no comment.
  Rig rig;
  rig.tracker->open = {item("x", t(0))};
  for (int i = 0; i < 12; ++i)
    rig.tracker->comments["x"].push_back(
        {"s" + std::to_string(i), TrackerPerson{"u-zed", "Zed"}, t(10 + i)});
  rig.tracker->comments["x"].insert(rig.tracker->comments["x"].begin(),
                                    {"ann1", TrackerPerson{"u-ann", "Ann"}, t(5)});
  auto out = rig.check(FollowupKind::Quiet, {{"onlyAssignee", true}, {"quietFor", "72"}}, t(73));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["lastCommentBy"], "");  // the assignee's comment is more than ten back

  // Oldest activity first (equal times by id), at most 25 per check; the rest at the next one.
  Rig many;
  for (int i = 0; i < 30; ++i) many.tracker->open.push_back(item(fmt::format("i{:02}", i), t(-(i / 2))));
  auto first = many.ids(FollowupKind::Quiet, Json::object(), t(100));
  ASSERT_EQ(first.size(), 25u);
  EXPECT_EQ(first[0], "i28");
  EXPECT_EQ(first[1], "i29");
  EXPECT_EQ(many.ids(FollowupKind::Quiet, Json::object(), t(101)),
            (Ids{"i05", "i02", "i03", "i00", "i01"}));
}

// A fired id is found in the memory whether the tracker lists its items in the order of their
// ids or in another.
TEST(FollowupQuiet, FiredIdsFoundInAnyListingOrder) {
  for (const bool in_id_order : {true, false}) {
    Rig rig;
    rig.tracker->open =
        in_id_order ? std::vector<FollowedItem>{item("a", t(0)), item("b", t(0)), item("c", t(0))}
                    : std::vector<FollowedItem>{item("c", t(0)), item("a", t(0)), item("b", t(0))};
    EXPECT_EQ(rig.ids(FollowupKind::Quiet, Json::object(), t(80)), (Ids{"a", "b", "c"}))
        << in_id_order;
    rig.tracker->open.insert(rig.tracker->open.begin() + 2, item("bb", t(0)));
    EXPECT_EQ(rig.ids(FollowupKind::Quiet, Json::object(), t(81)), Ids{"bb"}) << in_id_order;
    EXPECT_EQ(rig.ids(FollowupKind::Quiet, Json::object(), t(82)), Ids{}) << in_id_order;
  }
}

// Due moments under Berlin's zone, around both switches of 2026.
TEST(FollowupPastDue, DueMomentsUseTheOffsetOfThatDate) {
  test::ScopedZone berlin("Europe/Berlin");
  struct Case {
    ItemDue due;
    std::int64_t moment;
  };
  const Case cases[] = {
      {std::string("2026-03-28"), at("2026-03-28T23:00:00Z")},  // winter midnight
      {std::string("2026-03-29"), at("2026-03-29T22:00:00Z")},  // the switch day ends in summer
      {std::string("2026-10-24"), at("2026-10-24T22:00:00Z")},
      {std::string("2026-10-25"), at("2026-10-25T23:00:00Z")},  // back to winter
      {std::string("2026-10-27"), at("2026-10-27T23:00:00Z")},
      {at("2026-10-27T11:30:00Z"), at("2026-10-27T11:30:00Z")},
      {std::string("2026-10-27T10:00"), std::numeric_limits<std::int64_t>::max()},
      {std::string("soon"), std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(due_moment(c.due), c.moment) << core::format_utc_ms(c.moment);
}

TEST(FollowupPastDue, FiresPerDueAndListsEveryCheckInListMode) {
  test::ScopedZone berlin("Europe/Berlin");
  Rig rig;
  rig.tracker->open = {item("d", 0, std::string("2026-10-27")),
                       item("m", 0, at("2026-10-27T11:30:00Z")), item("none", 0)};
  EXPECT_EQ(rig.ids(FollowupKind::PastDue, {}, at("2026-10-27T11:29:59Z")), Ids{});
  auto moment = rig.check(FollowupKind::PastDue, {}, at("2026-10-27T11:30:00Z"));
  ASSERT_EQ(moment.size(), 1u);
  EXPECT_EQ(moment[0]["id"], "m");
  EXPECT_EQ(moment[0]["overdueDays"], 0);
  EXPECT_EQ(moment[0]["due"], "2026-10-27T11:30:00.000Z");
  auto date = rig.check(FollowupKind::PastDue, {}, at("2026-10-28T09:00:00Z"));  // 10:00 local
  ASSERT_EQ(date.size(), 1u);
  EXPECT_EQ(date[0]["id"], "d");
  EXPECT_EQ(date[0]["overdueDays"], 1);
  EXPECT_EQ(rig.ids(FollowupKind::PastDue, {}, at("2026-10-29T09:00:00Z")), Ids{});
  rig.tracker->open[0].due = std::string("2026-10-28");  // a new due fires again
  EXPECT_EQ(rig.ids(FollowupKind::PastDue, {}, at("2026-10-29T09:00:00Z")), Ids{"d"});

  const Json list = {{"deliver", "list"}};
  for (int i = 0; i < 2; ++i) {
    auto listed = rig.check(FollowupKind::PastDue, list, at("2026-10-30T09:00:00Z"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["count"], 2);
    EXPECT_EQ(listed[0]["summary"],
              "2 tasks are overdue:\n- Task m (Ann, due 2026-10-27T11:30:00.000Z)\n- Task d "
              "(Ann, due 2026-10-28)");
  }
}

TEST(FollowupDone, StartsFromNowDeliversLeftoversAndRemembersNothingTwice) {
  Rig rig;
  auto done_item = [](std::string id, std::int64_t when, bool cancelled = false) {
    FollowedItem i = item(std::move(id), 0);
    i.done = !cancelled;
    i.cancelled = cancelled;
    i.done_at = when;
    return i;
  };
  rig.tracker->done = {done_item("before", t(-1))};
  EXPECT_EQ(rig.ids(FollowupKind::Done, {}, t(0)), Ids{});  // the first check only starts
  auto stored = read_followup_memory(rig.host->cursors()["followup/done/wf/n1/acct"]);
  EXPECT_EQ(stored.done_since, t(0));

  rig.tracker->done.clear();
  for (int i = 0; i < 30; ++i) rig.tracker->done.push_back(done_item(fmt::format("d{:02}", i), t(1) + i));
  rig.tracker->done.push_back(done_item("gone", t(1), true));
  auto first = rig.ids(FollowupKind::Done, {{"leaveOutCancelled", true}}, t(2));
  ASSERT_EQ(first.size(), 25u);
  EXPECT_EQ(read_followup_memory(rig.host->cursors()["followup/done/wf/n1/acct"]).done_since, t(0));
  EXPECT_EQ(rig.ids(FollowupKind::Done, {{"leaveOutCancelled", true}}, t(3)),
            (Ids{"d25", "d26", "d27", "d28", "d29"}));
  EXPECT_EQ(read_followup_memory(rig.host->cursors()["followup/done/wf/n1/acct"]).done_since,
            t(3) - 120'000);
  EXPECT_EQ(rig.ids(FollowupKind::Done, {{"leaveOutCancelled", true}}, t(4)), Ids{});
  // Cancelled ones come when not left out, with their mark, as one list when asked.
  rig.tracker->done = {done_item("late", t(5), true)};
  auto listed = rig.check(FollowupKind::Done, {{"deliver", "list"}}, t(6));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["summary"], "1 task is done:\n- Task late (Ann, cancelled)");
  EXPECT_EQ(listed[0]["tasks"][0]["cancelled"], true);
}

TEST(FollowupMemoryRules, ForgettingAfterThirtyDaysAndTheStoredForm) {
  FollowupMemory memory;
  memory.fired = {{"kept", 1}, {"old", 2}, {"watched", 3}, {"odd", "x"}};
  memory.seen = {{"kept", t(0)}, {"old", t(0) - 1}, {"stray", t(0)}};
  forget_unwatched(memory, {"watched"}, t(0) + 30 * kDay);
  EXPECT_EQ(memory.fired, (std::map<std::string, Json>{{"kept", 1}, {"odd", "x"}, {"watched", 3}}));
  EXPECT_EQ(memory.seen, (std::map<std::string, Json>{{"kept", t(0)},
                                                      {"odd", t(0) + 30 * kDay},
                                                      {"watched", t(0) + 30 * kDay}}));
  memory = {};
  memory.fired["a"] = 5;
  EXPECT_EQ(write_followup_memory(memory), R"({"doneSince":null,"fired":{"a":5}})");
  for (const char* unreadable : {"not json", "[1]", "{\"fired\":3,\"doneSince\":\"7\"}"})
    EXPECT_EQ(read_followup_memory(std::string(unreadable)), FollowupMemory{}) << unreadable;
  auto read = read_followup_memory(std::string(R"({"fired":{"a":1},"doneSince":9,"extra":1})"));
  EXPECT_EQ(write_followup_memory(read), R"({"doneSince":9,"fired":{"a":1}})");
}

// The memory read in one pass, written straight and forgotten in one walk, against the way they
// were first written: the same memory from every text, numbers of the same kind, the same text
// written and the same ids forgotten.
TEST(FollowupMemoryRules, ReadAndWrittenAsTheTree) {
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  const std::string too_deep = std::string(127, '[') + std::string(127, ']');
  const std::vector<std::string> texts = {
      R"({"doneSince":null,"fired":{"a":5}})",
      R"({"doneSince":1790000000000,"fired":{"5f00000000000000000000a1":1593835520000,"b":-3},)"
      R"("memory":{"cursor":"c1","ids":[1,2.5,"x"]},"seen":{"5f00000000000000000000a1":1790000000000}})",
      // Values of every kind, and numbers at the edges of their kinds.
      R"({"fired":{"a":"2026-01-02","b":1.0,"c":-0,"d":1e3,"e":9223372036854775807,"f":9223372036854775808,)"
      R"("g":18446744073709551615,"h":18446744073709551616,"i":-9223372036854775808,"j":-9223372036854775809,)"
      R"("k":true,"l":null,"m":[1,{"n":2}],"o":{},"p":0,"q":123456789012345678901234567890}})",
      R"({"doneSince":9223372036854775807})", R"({"doneSince":9223372036854775808})",
      R"({"doneSince":-5})", R"({"doneSince":-0})", R"({"doneSince":5.0})", R"({"doneSince":"7"})",
      R"({"doneSince":[7]})", R"({"doneSince":1e2})",
      // Names and strings with escapes, control characters and text beyond ASCII.
      R"({"fired":{"a\"b":1,"c\\d":2,"e\u0001f":3,"\u00e9t\u00e9":4,"\ud83d\ude00":5,"tab\there":6,"\u007f":7,)"
      R"("\/":8,"x\ny":"v\u2028w","":9}})",
      "{\"fired\":{\"\xc3\xa9\":\"\xe2\x82\xac\"}}",
      // A member twice: the later one is read, whole.
      R"({"fired":{"a":1},"fired":{"b":2},"seen":{"a":1},"seen":3,"doneSince":1,"doneSince":null})",
      R"({"fired":{"a":1,"a":"x"},"memory":{"x":1},"memory":null})",
      // Seen times of every kind and age, for ids fired or not.
      R"({"fired":{"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7},"seen":{"0":1,"a":1790000000000,"b":0,"bb":1,)"
      R"("c":"x","d":-9223372036854775808,"e":18446744073709551615,"f":1.5,"z":1}})",
      R"({"fired":{"a":1,"c":2},"seen":{"b":1,"d":1}})", R"({"seen":{"a":1}})",
      R"({"memory":1,"memory":[{"a":{"b":[]}}]})",
      // Members of other kinds, unknown members, and texts that are no objects.
      R"({"fired":[1],"seen":"s","extra":{"fired":{"z":1}},"memory":false})",
      R"({"fired":{},"seen":{},"memory":{}})", "{}", "[]", "[1]", "3", "null", "\"x\"", " \n{} \t",
      // Deep values, at the limit and past it.
      "{\"memory\":" + deep.substr(1, deep.size() - 2) + "}", "{\"fired\":{\"a\":" + deep.substr(2, deep.size() - 4) + "}}",
      "{\"memory\":" + too_deep + "}", "{\"x\":" + too_deep + "}",
      // Texts the reader refuses.
      "", " ", "not json", R"({"fired":{"a":1})", R"({"fired":{"a":1}} x)", R"({"fired":{"a":01}})",
      R"({"fired":{"a":1,}})", R"({"fired":{"a":"\u00"}})", "{\"fired\":{\"a\":\"\xff\"}}",
      "{\"fired\":{\"\x01\":1}}", R"({"fired":{"a":1e999}})", R"({"fired":{"\ud800":1}})", R"({"doneSince":tru})",
      R"({"memory":[1,2)", R"({"seen":{"a":-}})",
  };
  for (const std::string& text : texts) EXPECT_EQ(test::followup_memory_difference(text), std::nullopt) << text;

  // Memories made in the program, written both ways.
  std::vector<FollowupMemory> memories(4);
  memories[0].fired = {{"a", Json(std::int64_t{-1})}, {"b", Json(std::uint64_t{18446744073709551615u})},
                       {"c", 2.5}, {"d", "2026-01-01"}, {"e\x1f\x08\x7f", 1}, {"\xf0\x9f\x98\x80", true}};
  memories[1].done_since = std::numeric_limits<std::int64_t>::min();
  memories[1].memory = Json::array({1, "two", nullptr});
  memories[2].seen = {{"s", 1}};
  memories[3].memory = Json::object();
  for (const FollowupMemory& m : memories) {
    EXPECT_EQ(write_followup_memory(m), test::followup_memory_check::tree_write(m));
    EXPECT_EQ(read_followup_memory(write_followup_memory(m)), m);
  }
}

// A poll takes the memory the watch's last check left only while the stored text is still the
// text that check wrote: a memory written or removed in between is the one read, and two hosts
// with one watch key each keep their own.
TEST(FollowupPoll, TheMemoryKeptBetweenChecksGivesWayToTheStoredOne) {
  Rig rig;
  rig.tracker->open = {item("a", t(0)), item("b", t(0))};
  const Json settings = {{"quietFor", "72"}};
  EXPECT_EQ(rig.ids(FollowupKind::Quiet, settings, t(80)), (Ids{"a", "b"}));
  EXPECT_EQ(rig.ids(FollowupKind::Quiet, settings, t(81)), Ids{});
  const std::string key = "followup/quiet/wf/n1/acct";
  const std::string stored = rig.host->cursors()[key];
  // Another writer forgets "b": it is quiet again.
  FollowupMemory changed = read_followup_memory(stored);
  changed.fired.erase("b");
  rig.host->save_trigger_position(key, write_followup_memory(changed));
  EXPECT_EQ(rig.ids(FollowupKind::Quiet, settings, t(82)), Ids{"b"});
  rig.host->save_trigger_position(key, std::nullopt);
  EXPECT_EQ(rig.ids(FollowupKind::Quiet, settings, t(83)), (Ids{"a", "b"}));
  // A second host with the same watch key starts from its own (empty) memory.
  Rig other;
  other.tracker = rig.tracker;
  EXPECT_EQ(other.ids(FollowupKind::Quiet, settings, t(84)), (Ids{"a", "b"}));
  EXPECT_EQ(rig.ids(FollowupKind::Quiet, settings, t(85)), Ids{});
  EXPECT_EQ(other.ids(FollowupKind::Quiet, settings, t(86)), Ids{});
  // The memory read back from the stored text is the one the checks keep using.
  EXPECT_EQ(read_followup_memory(rig.host->cursors()[key]).fired.size(), 2u);
  EXPECT_EQ(read_followup_memory(rig.host->cursors()[key]).seen.at("a"), t(85));
}

TEST(FollowupPoll, FailuresWaitsAndUnreadableMemory) {
  Rig rig;
  rig.tracker->open = {item("a", t(0))};
  std::string failure;
  // A store that can't be read fails the check and saves nothing.
  rig.host->cursor_store_unreadable = true;
  rig.check(FollowupKind::Quiet, {}, t(100), &failure);
  EXPECT_EQ(failure, "Pipelines are unavailable.");
  EXPECT_EQ(rig.host->calls("save_trigger_position"), 0);
  rig.host->cursor_store_unreadable = false;

  // A 429 asking three days holds 24 hours, without requests, on the same poll.
  FollowupPoll poll(rig.tracker, FollowupKind::Quiet, Json::object(), "wf/n1", "acct", rig.host);
  ApiError slow = ApiError::plain("Rate limited", 429);
  slow.kind = engine::ApiErrorKind::Wait;
  slow.wait_ms = 3 * kDay;
  rig.tracker->fail_next = slow;
  auto held = poll.poll(t(100));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "Trello asked Talvick to slow down: Rate limited");
  EXPECT_EQ(poll.retry_at(), static_cast<std::uint64_t>(t(124)));
  rig.tracker->fail_next.reset();
  const int before = rig.tracker->requests;
  auto still = poll.poll(t(123.9));
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().message, "Trello asked Talvick to slow down: Rate limited");
  EXPECT_EQ(rig.tracker->requests, before);
  EXPECT_TRUE(poll.poll(t(124)));
  EXPECT_EQ(poll.retry_at(), std::nullopt);
  // A wait of nothing still waits a second.
  slow.wait_ms = 0;
  rig.tracker->fail_next = slow;
  EXPECT_FALSE(poll.poll(t(200)));
  EXPECT_EQ(poll.retry_at(), static_cast<std::uint64_t>(t(200) + 1000));
  rig.tracker->fail_next.reset();

  // Limits and texts of the watch list.
  rig.tracker->max_open = 1;
  rig.tracker->open.push_back(item("b", t(0)));
  rig.check(FollowupKind::Quiet, {}, t(300), &failure);
  EXPECT_EQ(failure, "This board has more than 1 open tasks. Pick a smaller project, list or sprint.");
  rig.check(FollowupKind::Quiet, {{"target", "one"}, {"task", "  "}}, t(300), &failure);
  EXPECT_EQ(failure, "Paste the task's link or ID in this trigger's settings.");
  rig.check(FollowupKind::Quiet, {{"target", "one"}, {"task", "zz"}}, t(300), &failure);
  EXPECT_EQ(failure,
            "Talvick can't find this task. Was it deleted, or is the link for another account?");
  FollowupPoll no_account(rig.tracker, FollowupKind::Quiet, {}, "wf/n1", std::nullopt, rig.host);
  EXPECT_EQ(no_account.poll(1).error().message, "No Trello account is connected to this trigger.");
}

TEST(FollowupPoll, OnlyMineAndTrackerExtras) {
  Rig rig;
  rig.tracker->open = {item("ann", t(0)), item("bob", t(0))};
  rig.tracker->open[1].assignees = {{"u-bob", "Bob", std::nullopt}};
  rig.tracker->own_user = "u-bob";
  rig.tracker->extras = {{"status", "Overridden"}};
  auto out = rig.check(FollowupKind::Quiet, {{"onlyMine", true}}, t(100));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["id"], "bob");
  EXPECT_EQ(out[0]["status"], "Overridden");
  // The tracker can't tell: everyone's items.
  Rig unknown;
  unknown.tracker->open = rig.tracker->open;
  EXPECT_EQ(unknown.ids(FollowupKind::Quiet, {{"onlyMine", true}}, t(100)), (Ids{"ann", "bob"}));
}

TEST(OwnComments, RememberedOnceBoundedAndNeverLostAtOnce) {
  engine::TestHost host;
  remember_own_comment(host, "trello", "acct", "c1");
  remember_own_comment(host, "trello", "acct", "c1");
  EXPECT_EQ(host.cursors()["followup-own/trello/acct"], R"(["c1"])");
  EXPECT_EQ(host.cursors()["own-comments/trello"], R"(["c1"])");
  EXPECT_EQ(host.calls("save_trigger_position"), 2);
  host.save_trigger_position("k", "not json");
  remember_id_in_list(host, "k", "x");
  EXPECT_EQ(host.cursors()["k"], R"(["x"])");
  for (int i = 0; i < 2001; ++i) remember_id_in_list(host, "big", std::to_string(i));
  auto big = core::parse_json<Json>(host.cursors()["big"]);
  ASSERT_EQ(big->size(), 2000u);
  EXPECT_EQ((*big)[0], "1");

  // Sixteen comment steps at once keep sixteen ids.
  std::vector<std::thread> steps;
  for (int i = 0; i < 16; ++i)
    steps.emplace_back([&host, i] { remember_own_comment(host, "asana", "a", "c" + std::to_string(i)); });
  for (auto& s : steps) s.join();
  EXPECT_EQ(read_own_comment_ids(host, "asana", "a").size(), 16u);
  EXPECT_EQ(core::parse_json<Json>(host.cursors()["own-comments/asana"])->size(), 16u);

  std::vector<TrackerPerson> people = {{"1", "A", {}}, {"2", "B", {}}};
  EXPECT_EQ(mention_targets("first", people).size(), 1u);
  EXPECT_EQ(mention_targets("everyone", people), people);
  EXPECT_TRUE(mention_targets("none", people).empty());
  EXPECT_TRUE(mention_targets("first", {}).empty());
  EXPECT_EQ(add_mention_setting()["enum"], Json({"none", "first", "everyone"}));
}

}  // namespace
}  // namespace talvick::pipelines::trackers
