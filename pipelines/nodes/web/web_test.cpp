// The web family's functions that need no peer: pacing, the request builder's tables, the answer
// item, the settings checks, the approval edits and the field finder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "pipelines/engine/host.h"
#include "pipelines/nodes/web/fields.h"
#include "pipelines/nodes/web/http_request.h"
#include "pipelines/nodes/web/pacing.h"
#include "pipelines/nodes/web/triggers.h"
#include "pipelines/nodes/web/web.h"
#include "pipelines/registry/catalog_json.h"
#include "pipelines/registry/passes.h"
#include "pipelines/registry/registry.h"
#include "pipelines/registry/validate.h"

namespace talvick::pipelines::nodes::web {
namespace {

using engine::Pairs;
using engine::WebAnswer;
using engine::WebRequest;

// Times here are whole milliseconds. The expectations multiply before they divide, so kHour * 9 /
// 10 is exactly 3,240,000, while 9 / 10 by itself would be 0 in integer arithmetic.
constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kDay = 86'400'000;

TEST(WebPacing, AddressSettingAndCacheHints) {
  // Blanks only, and in the next check a number instead of a text, count as no address at all, so
  // both give the "required" message rather than "isn't a web address".
  EXPECT_EQ(check_web_address_setting(Json{{"url", "   "}}, "Page address"),
            std::vector<std::string>{"Page address is required"});
  EXPECT_EQ(check_web_address_setting(Json{{"url", 5}}, "Page address"),
            std::vector<std::string>{"Page address is required"});
  // A password with an empty user name in front of the host makes the address unreadable.
  EXPECT_EQ(check_web_address_setting(Json{{"url", "https://:pw@example.com/feed"}}, "Feed address"),
            std::vector<std::string>{"Feed address isn't a web address"});
  // Surrounding blanks, capitals in the host and a missing scheme are accepted, so a person can
  // type an address the way it is usually written.
  EXPECT_TRUE(check_web_address_setting(Json{{"url", " Example.COM/x "}}, "Feed address").empty());

  // Each value becomes a Cache-Control header of its own, so passing two values stands for a
  // repeated header, not for one header with two directives.
  const auto hint = [](std::vector<std::string> values) {
    Pairs headers;
    for (auto& v : values) headers.emplace_back("Cache-Control", v);
    return cache_max_age_ms(headers);
  };
  // The header counts seconds and the hint milliseconds: 600 becomes 600,000.
  EXPECT_EQ(hint({"public, max-age=600"}), 600'000u);
  // The directive is matched strictly. Blanks around the equals sign, or capitals as in the next
  // line, give 0, which means no hint.
  EXPECT_EQ(hint({"max-age = 600"}), 0u);
  EXPECT_EQ(hint({"MAX-AGE=600"}), 0u);
  // s-maxage ends in the letters "maxage" and comes first, but only max-age may count, so the
  // result is 120 seconds and not 60.
  EXPECT_EQ(hint({"s-maxage=60, max-age=120"}), 120'000u);
  EXPECT_EQ(hint({"no-store", "max-age=600"}), 0u);  // only the first header is read
  // This is the largest 64-bit number of seconds. Multiplying it by 1000 must stop at the maximum,
  // since wrapping round would turn a huge wait into an arbitrary one.
  EXPECT_EQ(hint({"max-age=18446744073709551615"}), std::numeric_limits<std::uint64_t>::max());

  // Header names match whatever their case, and the first one wins: the later "etag" with the
  // value x must not replace "a1".
  const Validators v = validators_from_headers({{"ETag", "\"a1\""}, {"last-modified", "Tue, 01 Oct 2024 10:00:00 GMT"}, {"etag", "x"}});
  EXPECT_EQ(v.etag, "\"a1\"");
  EXPECT_EQ(v.last_modified, "Tue, 01 Oct 2024 10:00:00 GMT");
}

TEST(WebPacing, IntervalsGateBackOffAndWaits) {
  // Gives the interval in minutes. The fallback is in minutes too, and is used when the setting
  // can't be read as a number.
  const auto every = [](Json value, std::uint64_t fallback) {
    return web_check_interval_ms(Json{{"every", value}}, fallback) / 60'000;
  };
  // A readable value below the minimum is raised to 15 minutes and does not fall back to the
  // default of 60.
  EXPECT_EQ(every("5", 60), 15u);
  EXPECT_EQ(every("+30", 60), 30u);
  EXPECT_EQ(every("often", 60), 60u);
  // A sign with no digits after it is not a number, so the default applies.
  EXPECT_EQ(every("-", 30), 30u);
  EXPECT_EQ(every(120, 30), 30u);  // not a text
  EXPECT_EQ(every("99999999999999999", 30), 1440u);  // capped at one day
  EXPECT_EQ(every("99999999999999999999999", 30), 30u);  // beyond 64 bits: the default
  // Without an address there is nothing to check, so the trigger gets no schedule. With one it is
  // ticked each minute, whatever "every" says; the pacing then decides which ticks fetch.
  EXPECT_EQ(web_trigger_schedule(Json{{"url", " "}}), std::nullopt);
  EXPECT_EQ(web_trigger_schedule(Json{{"url", "x"}}), 60'000u);

  // The spread: 0.9 to 1.1 times the wait.
  EXPECT_EQ(spread_next_check(1000, kHour, 0), 1000 + kHour * 9 / 10);
  // The last argument is 16 random bits. For an hour, 0 gives 54 minutes and 65535 gives 66, so
  // both ends of the range are hit exactly.
  EXPECT_EQ(spread_next_check(1000, kHour, 65535), 1000 + kHour * 11 / 10);

  // Back-off with a 60-minute interval: 2 h, 4 h, 8 h, … one day, never more.
  WebPollState s;
  // The last two fields are the retryable flag and the wait the site asked for, here none, so only
  // the back-off decides the next check.
  const registry::StepError failed{core::ErrorKind::Other, "The site answered 500.", false, std::nullopt};
  const std::uint64_t expected_hours[] = {2, 4, 8, 16, 24, 24, 24};
  for (std::uint64_t h : expected_hours) {
    // The state carries the failure count from round to round, so the order matters. The fifth
    // failure would double 16 hours to 32 and is held at 24. The random bits are 0, so the first
    // check comes at 0.9 of 2 hours, which is 1 hour 48 minutes.
    after_failed_check(s, kHour, 0, failed, 0);
    EXPECT_EQ(s.next_check_at, h * kHour * 9 / 10) << s.failures;
  }
  // Failures saturate.
  s.failures = std::numeric_limits<std::uint32_t>::max();
  // One more failure must not wrap the count to 0, which would restart the back-off at its
  // shortest step. The interval is already a day, so doubling is capped at one day again, and the
  // spread comes after the cap: 21.6 hours.
  after_failed_check(s, kDay, 0, failed, 0);
  EXPECT_EQ(s.failures, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(s.next_check_at, kDay * 9 / 10);

  // Between checks the gate repeats the failure; a site's wait holds the trigger at most a day.
  auto gated = poll_gate(s, 1000);
  // The gate has three answers: nothing when the check may go on, an error to repeat, or a list of
  // items. The outer test asks whether it answered, the inner one which of the two it was.
  ASSERT_TRUE(gated && !*gated);
  EXPECT_EQ(gated->error().message, "The site answered 500.");
  WebPollState w;
  registry::StepError slow = failed;
  slow.message = "The site asked Talvick to slow down (429); waiting as asked.";
  // The site asks for two days, but the wait is cut to one, so a site can't silence a trigger for
  // longer than that.
  slow.wait_ms = 2 * kDay;
  after_failed_check(w, kHour, 0, slow, 65535);
  EXPECT_TRUE(w.waiting);
  EXPECT_EQ(w.wait_until, kDay);
  // The next check is the later of the site's wait and the back-off. Even with the widest spread
  // the back-off is only 2.2 hours, so the 24 hours win and the spread can't move the check to
  // before the wait ends.
  EXPECT_EQ(w.next_check_at, std::max(kDay, 2 * kHour * 11 / 10));
  // One millisecond before the end still repeats the site's message; at exactly kDay the gate
  // opens.
  gated = poll_gate(w, kDay - 1);
  ASSERT_TRUE(gated && !*gated);
  EXPECT_EQ(gated->error().message, slow.message);
  EXPECT_FALSE(poll_gate(w, kDay));  // the check goes on

  // Good answers: the hint stretches the wait up to a day, never below the interval.
  WebPollState g;
  // The ten-hour hint is longer than the 30-minute interval and replaces it: 0.9 of it is 9 hours.
  // In the next call a one-minute hint is shorter, so the interval stays and the check comes after
  // 27 minutes.
  after_good_answer(g, 30 * 60'000, 10 * kHour, 0, 0);
  EXPECT_EQ(g.next_check_at, 10 * kHour * 9 / 10);
  after_good_answer(g, 30 * 60'000, 60'000, 0, 0);
  EXPECT_EQ(g.next_check_at, 30 * 60'000 * 9 / 10);
  after_good_answer(g, 30 * 60'000, 50 * kHour, 0, 0);
  EXPECT_EQ(g.next_check_at, kDay * 9 / 10);
  auto quiet = poll_gate(g, 1);
  // Between checks after a good answer the gate gives an empty list, not an error, so a quiet
  // trigger doesn't look like a failed one.
  ASSERT_TRUE(quiet && *quiet);
  EXPECT_TRUE((*quiet)->empty());
}

TEST(WebPacing, CheckIntervalChoiceLabels) {
  // The labels are worked out from the minutes: 180 is a whole number of hours and 1440 a whole
  // day. A value that isn't a number keeps its own text before "minutes" rather than failing.
  const Json p = check_interval_choice({"15", "60", "180", "1440", "x"});
  EXPECT_EQ(p["enumLabels"], Json::parse(R"(["15 minutes","1 hour","3 hours","1 day","x minutes"])"));
  EXPECT_EQ(p["title"], "Check every");
}

TEST(WebTriggers, CursorsReadLenientlyAndWriteInOrder) {
  // The texts are compared as strings, so the key order is part of the stored form. For a feed
  // "started" comes before "seen", which is not alphabetical.
  EXPECT_EQ(page_cursor_text({"ab", "t", {"e", "m"}}),
            R"({"hash":"ab","text":"t","validators":{"etag":"e","lastModified":"m"}})");
  EXPECT_EQ(feed_cursor_text({true, {"a", "b"}, {}}),
            R"({"started":true,"seen":["a","b"],"validators":{"etag":"","lastModified":""}})");
  // A cursor may also be stored as a list, read by position: hash, text, validators. Parts that
  // are absent, such as lastModified here, are left empty.
  auto page = read_page_cursor(std::string(R"(["h","old",{"etag":"x"}])"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->text, "old");
  EXPECT_EQ(page->validators.etag, "x");
  page = read_page_cursor(std::string(R"({"text":"only"})"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->hash, "");
  // Text that can't be read counts as no cursor, the same as nothing stored. A feed cursor has no
  // such empty answer: it comes back as not started.
  EXPECT_FALSE(read_page_cursor(std::string("not json")));
  EXPECT_FALSE(read_page_cursor(std::nullopt));
  EXPECT_FALSE(read_feed_cursor(std::string("5")).started);
  // The 3 among the seen ids is dropped and the rest kept, so one bad entry doesn't lose the whole
  // list.
  auto feed = read_feed_cursor(std::string(R"([true,["x",3,"y"]])"));
  EXPECT_TRUE(feed.started);
  EXPECT_EQ(feed.seen, (std::vector<std::string>{"x", "y"}));

  const Json one{{"url", "https://a.example/"}, {"selector", "#p"}};
  const Json other{{"url", "https://a.example/"}, {"selector", ".q"}};
  // The selector is part of the page key. Choosing another part of the same page therefore starts
  // a fresh cursor instead of comparing it with the old part's text.
  EXPECT_NE(page_cursor_key("wf/n", one), page_cursor_key("wf/n", other));
  EXPECT_TRUE(page_cursor_key("wf/n", one).starts_with("page/wf/n/"));
  EXPECT_TRUE(feed_cursor_key("wf/n", one).starts_with("feed/wf/n/"));
  EXPECT_EQ(feed_cursor_key("wf/n", one).size(), std::string("feed/wf/n/").size() + 16);
}

TEST(WebTriggers, SkipHoursAndDays) {
  // 2026-12-19 is a Saturday; 03:20 UTC.
  const std::uint64_t saturday_0320 = 1'797'650'400'000;
  // The moment is 20,806 whole days after 1 January 1970 plus 12,000 seconds, which is 3 hours 20
  // minutes, so it lies within hour 3. The remainder of 20,806 by 7 is 2, and two days after a
  // Thursday is Saturday.
  EXPECT_TRUE(in_skipped_time(saturday_0320, {3}, {}));
  EXPECT_FALSE(in_skipped_time(saturday_0320, {4}, {}));
  // An hour or a day alone is enough to skip, and day names match in any case.
  EXPECT_TRUE(in_skipped_time(saturday_0320, {}, {"Saturday"}));
  EXPECT_TRUE(in_skipped_time(saturday_0320, {}, {"SATURDAY"}));
  EXPECT_FALSE(in_skipped_time(saturday_0320, {}, {"sunday"}));
  EXPECT_TRUE(in_skipped_time(0, {}, {"thursday"}));  // 1 January 1970
}

TEST(WebTriggers, SettingsChecks) {
  EXPECT_EQ(page_settings_check(Json{{"url", "https://a.example"}, {"selector", "##"}}),
            std::vector<std::string>{"\"##\" isn't a CSS selector Talvick can read."});
  // A blank selector is allowed; only one that is filled in but unreadable is a problem.
  EXPECT_TRUE(page_settings_check(Json{{"url", "https://a.example"}, {"selector", "  "}}).empty());
  EXPECT_EQ(feed_settings_check(Json::object()), std::vector<std::string>{"Feed address is required"});
}

// ---------------------------------------------------------------------------------------------
// The HTTP request step

Json http(Json more) {
  // Starts from a GET that builds without trouble and lets the given settings replace or extend
  // it, so each case names only what it is about. A case without a method has to write its
  // settings out in full.
  Json s{{"method", "GET"}, {"url", "https://api.example.com/items"}};
  for (auto& [k, v] : more.items()) s[k] = v;
  return s;
}

TEST(HttpRequest, BuildsRequestsAsTheTableSays) {
  // The last field holds either the address expected or the error message, because a build gives
  // one or the other.
  struct Case {
    const char* what;
    Json settings;
    Json item;
    std::string url_or_error;
  };
  // A value filled into part of an address is percent-encoded: "a b&c" becomes a%20b%26c and can't
  // add a parameter. Only when the whole setting is one placeholder, as with link, is the value
  // taken as an address as it stands. That is why base followed by a path is refused.
  const Json item{{"term", "a b&c"}, {"link", "https://other.example/p?x=1"}, {"base", "https://b.example"},
                  {"n", 3}, {"host", "evil.example"}};
  const std::vector<Case> cases = {
      {"lower-case method", http({{"method", "post"}}), item, "https://api.example.com/items"},
      {"leading space", http({{"method", " get"}}), item, " GET isn't a method Talvick sends."},
      {"missing method", Json{{"url", "https://x.example"}}, item, " isn't a method Talvick sends."},
      {"escaped value", http({{"url", "https://api.example.com/s?q={{term}}"}}), item,
       "https://api.example.com/s?q=a%20b%26c"},
      {"whole placeholder", http({{"url", " {{link}} "}}), item, "https://other.example/p?x=1"},
      {"unresolved", http({{"url", "https://api.example.com/{{missing}}x"}}), item, "https://api.example.com/x"},
      {"two placeholders are not one address", http({{"url", "{{base}}/{{n}}"}}), item,
       "\"https%3A%2F%2Fb.example/3\" isn't a web address."},
      {"number value", http({{"url", "https://api.example.com/{{n}}"}}), item, "https://api.example.com/3"},
      {"base escaped", http({{"url", "{{base}}/items"}}), item,
       "\"https%3A%2F%2Fb.example/items\" isn't a web address."},
      {"credentials in address", http({{"url", "https://me:pw@api.example.com/"}}), item,
       "Leave names and passwords out of the address; use a web credential."},
      {"ftp", http({{"url", "ftp://files.example/x"}}), item, "\"ftp://files.example/x\" isn't a web address."},
      {"query lines", http({{"url", "https://api.example.com/s?a=1"}, {"query", "q = hello world\n# note\nnope\n =x\nk={{term}}"}}),
       item, "https://api.example.com/s?a=1&q=hello+world&k=a+b%26c"},
      {"query line break stays in its pair", http({{"query", "q={{v}}"}}), Json{{"v", "x\nadmin=1"}},
       "https://api.example.com/items?q=x%0Aadmin%3D1"},
  };
  for (const auto& c : cases) {
    auto built = build_http_request(c.settings, c.item);
    const std::string got = built ? built->url : built.error().message;
    EXPECT_EQ(got, c.url_or_error) << c.what;
    if (!built) {
      // The result depends only on settings and item, so trying again would fail the same way; the
      // error must not invite a retry or set a wait.
      EXPECT_FALSE(built.error().retryable) << c.what;
      EXPECT_FALSE(built.error().wait_ms) << c.what;
    }
  }
  auto built = build_http_request(http({{"method", "post"}}), item);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->method, "POST");
  // 10 times 1024 times 1024 bytes, and 30 seconds below: the limits a request gets when the
  // settings don't mention any.
  EXPECT_EQ(built->max_bytes, 10'485'760u);
  EXPECT_EQ(built->time_limit_ms, 30'000u);
  EXPECT_FALSE(built->respect_robots);
  EXPECT_TRUE(built->follow_redirects);
  EXPECT_FALSE(built->host_from_data);
  EXPECT_FALSE(built->credential_id);
}

TEST(HttpRequest, MarksAHostThatComesFromData) {
  // What counts is where the placeholder stands. Anywhere before the end of the host it can change
  // which server is reached, so the request is marked; after the first slash or question mark of
  // the path or query it can't.
  const Json item{{"link", "http://127.0.0.1/x"}, {"host", "h.example"}, {"p", "a"}};
  const std::pair<const char*, bool> cases[] = {
      {"{{link}}", true},
      {"https://{{host}}/x", true},
      {"https://api.{{host}}/x", true},
      {"{{p}}https://a.example/", true},
      {"https://a.example/{{p}}", false},
      {"https://a.example?q={{p}}", false},
      {"https://a.example/x", false},
  };
  for (auto [url, marked] : cases) {
    auto built = build_http_request(http({{"url", url}}), item);
    // An address refused outright is never sent, so a missing mark does no harm there. That is
    // accepted only for cases expected to be marked; a plain address that fails to build fails the
    // test.
    if (!built) {
      EXPECT_TRUE(marked) << url << ": " << built.error().message;
      continue;
    }
    EXPECT_EQ(built->host_from_data, marked) << url;
  }
}

TEST(HttpRequest, HeadersBodiesAndCredential) {
  const Json item{{"count", 3}, {"title", "say \"hi\""}, {"evil", "x\r\nX-Other: 1"}, {"list", Json::array({1, 2})}};
  auto built = build_http_request(
      http({{"method", "POST"},
            {"headers", "Authorization: Bearer t0ken\nHost: nope\ncontent-length: 5\nX-Title: {{title}}\nbad line"},
            {"bodyKind", "json"},
            {"body", R"({"n": {{count}}, "t": "{{title}}", "l": {{list}}, "z": {{none}} 0})"},
            {"credential", " cred-1 "}}),
      item);
  ASSERT_TRUE(built) << built.error().message;
  // Host, Content-Length and the line without a colon are left out. The title goes into its header
  // unescaped, quotes included.
  EXPECT_EQ(built->headers, (Pairs{{"Authorization", "Bearer t0ken"}, {"X-Title", "say \"hi\""}}));
  ASSERT_TRUE(built->body);
  EXPECT_EQ(built->body->content_type, "application/json");
  // The filled text is parsed and written again, which sorts the keys and drops the blanks. Inside
  // quotes the title is escaped, while the list goes in as JSON. The unknown {{none}} leaves
  // nothing, so z is 0; a null there would have made the body invalid.
  EXPECT_EQ(built->body->bytes, R"({"l":[1,2],"n":3,"t":"say \"hi\"","z":0})");
  EXPECT_EQ(built->credential_id, "cred-1");

  // The template step alone keeps the author's spacing and key order. A field that exists but is
  // null becomes null, unlike a field that isn't in the item.
  EXPECT_EQ(fill_json_template(R"({"n": {{count}}, "t": "{{title}}", "z": {{nothing}}})", Json{{"count", 3}, {"title", "a\"b"}, {"nothing", nullptr}}),
            R"({"n": 3, "t": "a\"b", "z": null})");

  const auto error_of = [&](Json settings) {
    auto r = build_http_request(http(std::move(settings)), item);
    return r ? std::string("built") : r.error().message;
  };
  // The line break arrives through the item's value, so this can only be checked after filling.
  // Sending it would let the value start a header of its own.
  EXPECT_EQ(error_of({{"headers", "X-Evil: {{evil}}"}}), "The X-Evil header has a line break in it.");
  EXPECT_EQ(error_of({{"headers", "X Bad: 1"}}), "The X Bad header has a line break in it.");
  // A GET still checks its JSON body, though it sends none.
  EXPECT_EQ(error_of({{"bodyKind", "json"}, {"body", "{"}}).rfind("The body isn't valid JSON after filling in values (", 0), 0u);
  auto get = build_http_request(http({{"bodyKind", "json"}, {"body", "{\"a\":1}"}}), item);
  ASSERT_TRUE(get);
  EXPECT_FALSE(get->body);

  // A blank JSON body is sent as an empty object, because an empty text would not be valid JSON.
  auto empty_json = build_http_request(http({{"method", "PUT"}, {"bodyKind", "json"}, {"body", "  "}}), item);
  ASSERT_TRUE(empty_json && empty_json->body);
  EXPECT_EQ(empty_json->body->bytes, "{}");
  // Blanks around the first equals sign are trimmed, those within the value become plus signs, and
  // "!" is percent-encoded.
  auto form = build_http_request(http({{"method", "PATCH"}, {"bodyKind", "form"}, {"body", "a = b c\nclient_secret=s3cr3t!"}}), item);
  ASSERT_TRUE(form && form->body);
  EXPECT_EQ(form->body->bytes, "a=b+c&client_secret=s3cr3t%21");
  EXPECT_EQ(form->body->content_type, "application/x-www-form-urlencoded");
  auto text = build_http_request(http({{"method", "DELETE"}, {"bodyKind", "text"}, {"body", "n={{count}}"}}), item);
  ASSERT_TRUE(text && text->body);
  EXPECT_EQ(text->body->bytes, "n=3");
  EXPECT_EQ(text->body->content_type, "text/plain; charset=utf-8");
}

TEST(HttpRequest, SecretHeadersAndPairs) {
  for (const char* name : {"Authorization", "proxy-authorization", "Cookie", "X-Api-Key", "X-Auth-Token", "client_secret"})
    EXPECT_TRUE(is_secret_header(name)) << name;
  // Set-Cookie contains "Cookie" and still isn't secret, so a plain search for that word within
  // the name would be too broad.
  for (const char* name : {"Set-Cookie", "Accept", "X-Title"}) EXPECT_FALSE(is_secret_header(name)) << name;

  // Puts one secret in each place that can carry one: a header, the query and the form body.
  // Harmless neighbours beside them must stay readable on the card.
  auto built = build_http_request(
      http({{"method", "POST"},
            {"url", "https://api.example.com/x?api_key=K%20ey1&page=2"},
            {"headers", "Authorization: Bearer abcd\nAccept: */*"},
            {"bodyKind", "form"},
            {"body", "token=t o k\nname=Sam"}}),
      Json::object());
  ASSERT_TRUE(built);
  const Json card = http_approval_data(*built);
  EXPECT_EQ(card, Json::parse(R"({"method":"POST","url":"https://api.example.com/x?api_key=•••&page=2",
      "headers":["Authorization: •••","Accept: */*"],"body":"token=•••&name=Sam","credential":false})"));
  // A secret is listed both as sent and decoded, so K%20ey1 and "K ey1" are two entries. Text
  // holding just one of the spellings can then still be matched.
  const auto secrets = secret_request_texts(*built);
  for (const char* s : {"Bearer abcd", "K%20ey1", "K ey1", "t+o+k", "t o k"})
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), s), secrets.end()) << s;
}

TEST(HttpRequest, ApprovedEditsAreCheckedAgain) {
  auto built = build_http_request(
      http({{"method", "POST"},
            {"url", "https://api.example.com/x?api_key=K1"},
            {"headers", "Authorization: Bearer abcd\nX-Note: a"},
            {"bodyKind", "json"},
            {"body", R"({"title": "old"})"},
            {"credential", "c1"}}),
      Json::object());
  ASSERT_TRUE(built);
  const Json card = http_approval_data(*built);

  // Unchanged: exactly the built request.
  auto same = approved_http_request(*built, card);
  // The card shows dots in place of the key and the token, so handing it back unchanged must bring
  // the real values back, or the request would go out with the dots.
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *built);

  Json edited = card;
  // The escaped bytes are the three dots in percent-encoded UTF-8. A card address that was encoded
  // on its way back must still be recognised as "keep the old value", here K1.
  edited["url"] = "https://api.example.com/y?api_key=%E2%80%A2%E2%80%A2%E2%80%A2&more=1";
  // The dots keep the old token, the note changes, and Host is left out just as when building.
  edited["headers"] = Json::array({"Authorization: •••", "X-Note: b", "Host: x"});
  edited["body"] = R"({"title": "new", "n": 1})";
  // Turning the credential off on the card removes it from the request.
  edited["credential"] = false;
  auto changed = approved_http_request(*built, edited);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->url, "https://api.example.com/y?api_key=K1&more=1");
  EXPECT_EQ(changed->headers, (Pairs{{"Authorization", "Bearer abcd"}, {"X-Note", "b"}}));
  EXPECT_EQ(changed->body->bytes, R"({"n":1,"title":"new"})");
  EXPECT_FALSE(changed->credential_id);

  struct Bad {
    const char* what;
    const char* key;
    Json value;
    std::string problem;
  };
  // Each case changes one field of a good card. The X-Api-Key case asks to keep a value, but the
  // built request has no such header, so there is nothing to put in place of the dots.
  const std::vector<Bad> bad = {
      {"method", "method", "FETCH", "FETCH isn't a method Talvick sends"},
      {"address", "url", "ftp://x.example/", "\"ftp://x.example/\" isn't a web address"},
      {"names in the address", "url", "https://a:b@x.example/", "Leave names and passwords out of the address; use a web credential"},
      {"header break", "headers", Json::array({"X-A: 1\n2"}), "The X-A header has a line break in it"},
      {"header line", "headers", Json::array({"nothing"}), "\u201cnothing\u201d isn't a header line"},
      {"new secret left shown", "headers", Json::array({"X-Api-Key: •••"}), "the X-Api-Key header has no value to keep"},
      {"json", "body", "{", "the body isn't valid JSON ("},
  };
  for (const auto& b : bad) {
    Json e = card;
    e[b.key] = b.value;
    auto r = approved_http_request(*built, e);
    ASSERT_FALSE(r) << b.what;
    // Exactly one problem also shows that the untouched fields raise none, and that leaving the
    // Authorization line out of the edited headers isn't an error.
    ASSERT_EQ(r.error().size(), 1u) << b.what;
    // Only the beginning is compared, because the JSON message goes on with details of the parse
    // error.
    EXPECT_EQ(r.error()[0].substr(0, b.problem.size()), b.problem) << b.what;
  }

  // A body longer than the card shows can't be changed there, only kept.
  auto long_body = build_http_request(
      http({{"method", "POST"}, {"bodyKind", "text"}, {"body", std::string(5000, 'x')}}), Json::object());
  ASSERT_TRUE(long_body);
  Json long_card = http_approval_data(*long_body);
  EXPECT_EQ(long_card["body"].get<std::string>().size(), 4000u + 3);  // and "…"
  // The text that comes back is the shortened one, yet it counts as unchanged: the full 5,000
  // bytes go out, not the 4,003 of the card.
  auto kept = approved_http_request(*long_body, long_card);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->body->bytes.size(), 5000u);
  long_card["body"] = "short";
  auto refused = approved_http_request(*long_body, long_card);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()[0], "the body is longer than the card's 4,000 characters, so it can't be changed there");
}

TEST(HttpRequest, AnswerItems) {
  // With an empty type the answer carries no headers at all, so those cases test how a body is
  // read when nothing describes it.
  const auto item = [](std::string type, std::string body, bool cut = false) {
    WebAnswer a;
    a.final_url = "https://api.example.com/x";
    a.status = 200;
    if (!type.empty()) a.headers = {{"content-type", type}, {"etag", "\"e\""}, {"x-other", "1"}};
    a.body = std::move(body);
    a.truncated = cut;
    return http_answer_item(a);
  };
  // The type is recognised in any case and with a charset after it.
  EXPECT_EQ(item("Application/JSON; charset=utf-8", R"({"a":[1]})")["body"], Json::parse(R"({"a":[1]})"));
  // A body that claims to be JSON but can't be parsed is kept as text, so the reader still sees
  // what the site sent.
  EXPECT_EQ(item("application/json", "{oops")["body"], "{oops");
  EXPECT_EQ(item("image/png", std::string(2048, '\0'))["body"], "(2048 bytes of image/png)");
  EXPECT_EQ(item("", "")["body"], "");
  // With no type given, a body that parses as JSON is treated as JSON.
  EXPECT_EQ(item("", "[1,2]")["body"], Json::parse("[1,2]"));
  EXPECT_EQ(item("text/html", "<p>x</p>")["body"], "<p>x</p>");
  // A byte that isn't valid UTF-8 is replaced by U+FFFD, three bytes long, so the item can always
  // be written as JSON text.
  EXPECT_EQ(item("application/xml", "\xff")["body"], "\xEF\xBF\xBD");
  // The body is 70,006 bytes of unfinished JSON. It stays text and is cut to 65,536 bytes plus
  // three for the mark at the end.
  const Json cut = item("application/json", "{\"a\":\"" + std::string(70'000, 'y'), true);
  EXPECT_TRUE(cut["truncated"]);
  EXPECT_EQ(cut["body"].get<std::string>().size(), 65'536u + 3);
  const Json whole = item("application/json", "{}");
  // x-other is gone: the item carries a selection of the headers, not the full set.
  EXPECT_EQ(whole["headers"], Json::parse(R"({"content-type":"application/json","etag":"\"e\""})"));
  EXPECT_EQ(whole["ok"], true);
  EXPECT_EQ(whole["status"], 200);
  EXPECT_EQ(whole["url"], "https://api.example.com/x");
}

TEST(HttpRequest, SettingsCheck) {
  EXPECT_EQ(http_request_check(Json{{"url", " "}}), std::vector<std::string>{"Address is required"});
  // An address that begins with a placeholder can't be judged until it is filled, so the check
  // lets it through and the builder decides when the step runs.
  EXPECT_TRUE(http_request_check(Json{{"url", "{{base}}/x"}}).empty());
  EXPECT_EQ(http_request_check(Json{{"url", "mailto:a@b.example"}}),
            std::vector<std::string>{"Address must start with https:// (or http://)"});
  EXPECT_TRUE(http_request_check(Json{{"url", "https://a.example/{{id}}"}}).empty());
  EXPECT_EQ(http_request_check(Json{{"url", "https://a.example"}, {"bodyKind", "json"}, {"body", "{"}}),
            std::vector<std::string>{"Body text isn't valid JSON"});
  EXPECT_EQ(http_request_check(Json{{"url", "https://a.example"}, {"bodyKind", "json"}, {"body", "{\"n\": {{count}}}"}}),
            std::vector<std::string>{"Body text isn't valid JSON"});
  // The same broken text passes as plain text; the body is parsed only when its kind is JSON.
  EXPECT_TRUE(http_request_check(Json{{"url", "https://a.example"}, {"bodyKind", "text"}, {"body", "{"}}).empty());
}

// ---------------------------------------------------------------------------------------------
// Fields of an answer

std::vector<std::string> described(const Json& body) {
  // Writes path, kind and example with blanks between. A field without an example therefore ends
  // in a blank, which the expected texts below include.
  std::vector<std::string> out;
  for (const auto& f : answer_field_paths(body))
    out.push_back(f.path + " " + std::string(registry::field_kind_name(f.kind)) + " " + f.example);
  return out;
}

TEST(AnswerFields, WalksAndClassifies) {
  // A list is described by its length, and only its first entry is walked, under the index 0.
  EXPECT_EQ(described(Json::parse(R"({"orders": [{"id": 1042, "total": "120.00"}]})")),
            (std::vector<std::string>{"body.orders list 1 item", "body.orders.0.id number 1042",
                                      "body.orders.0.total text 120.00"}));
  EXPECT_EQ(described(Json::parse(R"([{"a": true}])")), (std::vector<std::string>{"body.0.a yesNo true"}));
  // A body with no object in it has no named fields to offer, and a list of plain values counts as
  // such.
  for (const char* plain : {R"("text")", "5", R"(["a","b"])"}) EXPECT_TRUE(described(Json::parse(plain)).empty()) << plain;
  // The key with a hyphen is left out together with what lies under it. Null is offered as a text
  // without an example, and empty lists and objects are still listed.
  EXPECT_EQ(described(Json::parse(R"({"first-name": {"x": 1}, "a.b": 2, "n": null, "e": [], "o": {}})")),
            (std::vector<std::string>{"body.a.b number 2", "body.e list 0 items", "body.n text ", "body.o object "}));
  const Json kinds = Json{{"d", "2024-05-01"}, {"t", "2024-05-01T10:00:00Z"}, {"m", "sam@example.com"},
                          {"s", "sam @example.com"}, {"at", "@example.com"}, {"long", std::string(121, 'a')},
                          {"lines", "a\nb"}, {"link", "https://x.example/{id}"}};
  // Collected in a map so that the comparison doesn't depend on the order of walking.
  std::map<std::string, std::string> got;
  for (const auto& f : answer_field_paths(kinds)) got[f.path] = std::string(registry::field_kind_name(f.kind));
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"body.d", "date"}, {"body.t", "time"}, {"body.m", "email"},
                                                    {"body.s", "text"}, {"body.at", "text"}, {"body.long", "longText"},
                                                    {"body.lines", "longText"}, {"body.link", "link"}}));
  // Examples are shortened to 40 characters and an ellipsis, however long the value is.
  EXPECT_EQ(answer_field_paths(Json{{"long", std::string(121, 'a')}})[0].example, std::string(40, 'a') + "\u2026");
  // Four object levels below "body", no more.
  EXPECT_EQ(described(Json::parse(R"({"a":{"b":{"c":{"d":{"e":1}}}}})")),
            (std::vector<std::string>{"body.a object ", "body.a.b object ", "body.a.b.c object ", "body.a.b.c.d object "}));
}

TEST(AnswerFields, KeepsTheHundredLowest) {
  // 60 plain fields at level 0, 40 links with "{" at level 0, 50 fields at level 1.
  Json body = Json::object();
  // Counting from 100 gives each name three digits, so sorting by name is also sorting by number;
  // p10 would otherwise come before p2.
  for (int i = 0; i < 60; ++i) body["p" + std::to_string(100 + i)] = i;
  // The loop makes 39 links. Together with the 60 numbers and z itself that is 100 fields at the
  // top level.
  for (int i = 0; i < 39; ++i) body["l" + std::to_string(100 + i)] = "https://x.example/{" + std::to_string(i) + "}";
  Json deep = Json::object();
  for (int i = 0; i < 50; ++i) deep["d" + std::to_string(100 + i)] = i;
  body["z"] = deep;
  const auto fields = answer_field_paths(body);  // 60 + 39 + 1 + 50 = 150 walked
  // Stops here on a wrong count, because front() and back() below need a list that isn't empty.
  ASSERT_EQ(fields.size(), 100u);
  std::size_t links = 0, level_one = 0;
  for (const auto& f : fields) {
    links += f.path.starts_with("body.l");
    level_one += f.path.starts_with("body.z.");
  }
  // 61 level-0 fields, then 39 level-1 fields; the links with "{" come last and none fit.
  EXPECT_EQ(links, 0u);
  // The 60 numbers and z take 61 of the 100 places, which leaves 39 of the 50 deeper fields.
  EXPECT_EQ(level_one, 39u);
  // Walking order is kept.
  EXPECT_EQ(fields.front().path, "body.p100");
  // The 39th deeper field is d138, since the names start at d100. The links sort before p100 in
  // the walk but were dropped, so p100 comes first.
  EXPECT_EQ(fields.back().path, "body.z.d138");
}

TEST(WebCatalog, ThreeTypesWithTheirSettings) {
  const auto types = web_catalog();
  // The checks below index the list, so a wrong count has to end the test here.
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[0].type_id, "web.http.request");
  EXPECT_EQ(types[1].type_id, "web.feed.new_item");
  EXPECT_EQ(types[2].type_id, "web.page.changed");
  EXPECT_EQ(types[0].config_schema["order"],
            Json::parse(R"(["method","url","query","headers","bodyKind","body","credential","failOnError","confirm","practice","retries"])"));
  EXPECT_EQ(types[0].default_config["retries"], 2);
  EXPECT_EQ(types[0].default_config["confirm"], true);
  EXPECT_EQ(types[1].config_schema["order"], Json::parse(R"(["url","contains","every"])"));
  EXPECT_EQ(types[2].config_schema["order"], Json::parse(R"(["url","selector","ignoreNumbers","every"])"));
  for (const auto& t : types) {
    // The defaults must pass the type's own schema, or a node just placed would start with
    // settings it doesn't accept.
    EXPECT_TRUE(registry::validate_settings(t.config_schema, t.default_config).empty()) << t.type_id;
    EXPECT_EQ(t.category, "websites");
    EXPECT_EQ(t.testable.kind, registry::Testable::Kind::Live);
  }
  EXPECT_TRUE(types[1].check_schedule && types[2].check_schedule);
  // "every" is missing here and the answer is still one minute: this is the tick, not the time
  // between fetches.
  EXPECT_EQ(types[1].check_schedule->interval(Json{{"url", "x"}}), 60'000u);
}

// The family's part of the catalog as the user interface reads it, after the finishing passes.
TEST(WebCatalog, MatchesTheGoldenFile) {
  registry::Registry r;
  r.categories = registry::category_table();
  r.types = web_catalog();
  // The passes change the registry in place and must run before the text is made, because the
  // stored file holds the finished form.
  registry::apply_finishing_passes(r);
  const std::string actual = registry::registry_json_text(r) + "\n";
  const std::filesystem::path golden =
      std::filesystem::path(TALVICK_SOURCE_DIR) / "pipelines/nodes/web/testdata/catalog.json";
  // With the variable set to 1 the test writes the file into the source tree instead of comparing,
  // so the new text becomes the expected one.
  if (const char* update = std::getenv("TALVICK_UPDATE_GOLDEN"); update && *update == '1') {
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << actual;
    // Ends the test as skipped, so a run that only rewrote the file isn't counted as a passed
    // comparison.
    GTEST_SKIP() << "wrote " << golden;
  }
  // Read and written in binary, so line endings are compared as they are. If the file can't be
  // opened the expected text stays empty and the comparison fails.
  std::ifstream in(golden, std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "regenerate with TALVICK_UPDATE_GOLDEN=1 and review the diff";
}

}  // namespace
}  // namespace talvick::pipelines::nodes::web
