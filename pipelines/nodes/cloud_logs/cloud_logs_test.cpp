/*
 * Pins down the exact stored text of the trigger memories, their reading and pruning limits, the
 * error kinds, the time rule, the hold after a 429 and the backward read. Expected values are
 * mostly literal, so a change in member order or in a limit shows up here before it meets memories
 * already saved. The reads run against a fake service made of lambdas over a list, and times are
 * passed in as plain numbers, so no clock or network takes part.
 */
#include "pipelines/nodes/cloud_logs/cloud_logs.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/text.h"

namespace talvick::pipelines::nodes::cloud_logs {
namespace {

TEST(LogPos, WrittenCompactInItsOwnOrder) {
  // The initializer follows the struct's order, with kinds before partial, while the JSON puts
  // partial before kinds.
  LogPos pos{5000, {{"e1", 4990}}, 1000, {}, false};
  EXPECT_EQ(write_log_pos(pos), R"({"hw":5000,"seen":{"e1":4990},"since":1000,"partial":false})");
  // Given in reverse to show that the map's key order decides the output; negative times are
  // written too.
  pos.kinds = {{"h:b", -2}, {"h:a", 7}};
  // A quote sorts before letters, so this id comes first, and it must be escaped in the text.
  pos.seen["\"q\""] = 1;
  EXPECT_EQ(write_log_pos(pos),
            R"({"hw":5000,"seen":{"\"q\"":1,"e1":4990},"since":1000,"partial":false,"kinds":{"h:a":7,"h:b":-2}})");
  EXPECT_EQ(read_log_pos(write_log_pos(pos)), pos);
}

