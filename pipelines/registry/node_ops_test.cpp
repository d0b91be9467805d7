/*
 * Exercises the small helpers that node types share: bounded memories of keys and ids, setting
 * checks, link and wildcard matching, polling periods and lenient Json reads. Many tests feed a
 * table of inputs through one function and compare exact results, with nullopt or nullptr standing
 * for a refusal. The tests of memories and of the period override depend on the order of their
 * calls, since each call acts on what the earlier ones left behind.
 */
#include "pipelines/registry/node_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace talvick::pipelines::registry {
namespace {

using core::Json;
using ::testing::ElementsAre;

TEST(SeenKeys, RepeatsRefusedAndTheOldestForgottenAtCapacity) {
  SeenKeys seen(3);
  struct Step {
    std::string key;
    bool fresh;
  };
  const std::vector<Step> steps = {
      {"C1/1.0", true}, {"C1/1.0", false}, {"C1/2.0", true}, {"C1/3.0", true},
      // The fourth key pushes out the first, which then counts as new again (and pushes out 2.0).
      {"C1/4.0", true}, {"C1/1.0", true}, {"C1/3.0", false}, {"C1/2.0", true},
  };
  for (const auto& s : steps) EXPECT_EQ(seen.remember(s.key), s.fresh) << s.key;
  EXPECT_EQ(seen.size(), 3u);
  // Just before the last step the memory holds 3.0, 4.0 and 1.0, oldest first, and 3.0 has just
  // been refused as a repeat. Adding 2.0 still pushes out 3.0, so a refused repeat doesn't renew a
  // key's age; if it did, 4.0 would have gone instead.
  EXPECT_FALSE(seen.contains("C1/3.0"));
  EXPECT_TRUE(seen.contains("C1/2.0"));
  // With no capacity even a first key is reported as not fresh, so false doesn't prove that a key
  // was seen before.
  SeenKeys none(0);
  EXPECT_FALSE(none.remember("x"));
}

TEST(StepLog, EmptyTextsAreIgnoredAndOrderKept) {
  StepLogLines log;
  log_step_line(log, "");
  EXPECT_TRUE(log.empty());
  log_step_line(log, "first");
  log_step_line(log, "second");
  EXPECT_THAT(log, ElementsAre("first", "second"));
}

TEST(EmptySettingProblems, InTheOrderOfThePairs) {
  const SettingPair pairs[] = {{"channel", "Channel"}, {"text", "Message"}, {"ok", "Fine"}};
  // Spaces alone count as empty, and so does a value that isn't text, such as the number 5.
  EXPECT_THAT(empty_setting_problems(Json::parse(R"({"channel":"  ","text":5,"ok":"x"})"), pairs),
              ElementsAre("Channel is empty", "Message is empty"));
  // U+3000, the ideographic space, is blank too. A missing key ("text") is reported just like an
  // empty one, while " y " passes because something is left between its spaces.
  EXPECT_THAT(empty_setting_problems(Json::parse(R"({"channel":"\u3000","ok":" y "})"), pairs),
              ElementsAre("Channel is empty", "Message is empty"));
  // Settings that aren't an object have no usable member, so each pair yields its problem.
  EXPECT_THAT(empty_setting_problems(Json::parse("[1]"), pairs),
              ElementsAre("Channel is empty", "Message is empty", "Fine is empty"));
}

TEST(HttpsLinkOnHosts, Cases) {
  // Hosts are compared whole: neither a subdomain (api.trello.com) nor the bare domain of a listed
  // www host (notion.so) gets through.
  const std::array<std::string_view, 2> hosts = {"trello.com", "www.notion.so"};
  struct Case {
    const char* text;
    const char* expected;  // nullptr: none
  };
  // An accepted link comes back rewritten, not as typed: outer whitespace and port 443 go, scheme
  // and host become lowercase, an empty path becomes "/", dot parts are resolved, backslashes turn
  // into slashes, and spaces or non-ASCII bytes are percent-encoded. The host is checked after
  // decoding, which is why trello%2Ecom passes. User info, another port, plain http or a missing
  // scheme refuse the link.
  const Case cases[] = {
      {"  https://trello.com/c/AbC123/42-card  ", "https://trello.com/c/AbC123/42-card"},
      {"\thttps://trello.com/c/x\n", "https://trello.com/c/x"},
      {"http://trello.com/c/AbC123", nullptr},
      {"https://trello.com:8443/c/AbC123", nullptr},
      {"https://trello.com:443/c/AbC123", "https://trello.com/c/AbC123"},
      {"https://trello.com:/c/AbC123", "https://trello.com/c/AbC123"},
      {"https://me@trello.com/c/AbC123", nullptr},
      {"https://:secret@trello.com/c/AbC123", nullptr},
      {"HTTPS://TRELLO.COM/c/AbC123", "https://trello.com/c/AbC123"},
      {"https://trello.com", "https://trello.com/"},
      {"https://trello.com?x=1", "https://trello.com/?x=1"},
      {"https://api.trello.com/c/AbC123", nullptr},
      {"https://notion.so/page", nullptr},
      {"https://www.notion.so/Book-the-venue-2b3c#block",
       "https://www.notion.so/Book-the-venue-2b3c#block"},
      {"https://trello.com/c/a b/\"q\"?s=a b'c#f g",
       "https://trello.com/c/a%20b/%22q%22?s=a%20b%27c#f%20g"},
      {"https://trello.com/a/../b/./c", "https://trello.com/b/c"},
      {"https://trello.com\\c\\x", "https://trello.com/c/x"},
      {"https:trello.com/c/x", "https://trello.com/c/x"},
      {"https://trello.com/caf\xc3\xa9", "https://trello.com/caf%C3%A9"},
      {"https://tr\xc3\xa9llo.com/", nullptr},
      {"https://trello.com:99999/", nullptr},
      {"https://trello.com:44x/", nullptr},
      {"https:///", nullptr},
      {"trello.com/c/x", nullptr},
      {"", nullptr},
      {"https://[::1]/", nullptr},
      {"https://trello%2Ecom/c", "https://trello.com/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = https_link_on_hosts(c.text, hosts);
    // The streamed *got is evaluated only if the expectation fails, that is when got holds a link,
    // so an empty optional isn't dereferenced here.
    if (c.expected == nullptr)
      EXPECT_FALSE(got) << *got;
    else
      EXPECT_EQ(got.value_or("(none)"), c.expected);
  }
}

TEST(WildcardMatch, Cases) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // Case is ignored on both sides, "*" also matches nothing at all, and "?" needs exactly one
  // character. A star in the text is an ordinary character: "a*" doesn't match "*".
  const Case cases[] = {
      {"*.PDF", "report.pdf", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*", "", true},
      {"", "x", false},
      {"", "", true},
      {"ab*", "AB", true},
      {"*b*", "abc", true},
      {"a*c", "abd", false},
      {"*.*", "nodot", false},
      {"?", "\xc3\xa9", true},                           // one character, two bytes
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},  // Unicode case
      {"a*", "*", false},
      {"*", "*", true},
      {"a**b", "ab", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.matches) << c.pattern << " / " << c.text;
}

TEST(MatchesAnyPattern, Cases) {
  EXPECT_TRUE(matches_any_pattern("*.pdf, *.docx", "a.DOCX"));
  EXPECT_TRUE(matches_any_pattern("", "anything"));
  // A list of nothing but separators and blanks means no filter, the same as an empty text.
  EXPECT_TRUE(matches_any_pattern(" ,; ;, ", "anything"));
  EXPECT_FALSE(matches_any_pattern("*.pdf", "a.txt"));
  // The empty piece after the semicolon is dropped. If it counted as an empty filter, "a.txt"
  // would match.
  EXPECT_FALSE(matches_any_pattern("*.pdf;", "a.txt"));
  EXPECT_TRUE(matches_any_pattern("*.txt;;*.pdf", "a.pdf"));
  // No-break spaces around a pattern are trimmed as well, leaving "invoice*".
  EXPECT_TRUE(matches_any_pattern("\xc2\xa0invoice*\xc2\xa0", "Invoice 12"));
}

TEST(ReadEveryMinutes, OnlyTheListedTexts) {
  // Results are milliseconds: "15" gives 15 * 60,000 = 900,000. The text must be one of the listed
  // choices exactly, so "05", " 5", the number 5 and the unlisted "3" are all refused, as are
  // settings that aren't an object.
  const std::pair<Json, std::optional<std::uint64_t>> cases[] = {
      {Json{{"every", "1"}}, 60'000},     {Json{{"every", "60"}}, 3'600'000},
      {Json{{"every", "15"}}, 900'000},   {Json{{"every", "3"}}, std::nullopt},
      {Json{{"every", " 5"}}, std::nullopt}, {Json{{"every", "05"}}, std::nullopt},
      {Json{{"every", 5}}, std::nullopt}, {Json::object(), std::nullopt},
      {Json::array({"5"}), std::nullopt}, {Json(nullptr), std::nullopt},
  };
  for (const auto& [settings, want] : cases) EXPECT_EQ(read_every_minutes(settings), want) << settings.dump();
}

TEST(ReadEveryMinutes, ATestPeriodReplacesOnlyItsFamilysPeriods) {
  EXPECT_FALSE(set_check_period_for_tests("no such family", 1000));
  ASSERT_TRUE(set_check_period_for_tests("trello", 1500));
  EXPECT_EQ(read_every_minutes_of("trello", Json{{"every", "5"}}), 1500u);
  // The override changes the period of a valid choice but doesn't make an unlisted one valid.
  EXPECT_EQ(read_every_minutes_of("trello", Json{{"every", "7"}}), std::nullopt);
  EXPECT_EQ(read_every_minutes_of("asana", Json{{"every", "5"}}), 300'000u);
  set_check_period_for_tests("trello", 0);
  EXPECT_EQ(read_every_minutes_of("trello", Json{{"every", "5"}}), 300'000u);
}

}  // namespace
}  // namespace talvick::pipelines::registry

namespace talvick::pipelines::registry {
namespace {

TEST(SeenIds, ReadsWhatItWritesAndDropsWhatItCannotUse) {
  struct Case {
    std::optional<std::string> text;
    std::optional<SeenMemory> want;
  };
  // The memory is unusable, giving nullopt, when the text is missing, isn't a Json object or has
  // no text "link". Past that, bad parts fall back one by one: an "at" that is fractional or too
  // big for a signed 64-bit number becomes 0, a "seen" that isn't an array becomes empty, and
  // entries that aren't text are skipped.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"(["link"])", std::nullopt},
      {R"({"link":7,"at":1,"seen":[]})", std::nullopt},
      {R"({"link":"db"})", SeenMemory{"db", 0, {}}},
      {R"({"link":"db","at":1.5,"seen":["a",3,null,"b"]})", SeenMemory{"db", 0, {"a", "b"}}},
      {R"({"link":"db","at":-20,"seen":"a"})", SeenMemory{"db", -20, {}}},
      {R"({"link":"db","at":18446744073709551615})", SeenMemory{"db", 0, {}}},
      {R"({"at":1767225600000,"link":"db","seen":["x"]})", SeenMemory{"db", 1767225600000, {"x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(seen_ids_from_memory(c.text), c.want) << c.text.value_or("(none)");

  const SeenMemory m{"https://x/db?a=\"b\"", 42, {"p1", "p2"}};
  // The exact text matters: members come in alphabetical order, and the quotes inside the link are
  // escaped so that it reads back unchanged.
  EXPECT_EQ(seen_ids_to_memory(m), R"({"at":42,"link":"https://x/db?a=\"b\"","seen":["p1","p2"]})");
  EXPECT_EQ(seen_ids_from_memory(seen_ids_to_memory(m)), m);
}

TEST(SeenIds, KeepsTheNewestTwoHundred) {
  std::vector<std::string> seen;
  EXPECT_FALSE(add_seen_id(seen, ""));
  // Ids 0 to 204 are 205 entries for 200 places, so the five oldest, id0 to id4, fall out and id5
  // is first.
  for (int i = 0; i < 205; ++i) EXPECT_TRUE(add_seen_id(seen, "id" + std::to_string(i)));
  EXPECT_FALSE(add_seen_id(seen, "id204"));
  ASSERT_EQ(seen.size(), 200u);
  EXPECT_EQ(seen.front(), "id5");
  EXPECT_EQ(seen.back(), "id204");
  // An id that fell out is new again.
  EXPECT_TRUE(add_seen_id(seen, "id0"));
  EXPECT_EQ(seen.front(), "id6");
}

}  // namespace
}  // namespace talvick::pipelines::registry

namespace talvick::pipelines::registry {
namespace {

TEST(IdPathSegment, EncodesAndRefusesDotParts) {
  // An id must stay one path segment, so "/" becomes %2F. One or two dots are refused even when
  // written as %2e in either case, because URL parsers treat those as dot segments and would
  // resolve them away. Three dots have no such meaning and pass, with any "%" encoded as %25.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"AAMkAGI2=", "AAMkAGI2%3D"},
      {"a/b", "a%2Fb"},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"%2e%2E", std::nullopt},
      {".%2e", std::nullopt},
      {"%2E", std::nullopt},
      {"", std::nullopt},
      {"...", "..."},
      {"%2e%2e%2e", "%252e%252e%252e"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(id_path_segment(id), want) << id;
}

TEST(ChatSendHelpers, ItemsMembersAndChannelSettingsReadLeniently) {
  struct Item {
    Json item;
    Json base;
  };
  // An object passes through unchanged, null becomes an empty object, and any other value is
  // wrapped under "input".
  for (const auto& [item, base] : std::vector<Item>{{Json{{"a", 1}}, Json{{"a", 1}}},
                                                   {Json(), Json::object()},
                                                   {Json("text"), Json{{"input", "text"}}},
                                                   {Json::array({1}), Json{{"input", Json::array({1})}}}})
    EXPECT_EQ(item_as_object(item), base) << item;
  EXPECT_EQ(json_member(Json{{"id", "7"}}, "id"), "7");
  // A missing key and a value that isn't an object both read as null, so callers need no check of
  // their own.
  for (const Json& none : {Json{{"id", "7"}}, Json("id"), Json(), Json::array({"id"})})
    EXPECT_TRUE(json_member(none, "other").is_null()) << none;
  struct Setting {
    Json settings;
    bool problem;
  };
  // A channel made of blanks, including a no-break space, or of a wrong type draws the same single
  // problem as a missing one.
  for (const auto& [settings, problem] : std::vector<Setting>{{Json{{"channel", "#general"}}, false},
                                                             {Json{{"channel", " \u00a0\t"}}, true},
                                                             {Json{{"channel", 5}}, true},
                                                             {Json::object(), true},
                                                             {Json("channel"), true}})
    EXPECT_EQ(check_channel_setting(settings),
              problem ? std::vector<std::string>{"Choose a channel"} : std::vector<std::string>{})
        << settings;
}

}  // namespace
}  // namespace talvick::pipelines::registry
