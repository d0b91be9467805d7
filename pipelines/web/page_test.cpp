/*
 * Checks text extraction, the reading of web answers and the page fetch without any network.
 * Extraction cases come from a data file through read_cases, and the other tests carry their
 * inputs in the code. Answers are built by the answer() helper, and the fetch tests hand
 * fetch_page_text a lambda that records each request and returns a prepared result. Times are
 * passed in as numbers, so no test depends on the real clock.
 */
#include "pipelines/web/page.h"

#include <gtest/gtest.h>

#include "pipelines/web/cases.h"
#include "pipelines/web/css.h"

namespace talvick::pipelines::web {
namespace {

// Lets a case hold bytes that aren't valid UTF-8.
std::string unescape(std::string text) {
  // "\xHH" in a data file stands for one raw byte.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs both digits to be present; a cut-off "\x4" at the end is copied as it stands.
    // std::stoi throws when it can read no number, so a malformed escape fails the test. The skip
    // of 3 and the loop's own step together pass the four characters.
    if (text.compare(i, 2, "\\x") == 0 && i + 3 < text.size() + 0) {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

TEST(PageText, CasesFromTheDataFile) {
  for (const auto& c : read_cases("text.cases")) {
    std::string html = c.input, selector;
    // A case may name its selector on the first line, with the HTML after it. For
    // "selector:.price" the break is at 15, so 15 - 9 = 6 characters are taken. Without that line
    // the selector stays empty and the body is read.
    if (html.rfind("selector:", 0) == 0) {
      const auto nl = html.find('\n');
      selector = html.substr(9, nl - 9);
      html = html.substr(nl + 1);
    }
    auto text = page_text(unescape(html), selector);
    // An expectation that starts with "error: " means page_text must fail with exactly the message
    // after those 7 characters.
    if (c.expect.rfind("error: ", 0) == 0) {
      ASSERT_FALSE(text) << c.name;
      EXPECT_EQ(text.error().message, c.expect.substr(7)) << c.name;
      EXPECT_FALSE(text.error().retryable);
    } else {
      ASSERT_TRUE(text) << c.name << ": " << text.error().message;
      EXPECT_EQ(*text, c.expect) << c.name;
    }
  }
}

TEST(PageText, SelectorChecks) {
  EXPECT_EQ(check_css_selector("  ").error().message,
            "Enter a CSS selector, such as #price or .headline.");
  for (const char* bad : {"p >", "[x", "p:hover", ":not(", "a,,b", "#", "p:nth-child(x)"}) {
    auto checked = check_css_selector(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().message, std::string("\"") + bad + "\" isn't a CSS selector Talvick can read.");
  }
  for (const char* good : {"*", "div p", "a > b ~ c + d", "[data-x|=en]", "p:nth-child(-n+3)",
                           "li:nth-child(odd)", ":not(.a, .b)", "x[y$='z' i]"}) {
    EXPECT_TRUE(check_css_selector(good)) << good;
  }
  // The brackets balance, so it is the 40-fold nesting that the check has to refuse here and not a
  // missing bracket.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += ":not(";
  deep += "p";
  for (int i = 0; i < 40; ++i) deep += ")";
  EXPECT_FALSE(check_css_selector(deep));
}

TEST(PageText, FragmentsAndLines) {
  // The first input has no markup and skips the parser; the second needs it for both the tag and
  // the character reference.
  EXPECT_EQ(html_fragment_text("plain  text\n\n  two "), "plain text\ntwo");
  EXPECT_EQ(html_fragment_text("<b>Tom</b> &amp; Jerry"), "Tom & Jerry");
  EXPECT_EQ(normalize_text_lines("a\r\nb\u00a0\u00a0c\r\n\n"), "a\nb c");
}

TEST(PageText, TruncateAndFingerprint) {
  // The pair sits on either side of the limit: five characters are cut to four plus the ellipsis,
  // and exactly four get none. The é counts once although it takes two bytes.
  EXPECT_EQ(truncate_chars("h\u00e9llo", 4), "h\u00e9ll\u2026");
  EXPECT_EQ(truncate_chars("h\u00e9ll", 4), "h\u00e9ll");
  // These are the first 8 bytes of the well-known SHA-256 of "abc"; the spaces and the break
  // around it must not change them.
  EXPECT_EQ(sha256_hex("  abc \n"), "ba7816bf8f01cfea");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea");
}

WebAnswer answer(unsigned status, engine::Pairs headers = {}, std::string body = {}) {
  WebAnswer a;
  a.status = static_cast<std::uint16_t>(status);
  a.headers = std::move(headers);
  a.body = std::move(body);
  return a;
}

TEST(PageAnswers, RetryAfter) {
  const std::uint64_t now = 1'700'000'000'000;  // 2023-11-14T22:13:20Z
  // The first date is 60 seconds after `now`, the second is past and gives 0, and the one in 1960
  // is negative and gives none. Twenty nines don't fit 64 bits and aren't a date either, so there
  // is no pause, while the largest 64-bit value does parse and then saturates when turned into
  // milliseconds. At 500 the header is ignored.
  struct Case {
    unsigned status;
    const char* value;
    std::optional<std::uint64_t> ms;
  } cases[] = {
      {429, "120", 120'000},
      {429, " +30 ", 30'000},
      {429, "-30", std::nullopt},
      {429, "soon", std::nullopt},
      {503, "Tue, 14 Nov 2023 22:14:20 GMT", 60'000},
      {503, "Tue, 14 Nov 2023 22:00:00 GMT", 0},
      {503, "Thu, 01 Jan 1960 00:00:00 GMT", std::nullopt},
      {429, "99999999999999999999", std::nullopt},
      {429, "18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {500, "120", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_after_ms(answer(c.status, {{"Retry-After", c.value}}), now), c.ms) << c.value;
  }
  EXPECT_EQ(retry_after_ms(answer(429), now), std::nullopt);
}

TEST(PageAnswers, BrowserChecksAndStatusSentences) {
  EXPECT_FALSE(is_bot_challenge(answer(200, {{"cf-mitigated", "challenge"}})));
  EXPECT_TRUE(is_bot_challenge(answer(429, {{"CF-Mitigated", " Challenge "}})));
  // The first header decides, so the matching duplicate after it doesn't count.
  EXPECT_FALSE(is_bot_challenge(answer(429, {{"cf-mitigated", "other"}, {"cf-mitigated", "challenge"}})));
  EXPECT_TRUE(is_bot_challenge(answer(403, {}, "<html><TITLE>Just a moment...</TITLE>")));
  EXPECT_FALSE(is_bot_challenge(answer(404, {}, "<title>just a moment")));
  // The title starts at byte 4096, the first one outside the part that is searched.
  EXPECT_FALSE(is_bot_challenge(answer(503, {}, std::string(4096, ' ') + "<title>just a moment")));

  struct Case {
    unsigned status;
    engine::Pairs headers;
    const char* message;
    std::optional<std::uint64_t> pause;
  } cases[] = {
      {401, {}, "The site refused Talvick (401).", std::nullopt},
      {403, {}, "The site refused Talvick (403).", std::nullopt},
      {404, {}, "The address isn't there any more (the site answered 404).", std::nullopt},
      {410, {}, "The address isn't there any more (the site answered 404).", std::nullopt},
      {429, {{"retry-after", "120"}}, "The site asked Talvick to slow down (429); waiting as asked.", 120'000},
      {429, {}, "The site answered 429.", std::nullopt},
      {500, {}, "The site answered 500.", std::nullopt},
      {503, {{"cf-mitigated", "challenge"}},
       "This site checks for a browser before answering, so Talvick can't read this page. Many "
       "sites also publish a feed or an API.",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto error = web_status_error(answer(c.status, c.headers), 0);
    EXPECT_EQ(error.message, c.message) << c.status;
    EXPECT_EQ(error.pause_ms, c.pause) << c.status;
  }
}

TEST(PageFetch, RequestAndOutcomes) {
  std::vector<WebRequest> sent;
  WebResult next = answer(200, {}, "<p>Hello</p>");
  // Both variables are captured by reference: setting `next` changes the reply to the calls that
  // follow, and `sent` grows across the whole test, so sent[1] is the second call's request.
  FetchFunction fetch = [&](WebRequest r) {
    sent.push_back(r);
    return next;
  };
  // The spaces and the missing scheme are deliberate: the request must carry the trimmed address
  // with https added.
  core::Json settings = {{"url", " example.com/x "}, {"selector", ""}};
  auto first = fetch_page_text(settings, {}, 0, fetch);
  ASSERT_TRUE(std::holds_alternative<PageFetched>(first));
  EXPECT_EQ(std::get<PageFetched>(first).text, "Hello");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "https://example.com/x");
  EXPECT_EQ(sent[0].headers,
            (engine::Pairs{{"Accept", "text/html, application/xhtml+xml;q=0.9, */*;q=0.5"}}));
  EXPECT_TRUE(sent[0].respect_robots);
  EXPECT_FALSE(sent[0].public_only);
  EXPECT_EQ(sent[0].max_bytes, 5'242'880u);

  next = answer(304, {}, "ignored");
  EXPECT_TRUE(std::holds_alternative<NotModified>(fetch_page_text(settings, {"\"e\"", "Mon"}, 0, fetch)));
  // The order matters here: the validators come before the Accept header.
  EXPECT_EQ(sent[1].headers[0], (std::pair<std::string, std::string>{"If-None-Match", "\"e\""}));
  EXPECT_EQ(sent[1].headers[1], (std::pair<std::string, std::string>{"If-Modified-Since", "Mon"}));

  next = std::unexpected(WebError{engine::WebErrorKind::Network, "example.com couldn't be reached."});
  auto failed = std::get<registry::StepError>(fetch_page_text(settings, {}, 0, fetch));
  EXPECT_TRUE(failed.retryable);
  next = std::unexpected(WebError{engine::WebErrorKind::Robots, "no"});
  EXPECT_FALSE(std::get<registry::StepError>(fetch_page_text(settings, {}, 0, fetch)).retryable);

  next = answer(429, {{"retry-after", "5"}});
  auto slow = std::get<registry::StepError>(fetch_page_text(settings, {}, 0, fetch));
  EXPECT_EQ(slow.wait_ms, 5000u);
  EXPECT_FALSE(slow.retryable);

  // `next` still holds the 429, so getting the address message shows that the check comes before
  // the answer is used.
  auto bad = std::get<registry::StepError>(fetch_page_text({{"url", "ftp://x"}}, {}, 0, fetch));
  EXPECT_EQ(bad.message, "\"ftp://x\" isn't an http or https address.");
}

TEST(PageFetch, ChangeItem) {
  // "new" is listed twice because duplicates are kept, and "same" in neither list. The absent
  // selector setting must come out as an empty string.
  std::string now = "new\nsame\nnew\n", old = "same\ngone";
  auto item = page_change_item({{"url", " https://x/ "}}, old, now, 42);
  EXPECT_EQ(item["url"], "https://x/");
  EXPECT_EQ(item["selector"], "");
  EXPECT_EQ(item["added"], core::Json::array({"new", "new"}));
  EXPECT_EQ(item["removed"], core::Json::array({"gone"}));
  EXPECT_EQ(item["checkedAt"], 42);
  std::string many;
  // Thirty new lines against an empty previous text must stop at the cap of 20.
  for (int i = 0; i < 30; ++i) many += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(page_change_item({}, "", many, 0)["added"].size(), 20u);
}

}  // namespace
}  // namespace talvick::pipelines::web