TEST(LogPos, ReadingRules) {
  struct Case {
    const char* text;
    std::optional<LogPos> want;
  };
  // The second case holds three tolerances at once: a repeated name inside seen takes its later
  // value, an unknown member is ignored and trailing white space is fine. Trailing text, as in the
  // "x" case, is not.
  const std::vector<Case> cases = {
      {R"({"hw":5,"seen":{}})", LogPos{5, {}, 0, {}, false}},
      {R"({"hw":5,"seen":{"a":1,"a":2},"extra":[1]} )", LogPos{5, {{"a", 2}}, 0, {}, false}},
      {R"({"hw":5,"seen":{},"partial":true,"kinds":{"k":3}})", LogPos{5, {}, 0, {{"k", 3}}, true}},
      {R"({"hw":5,"hw":6,"seen":{}})", std::nullopt},  // a key of its own twice
      {R"({"seen":{}})", std::nullopt},
      {R"({"hw":5})", std::nullopt},
      {R"({"hw":5,"seen":{"a":1.5}})", std::nullopt},
      {R"({"hw":5,"seen":{"a":"1"}})", std::nullopt},
      {R"({"hw":5,"seen":{}} x)", std::nullopt},
      {R"({})", std::nullopt},
      {"not json", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_log_pos(c.text), c.want) << c.text;
}

TEST(LogPos, PruningKeepsRecentAndAtMost5000) {
  LogPos pos;
  // Larger than the 30-day span, so both limits stay positive.
  pos.hw = 10'000'000'000;
  // The entries of each map lie one millisecond apart, on either side of the limit, which fixes
  // that the limit itself is kept.
  pos.seen = {{"old", pos.hw - 360'001}, {"edge", pos.hw - 360'000}};
  pos.kinds = {{"k-old", pos.hw - 2'592'000'001}, {"k-edge", pos.hw - 2'592'000'000}};
  prune_log_memory(pos);
  EXPECT_EQ(pos.seen, (std::map<std::string, std::int64_t>{{"edge", pos.hw - 360'000}}));
  EXPECT_EQ(pos.kinds, (std::map<std::string, std::int64_t>{{"k-edge", pos.hw - 2'592'000'000}}));

  pos.seen.clear();
  // Each id is one millisecond older than the one before. All are well within six minutes, so only
  // the cap removes anything, and it should drop id05000 to id05999.
  for (int i = 0; i < 6000; ++i) pos.seen[fmt::format("id{:05}", i)] = pos.hw - i;
  pos.seen["tie-a"] = pos.hw - 4999;  // same time as id04999: the stable order keeps key order
  prune_log_memory(pos);
  ASSERT_EQ(pos.seen.size(), 5000u);
  EXPECT_TRUE(pos.seen.contains("id00000"));
  EXPECT_TRUE(pos.seen.contains("id04999"));
  // Positions 1 to 4999 go to id00000 to id04998, leaving one place for two entries of equal time;
  // "id04999" sorts before "tie-a" and takes it.
  EXPECT_FALSE(pos.seen.contains("tie-a"));
  EXPECT_FALSE(pos.seen.contains("id05000"));
}

TEST(HealthPos, JsonForm) {
  HealthPos pos;
  pos.healthy = {{"i-2", false}, {"i-1", true}};
  pos.logs = LogPos{5, {}, 4, {}, false};
  const std::string text = write_health_pos(pos);
  EXPECT_EQ(text, R"({"healthy":{"i-1":true,"i-2":false},"logs":{"hw":5,"seen":{},"since":4,"partial":false}})");
  EXPECT_EQ(read_health_pos(text), pos);
  // In turn: no logs, no healthy, a health that isn't a boolean, a top-level name twice, and
  // neither member.
  for (const char* bad : {R"({"healthy":{}})", R"({"logs":{"hw":1,"seen":{}}})",
                          R"({"healthy":{"a":1},"logs":{"hw":1,"seen":{}}})",
                          R"({"healthy":{},"healthy":{},"logs":{"hw":1,"seen":{}}})", "{}"})
    EXPECT_EQ(read_health_pos(bad), std::nullopt) << bad;
}

TEST(ErrorKind, KeyTable) {
  struct Case {
    std::string_view message, key;
  };
  // Marks outside the word set split words, so "code=E12" keeps "code=" and only E12 becomes "#",
  // whereas "abc-123_x:9" is replaced whole.
  const std::vector<Case> cases = {
      {"User 4821 failed: 'timeout' after 30s, code=E12", "user # failed: <s> after #, code=#"},
      {"It's broken", "it<s>"},
      {"release 1.2.3 ready", "release # ready"},
      {"ÄRGER 42", "ärger #"},
      {"a  \t b", "a b"},
      {"  Trimmed\n", "trimmed"},
      {"x \"quoted text\" y `back` z", "x <s> y <s> z"},
      {"id=abc-123_x:9 ok", "id=# ok"},
      {"nbsp\u00a0here\u3000wide", "nbsp here wide"},
      {"x٣y arabic digit", "x٣y arabic digit"},  // a Unicode number joins the word but is no 0–9
  };
  for (const auto& c : cases) EXPECT_EQ(error_kind_key(c.message), c.key) << c.message;
  // The key is already cut to 300, so cutting it again must change nothing, and the "b" past the
  // limit is gone.
  EXPECT_EQ(core::truncate_chars(error_kind_key(std::string(400, 'a') + " b"), 300), std::string(300, 'a'));
  EXPECT_EQ(error_kind_key(std::string(400, 'a')).size(), 300u);
}

TEST(ErrorKind, IdIsTheDigestOfWhereAndKey) {
  const std::string id = error_kind_id("/aws/lambda/f", "User 1 failed");
  // Built from the finished key by hand, so this fixes the separator, the eight bytes and the
  // prefix all at once.
  EXPECT_EQ(id, "h:" + core::to_hex(core::sha256("/aws/lambda/f\nuser # failed").substr(0, 8)));
  EXPECT_EQ(id.size(), 18u);
  // Only the number differs and it becomes "#", so both messages share an id; the next line shows
  // that another place doesn't.
  EXPECT_EQ(error_kind_id("/aws/lambda/f", "User 2 failed"), id);
  EXPECT_NE(error_kind_id("/aws/lambda/g", "User 1 failed"), id);
}

TEST(Times, NumberRule) {
  EXPECT_EQ(number_time_ms(1.5e9), 1'500'000'000'000);
  // The boundary value itself counts as seconds, so it is still multiplied.
  EXPECT_EQ(number_time_ms(1e11), 100'000'000'000'000);
  EXPECT_EQ(number_time_ms(1.7e12), 1'700'000'000'000);
  // A quarter second survives because the scaling to milliseconds comes before the fraction is
  // dropped.
  EXPECT_EQ(number_time_ms(1.7e9 + 0.25), 1'700'000'000'250);
  EXPECT_EQ(number_time_ms(std::nan("")), 0);
  EXPECT_EQ(number_time_ms(1e300), std::numeric_limits<std::int64_t>::max());
  // Covers a text, a number, a wrong type and a text that isn't a time; "x" below is the missing
  // member.
  const Json e{{"a", "2026-10-27T11:30:00Z"}, {"b", 1.7e12}, {"c", true}, {"d", "soon"}};
  EXPECT_EQ(member_time_ms(e, "a"), 1'793'100'600'000);
  EXPECT_EQ(member_time_ms(e, "b"), 1'700'000'000'000);
  EXPECT_EQ(member_time_ms(e, "c"), std::nullopt);
  EXPECT_EQ(member_time_ms(e, "d"), std::nullopt);
  EXPECT_EQ(member_time_ms(e, "x"), std::nullopt);
}

TEST(SlowDown, HoldsForTheServiceWaitWithinBounds) {
  struct Case {
    engine::ApiError error;
    std::int64_t wait;  // 0: no hold
  };
  auto wait = [](std::uint64_t ms) {
    engine::ApiError e = engine::ApiError::plain("Rate exceeded", 429);
    // The wait is read only for errors of this kind; otherwise a 429 gets the default minute.
    e.kind = engine::ApiErrorKind::Wait;
    e.wait_ms = ms;
    return e;
  };
  // 500 ms is raised to a second and two days are cut to one; the 403 must start no hold.
  const std::vector<Case> cases = {
      {engine::ApiError::plain("Rate exceeded", 429), 60'000},
      {wait(500), 1'000},
      {wait(5'000), 5'000},
      {wait(172'800'000), 86'400'000},
      {engine::ApiError::plain("Forbidden", 403), 0},
  };
  for (const auto& c : cases) {
    // A fresh hold for each case, so none inherits the wait of the one before.
    SlowDown hold;
    const std::string text = hold.fail(1000, c.error, "CloudWatch Logs");
    if (c.wait == 0) {
      EXPECT_EQ(text, "Forbidden");
      EXPECT_EQ(hold.holds(1000), std::nullopt);
      continue;
    }
    EXPECT_EQ(text, "CloudWatch Logs asked Talvick to slow down: Rate exceeded");
    // The last millisecond of the hold still answers with the saved text, and the next one ends
    // it.
    EXPECT_EQ(hold.holds(1000 + c.wait - 1), text);
    EXPECT_EQ(hold.holds(1000 + c.wait), std::nullopt);
    EXPECT_EQ(hold.holds(1000), std::nullopt) << "the hold ended with the first check after it";
  }
}

// A service that answers oldest first, 1000 a page: 5,000 events one second apart.
TEST(ReadNewest, KeepsTheNewestOfManyOldestFirst) {
  std::vector<Json> log;
  for (int i = 0; i < 5000; ++i) log.push_back(Json{{"t", 1'000'000 + i * 1000}, {"n", i}});
  // Counted on the service's side, to compare with the requests that read_newest reports.
  int pages = 0;
  const PageReader read = [&](std::int64_t from, std::int64_t to, const std::optional<std::string>& token)
      -> std::expected<Page, engine::ApiError> {
    ++pages;
    std::vector<Json> in;
    for (const auto& e : log)
      if (e["t"] >= from && e["t"] <= to) in.push_back(e);
    // The token is simply how many matching events to skip, so it has meaning only together with
    // the same from and to.
    const std::size_t skip = token ? std::stoul(*token) : 0;
    Page page;
    for (std::size_t i = skip; i < in.size() && i < skip + 1000; ++i) page.events.push_back(in[i]);
    if (skip + 1000 < in.size()) page.next_token = std::to_string(skip + 1000);
    return page;
  };
  const auto time_of = [](const Json& e) { return e["t"].get<std::int64_t>(); };
  // The window is 4,999,000 ms, so the first slice is 312,437 ms and holds 313 events. That fits
  // one page and is more than 50, so the read ends there.
  auto got = read_newest(read, 1'000'000, 1'000'000 + 4999 * 1000, 50, [](const Json&) { return true; }, time_of);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->events.size(), 50u);
  EXPECT_TRUE(got->truncated);
  // The newest 50 of 5,000 are numbers 4950 to 4999, oldest first.
  EXPECT_EQ(got->events.front()["n"], 4950);
  EXPECT_EQ(got->events.back()["n"], 4999);
  EXPECT_LE(got->requests, 10);
  EXPECT_EQ(got->requests, pages);

  // Few matches spread over the window: the slices widen until the start.
  auto few = read_newest(read, 1'000'000, 1'000'000 + 4999 * 1000, 50,
                         [](const Json& e) { return e["n"].get<int>() % 1000 == 0; }, time_of);
  // Five matches never exceed 50, so the read goes back to the start: five slices needing 1, 1, 2,
  // 3 and 1 pages, eight requests in all.
  ASSERT_TRUE(few);
  ASSERT_EQ(few->events.size(), 5u);
  EXPECT_FALSE(few->truncated);
  EXPECT_EQ(few->events.front()["n"], 0);
  EXPECT_LE(few->requests, 10);

  // A failed page ends the read with its error.
  const PageReader broken = [](std::int64_t, std::int64_t, const std::optional<std::string>&)
      -> std::expected<Page, engine::ApiError> { return std::unexpected(engine::ApiError::plain("down", 503)); };
  EXPECT_EQ(read_newest(broken, 0, 1000, 5, [](const Json&) { return true; }, time_of).error().status, 503);
}

TEST(SharedSettings, EmptySettingProblems) {
  // Three ways to fail: a blank text, a value that isn't text and a missing key. The problems come
  // in the order of the keys.
  EXPECT_EQ(empty_setting_problems_cloud(Json{{"region", " "}, {"service", 3}}, {{"region", "a region"},
                                                                                   {"service", "a service"},
                                                                                   {"resource", "a resource"}}),
            (std::vector<std::string>{"Choose a region", "Choose a service", "Choose a resource"}));
  EXPECT_TRUE(empty_setting_problems_cloud(Json{{"region", "eu-west-1"}}, {{"region", "a region"}}).empty());
  EXPECT_EQ(every_property()["enum"].size(), 7u);
  EXPECT_EQ(contains_property()["maxLength"], 200);
}

}  // namespace
}  // namespace talvick::pipelines::nodes::cloud_logs
