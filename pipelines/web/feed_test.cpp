/*
 * Tests reading a feed from text to parsed items, plus entry ids, tag extraction, the "contains"
 * filter and fetching. The first test is driven by a data file: each case is unescaped, parsed and
 * turned into JSON by as_json, then compared with the JSON from expected_json. The other tests
 * build their input in code. Fetching runs against functions passed in by the test, so no network
 * is needed.
 */
#include "pipelines/web/feed.h"

#include <gtest/gtest.h>

#include "pipelines/web/cases.h"

namespace talvick::pipelines::web {
namespace {

// Turns \xHH into the byte it names, so a case can hold bytes that aren't valid text. For "\x41"
// the digits "41" give 65, the letter A. An escape cut off by the end of the text is copied as it
// stands.
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\\x") == 0 && i + 3 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      // Skips three characters; the loop's own step skips the fourth.
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "ID(link|title)" in an expected id stands for the derived id of that link and title.
core::Json expected_json(const std::string& text) {
  core::Json expect = core::Json::parse(text);
  for (auto& item : expect["items"]) {
    std::string id = item["id"];
    if (id.starts_with("ID(")) {
      const auto bar = id.find('|');
      // In "ID(a|T)" the bar is at 4, so the link is one character from 3 and the title is 7 - 4 -
      // 2 = 1 character from 5. The first bar splits, so a title may contain one but a link may
      // not.
      item["id"] = feed_entry_id(id.substr(3, bar - 3), id.substr(bar + 1, id.size() - bar - 2));
    }
  }
  return expect;
}

core::Json as_json(const ParsedFeed& feed) {
  core::Json items = core::Json::array();
  for (const auto& item : feed.items) {
    core::Json j = core::Json::parse(feed_items_to_json(item, feed).dump());
    // These two repeat the feed's own title and link, which the result below holds once.
    j.erase("feedTitle");
    j.erase("feedLink");
    items.push_back(j);
  }
  // A feed without a ttl gives null here, so its case must expect null.
  return {{"title", feed.title},
          {"link", feed.link},
          {"ttl", feed.ttl_minutes ? core::Json(*feed.ttl_minutes) : core::Json()},
          {"skipHours", feed.skip_hours},
          {"skipDays", feed.skip_days},
          {"items", items}};
}

TEST(Feeds, CasesFromTheDataFile) {
  const auto cases = read_cases("feeds.cases");
  // Without this, an empty data file would pass with nothing tested.
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    // The first input line is a six-character prefix and the base address; the feed's text starts
    // after the newline.
    const auto nl = c.input.find('\n');
    const std::string base = c.input.substr(6, nl - 6);
    auto feed = parse_feed(unescape(c.input.substr(nl + 1)), base);
    if (c.expect.starts_with("error: ")) {
      // Has to stop the test, since the next line reads the error of a failed result.
      ASSERT_FALSE(feed) << c.name;
      EXPECT_EQ(feed.error().message, c.expect.substr(7)) << c.name;
      continue;
    }
    ASSERT_TRUE(feed) << c.name << ": " << feed.error().message;
    EXPECT_EQ(as_json(*feed), expected_json(c.expect)) << c.name;
  }
}

TEST(Feeds, EntryIdsAndSummaries) {
  const std::string id = feed_entry_id("https://x/1", "T");
  EXPECT_EQ(id.size(), 26u);
  EXPECT_TRUE(id.starts_with("h:"));
  EXPECT_EQ(id, feed_entry_id("https://x/1", "T"));
  // Both pairs join to the same text, so the id must depend on where the link ends and the title
  // begins.
  EXPECT_NE(id, feed_entry_id("https://x/1T", ""));

  std::string rss = "<rss><channel><title>" + std::string(300, 't') + "</title><item><title>" +
                    std::string(5000, 'x') + "</title><description>" + std::string(5000, 's') +
                    "</description></item></channel></rss>";
  auto feed = parse_feed(rss, "https://x/");
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->items[0].title.size(), 5000u);
  // The summary is cut to 4000 characters plus an ellipsis, while the title above keeps its full
  // 5000.
  EXPECT_EQ(feed->items[0].summary, std::string(4000, 's') + "\u2026");
}

TEST(Feeds, TooManyEntriesIsNotAFeed) {
  std::string rss = "<rss><channel><title>Big</title>";
  // The loop includes the limit itself, which makes one entry too many.
  for (std::size_t i = 0; i <= kMaxFeedEntries; ++i) rss += "<item><title>i</title></item>";
  rss += "</channel></rss>";
  auto feed = parse_feed(rss, "https://x/");
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error().message, "That isn't a feed Talvick can read (more than 10,000 entries).");
}

TEST(Feeds, TagTexts) {
  // Texts are trimmed, and "Tue" is read although its closing tag is missing.
  EXPECT_EQ(extract_tag_texts("<skipDays><day> Mon </day><day>Tue</skipDays>", "skipDays", "day"),
            (std::vector<std::string>{"Mon", "Tue"}));
  // Without the outer closing tag nothing is read.
  EXPECT_TRUE(extract_tag_texts("<skipDays><day>Mon</day>", "skipDays", "day").empty());
  std::string many = "<h>";
  for (int i = 0; i < 30; ++i) many += "<x>" + std::to_string(i) + "</x>";
  many += "</h>";
  // Thirty elements go in and 24 come out: the list is capped.
  EXPECT_EQ(extract_tag_texts(many, "h", "x").size(), 24u);
}

TEST(Feeds, ContainsFilter) {
  FeedItem item;
  item.title = "Spring GARDEN tips";
  EXPECT_TRUE(feed_item_matches({{"contains", "  Garden "}}, item));
  // A filter without "contains" lets the item through.
  EXPECT_TRUE(feed_item_matches({}, item));
  EXPECT_FALSE(feed_item_matches({{"contains", "roses"}}, item));
  item.summary = "All about ROSES";
  EXPECT_TRUE(feed_item_matches({{"contains", "roses"}}, item));
  item.title = "ÉTÉ";
  EXPECT_TRUE(feed_item_matches({{"contains", "été"}}, item));
}

TEST(Feeds, FetchAsksForFeedsAndReadsTheAnswer) {
  WebRequest seen;
  FetchFunction fetch = [&](WebRequest r) -> WebResult {
    // Keeps the request so that its headers can be checked after the call.
    seen = r;
    WebAnswer a;
    a.status = 200;
    a.final_url = "https://example.com/feed";
    a.body = "<feed xmlns='http://www.w3.org/2005/Atom'><title>A</title></feed>";
    return a;
  };
  auto got = fetch_feed({{"url", "example.com/feed"}}, {}, 0, fetch);
  ASSERT_TRUE(std::holds_alternative<FeedFetched>(got));
  EXPECT_EQ(std::get<FeedFetched>(got).feed.title, "A");
  // Relies on the accepted types being the last header added.
  EXPECT_EQ(seen.headers.back().second,
            "application/rss+xml, application/atom+xml, application/feed+json, "
            "application/xml;q=0.9, */*;q=0.5");
  FetchFunction page = [](WebRequest) -> WebResult {
    WebAnswer a;
    a.status = 200;
    a.body = "<!doctype html><p>hi";
    return a;
  };
  // std::get throws if the page was taken for a feed, so this also checks the kind of result.
  auto failed = std::get<registry::StepError>(fetch_feed({{"url", "example.com"}}, {}, 0, page));
  EXPECT_TRUE(failed.message.starts_with("That isn't a feed Talvick can read ("));
}

}  // namespace
}  // namespace talvick::pipelines::web
