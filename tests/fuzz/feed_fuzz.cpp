// The feed reader (RSS 0.9x, 1.0 and 2.0, Atom, JSON Feed), as the feed trigger reads what a
// site sends. Checks besides no crash: the same bytes read as the same feed; a feed keeps within
// the entry limit; every text is valid UTF-8; every link it keeps is an http or https address
// (links resolve against the feed's own address); skip hours are hours of a day; and each entry
// becomes the trigger's output item.
#include "core/json.h"
#include "core/text.h"
#include "core/url.h"
#include "pipelines/web/feed.h"
#include "tests/fuzz/fuzz_loop.h"

namespace {

namespace web = talvick::pipelines::web;
constexpr std::string_view kBase = "https://example.com/blog/feed.xml";

std::optional<std::string> web_link(const std::string& link) {
  if (link.empty()) return std::nullopt;
  auto url = talvick::core::parse_url(link);
  if (!url || (url->scheme != "http" && url->scheme != "https"))
    return "a link that isn't a web address: " + link;
  return std::nullopt;
}

std::optional<std::string> check(std::string_view input) {
  auto feed = web::parse_feed(input, kBase);
  if (!feed) {
    if (feed.error().message.empty()) return "a refusal without a reason";
    return std::nullopt;
  }
  auto again = web::parse_feed(input, kBase);
  if (!again || !(*again == *feed)) return "the same bytes read as another feed";
  if (feed->items.size() > web::kMaxFeedEntries) return "more entries than the limit";
  for (std::uint32_t h : feed->skip_hours)
    if (h > 23) return "a skip hour that isn't an hour of a day";
  if (auto failed = web_link(feed->link)) return failed;
  auto utf8 = [](const std::string& s) { return talvick::core::is_valid_utf8(s); };
  if (!utf8(feed->title) || !utf8(feed->link)) return "a feed text that isn't UTF-8";
  for (const auto& d : feed->skip_days)
    if (!utf8(d)) return "a skip day that isn't UTF-8";
  for (const auto& item : feed->items) {
    if (!utf8(item.id) || !utf8(item.title) || !utf8(item.link) || !utf8(item.summary) ||
        !utf8(item.author))
      return "an entry text that isn't UTF-8";
    for (const auto& c : item.categories)
      if (!utf8(c)) return "a category that isn't UTF-8";
    if (auto failed = web_link(item.link)) return failed;
    (void)talvick::core::to_json_text(web::feed_items_to_json(item, *feed));
  }
  return std::nullopt;
}

// The feed bodies of the reader's data file: the lines after "base: …" up to "--- expect".
std::vector<std::string> cases(std::string_view text) {
  return talvick::fuzz::case_bodies(text, "base: ");
}

}  // namespace

int main(int argc, char** argv) {
  return talvick::fuzz::run(
      argc, argv,
      {"feed", check,
       {"<rss version=\"2.0\">", "<channel>", "</channel>", "<item>", "</item>", "<entry>",
        "</entry>", "<feed xmlns=\"http://www.w3.org/2005/Atom\">", "<link href=\"", "\"/>",
        "<title>", "</title>", "<pubDate>", "<updated>", "<![CDATA[", "]]>", "&amp;", "&#x1F600;",
        "&#0;", "<!DOCTYPE x [<!ENTITY e \"ee\">]>", "&e;", "<?xml version=\"1.0\" encoding=\"",
        "windows-1252\"?>", "<skipHours><hour>", "<ttl>", "{\"version\":\"https://jsonfeed.org/version/1.1\",",
        "\"items\":[", "\"url\":\"", "../", "//", "javascript:", "\xff\xfe"},
       cases,
       65536});
}
